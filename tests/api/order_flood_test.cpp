// Orders through a listening remote API with scripted drivers: a slow BMC spelt seventeen
// ways and flooded, and the orderly stop (waiting orders answered "agent stopping, not
// sent", the running one answered when it ends, or cut by a second signal).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/server.h"
#include "api_fixture.h"
#include "config/config.h"
#include "net/http_client.h"
#include "scripted_bmc.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::BmcScript;
using testing::Journal;
using testing::ScriptedBMC;
using testing::SignedHeaders;

constexpr char kSuccess[] = "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}";

// A BMC whose power-on holds until the test opens it, counting the orders inside at once.
class SlowBmc {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++calls_;
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [this] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  int inside_ = 0;
  int most_ = 0;
};

class OrderFloodTest : public ::testing::Test {
 protected:
  OrderFloodTest() {
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.BMCTimeout = 30;
    server.Config = &cfg;
    server.ListenAddr = "127.0.0.1:0";
    server.Options.access_log = false;
    // Every driver of the slow BMC's port is the slow BMC, whatever the address's spelling.
    server.NewBMCManager = [this](const std::string& address, const std::string&,
                                  const std::string&, const std::string&, int64_t) {
      BmcScript script;
      if (address.find(":8443") != std::string::npos) {
        script.on_call = [this](const std::string& op) {
          if (op == "PowerOn") slow.Enter();
        };
      }
      return std::make_shared<ScriptedBMC>(script, journal);
    };
  }
  ~OrderFloodTest() override {
    slow.Open();
    server.Shutdown();
    if (serving.valid()) (void)serving.get();
  }

  void Start() {
    ASSERT_FALSE(server.Listen());
    serving = std::async(std::launch::async, [this] { return server.Serve(); });
  }

  std::future<Result<net::HttpResponse>> PowerOn(const std::string& address) {
    return std::async(std::launch::async, [this, address] {
      net::HttpClientOptions options;
      options.timeout = 60s;
      net::HttpClient client(options);
      net::HttpRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/power/on";
      req.headers = SignedHeaders("POST", "/api/power/on", SystemNow(), "ak", "sk");
      req.body = R"({"bmc_address":")" + address + R"(","bmc_password":"pw"})";
      req.has_body = true;
      return client.Do(req);
    });
  }

  config::Config cfg;
  SlowBmc slow;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Server server;
  std::future<Error> serving;
};

// 153 orders to 17 spellings of one slow BMC: it sees one at a time, its line holds nine
// handler threads, the rest are refused at once with 503, and an order to a healthy BMC is
// answered while the slow one still holds its nine.
TEST_F(OrderFloodTest, SpellingsOfASlowBmcLeaveThePoolToTheOthers) {
  Start();
  const std::vector<std::string> spellings = {
      "https://127.0.0.1:8443",
      "https://localhost:8443",
      "https://127.1:8443",
      "https://[::ffff:127.0.0.1]:8443",
      "https://2130706433:8443",
      "https://0x7f000001:8443",
      "https://0177.0.0.1:8443",
      "https://127.0.1:8443",
      "https://0x7f.0.0.1:8443",
      "https://LOCALHOST:8443",
      "https://localhost.:8443",
      "https://[::ffff:7f00:1]:8443",
      "https://127.0.0.1:8443/",
      "HTTPS://127.0.0.1:8443",
      "https://017700000001:8443",
      "https://0x7F.1:8443",
      "https://[0:0:0:0:0:ffff:7f00:1]:8443",
  };
  ASSERT_EQ(spellings.size(), 17u);
  constexpr int kPerSpelling = 9;
  std::vector<std::future<Result<net::HttpResponse>>> flood;
  for (int i = 0; i < kPerSpelling; ++i) {
    for (const auto& spelling : spellings) flood.push_back(PowerOn(spelling));
  }
  ASSERT_TRUE(slow.WaitCalls(1));
  // All but the running order and the eight in its line are refused without waiting.
  const size_t held = 1 + OrderLimits{}.max_waiting_per_bmc;
  size_t refused = 0;
  std::vector<bool> answered(flood.size(), false);
  for (int round = 0; round < 400 && refused < flood.size() - held; ++round) {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (answered[i] || flood[i].wait_for(50ms) != std::future_status::ready) continue;
      answered[i] = true;
      auto [res, err] = flood[i].get();
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.status, 503) << res.body;
      EXPECT_NE(res.body.find("is busy with another order and 8 more are waiting"),
                std::string::npos)
          << res.body;
      ++refused;
    }
  }
  ASSERT_EQ(refused, flood.size() - held);
  EXPECT_EQ(server.OrdersWaiting(), held - 1);

  const auto sent = std::chrono::steady_clock::now();
  auto healthy = PowerOn("https://10.0.0.7");
  ASSERT_EQ(healthy.wait_for(20s), std::future_status::ready);
  const auto latency = std::chrono::steady_clock::now() - sent;
  auto [res, err] = healthy.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kSuccess);
  std::cout << "order to a healthy BMC answered in "
            << std::chrono::duration<double, std::milli>(latency).count()
            << " ms while 17 spellings of a slow one were flooded\n";

  // The slow BMC's line runs one order after the other, every one answered.
  slow.Open();
  for (size_t i = 0; i < flood.size(); ++i) {
    if (answered[i]) continue;
    auto [done, derr] = flood[i].get();
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(done.body, kSuccess);
  }
  EXPECT_EQ(slow.Most(), 1);
}

// On stop, an order waiting for its BMC is answered 503 "agent stopping, not sent" at once
// (and so is a later one); the running one ends and gets its answer; then nothing listens.
TEST_F(OrderFloodTest, AnOrderlyStopAnswersTheWaitingAndTheRunningOrders) {
  Start();
  const int port = server.Port();
  auto running = PowerOn("https://127.0.0.1:8443");
  ASSERT_TRUE(slow.WaitCalls(1));
  auto waiting = PowerOn("https://127.1:8443");
  for (int i = 0; i < 2000 && server.OrdersWaiting() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.OrdersWaiting(), 1u);

  auto stopped = std::async(std::launch::async,
                            [&] { server.StopOrderly(std::chrono::steady_clock::now() + 30s); });
  const std::string not_sent = "{\n    \"Message\": \"agent stopping, not sent\"\n}";
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto [w, werr] = waiting.get();
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, not_sent);
  auto [later, lerr] = PowerOn("https://10.0.0.7").get();
  ASSERT_FALSE(lerr) << lerr.message();
  EXPECT_EQ(later.status, 503);
  EXPECT_EQ(later.body, not_sent);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

  slow.Open();
  auto [r, rerr] = running.get();
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  net::HttpClient client;
  net::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  EXPECT_TRUE(client.Do(health).err);
  // Only the running order reached a BMC.
  int power_ons = 0;
  for (const auto& entry : journal->Entries()) power_ons += entry == "PowerOn" ? 1 : 0;
  EXPECT_EQ(power_ons, 1);
}

// A second signal cuts the wait for the running order short: the stop ends at once and the
// order's connection closes unanswered.
TEST_F(OrderFloodTest, ASecondSignalCutsTheStopShort) {
  Start();
  auto running = PowerOn("https://127.0.0.1:8443");
  ASSERT_TRUE(slow.WaitCalls(1));
  auto stopped = std::async(std::launch::async,
                            [&] { server.StopOrderly(std::chrono::steady_clock::now() + 60s); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  server.CutStop();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(running.get().err);
}

}  // namespace
}  // namespace vardel::api
