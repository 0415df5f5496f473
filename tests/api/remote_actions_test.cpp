// Power routes through a listening remote API with real drivers: an IPMI action carried out
// by the fake ipmitool, a hanging Redfish BMC that holds up neither /health nor other
// requests and ends in a 400 after the BMC time-out, and the orders for one BMC taking turns
// (the fake tool records what the BMC was asked, in order).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api_fixture.h"
#include "bmc/ipmi_manager.h"
#include "config/config.h"
#include "support/fake_ipmitool.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::InstallService;
using testing::ScriptedAnswer;
using testing::SignedHeaders;
using vardel::testing::FakeIpmitool;

constexpr char kSuccess[] = "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}";

// A Server serving in a background thread for the life of the object.
class Running {
 public:
  explicit Running(Server& server) : server_(server) {
    server_.ListenAddr = "127.0.0.1:0";
    listen_err_ = server_.Listen();
    if (listen_err_) return;
    done_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Running() {
    server_.Shutdown();
    if (done_.valid()) (void)done_.get();
  }
  const Error& listen_err() const { return listen_err_; }

  // A signed POST (or an unsigned GET of /health).
  Result<net::HttpResponse> Send(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    net::HttpClientOptions options;
    options.timeout = 20s;
    net::HttpClient client(options);
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    if (method == "POST") {
      req.headers = SignedHeaders(method, path, SystemNow(), "ak", "sk");
      req.body = body;
      req.has_body = true;
    }
    return client.Do(req);
  }

 private:
  Server& server_;
  Error listen_err_;
  std::future<Error> done_;
};

class RemoteActionsTest : public ::testing::Test {
 protected:
  RemoteActionsTest() {
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.BMCTimeout = 1;
    server.Config = &cfg;
    server.Options.access_log = false;
  }
  config::Config cfg;
  Server server;
};

TEST_F(RemoteActionsTest, IpmiPowerActionThroughTheTool) {
  vardel::testing::FakeIpmitool tool;
  tool.Answer("chassis_bootdev_pxe", "Set Boot Device to pxe\n");
  tool.Answer("power_on", "", 1);  // the tool fails to power on
  server.NewBMCManager = [&](const std::string& a, const std::string& u, const std::string& p,
                             const std::string& m, int64_t t) {
    return bmc::createIPMIManager(a, u, p, m, t, {tool.path()});
  };
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  const std::string bmc = R"("bmc_address":"127.0.0.1","bmc_username":"admin",)"
                          R"("bmc_password":"ipmi-secret","manufacturer":"IPMI")";
  auto [res, err] =
      running.Send("POST", "/api/power/restart_from_pxe", "{" + bmc + R"(,"restart_mode":"UEFI"})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}");
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset"}));
  for (const auto& call : tool.Calls()) {
    // The password travels in the environment, never on the command line.
    EXPECT_EQ(call.password, "ipmi-secret");
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("ipmi-secret"), std::string::npos);
  }

  auto [failed, err2] = running.Send("POST", "/api/power/on", "{" + bmc + "}");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("\"Message\": \"Power On server got error: "), std::string::npos)
      << failed.body;
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset",
                                                   "chassis_bootdev_disk", "power_on"}));
}

TEST_F(RemoteActionsTest, HangingBmcHoldsUpNothingElse) {
  // Redfish BMCs that read every request and answer none within the time-out; one each,
  // since the orders for one BMC take turns.
  vardel::testing::FakeHttpServerOptions tls;
  tls.tls = true;
  std::vector<std::unique_ptr<FakeHttpServer>> bmcs;
  ScriptedAnswer hang = ScriptedAnswer::Json(200, "{}");
  hang.delay = 15s;
  cfg.BMCTimeout = 3;  // long enough for the other requests to finish first on a busy machine
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  // More hanging requests than the server has I/O threads.
  std::vector<std::future<Result<net::HttpResponse>>> powers;
  for (int i = 0; i < 3; ++i) {
    bmcs.push_back(std::make_unique<FakeHttpServer>(tls));
    bmcs.back()->SetFallback(hang);
    powers.push_back(std::async(std::launch::async, [&, url = bmcs.back()->url()] {
      return running.Send("POST", "/api/power/on",
                          R"({"bmc_address":")" + url + R"(","bmc_password":"pw"})");
    }));
  }
  // Every handler is now waiting on its BMC.
  for (auto& bmc : bmcs) ASSERT_TRUE(bmc->WaitForRequests(1, 10s));

  auto [health, err] = running.Send("GET", "/health");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(health.status, 200);
  auto [nudge, err2] = running.Send("POST", "/api/notify/update_servers");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(nudge.status, 200);
  // Both answered while the power requests were still waiting on the BMC.
  EXPECT_EQ(powers[0].wait_for(0s), std::future_status::timeout);

  for (auto& power : powers) {
    ASSERT_EQ(power.wait_for(15s), std::future_status::ready);
    auto [res, err3] = power.get();
    ASSERT_FALSE(err3) << err3.message();
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("\"Message\": \"Power On server got error: "), std::string::npos)
        << res.body;
  }
}

// A BMC as the fake tool plays it: the answers every order here needs.
void AnswerLikeABMC(FakeIpmitool& tool) {
  for (const char* dev : {"pxe", "disk"}) {
    tool.Answer(std::string("chassis_bootdev_") + dev, std::string("Set Boot Device to ") + dev);
  }
  tool.Answer("power_reset", "Chassis Power Control: Reset\n");
  tool.Answer("power_off", "Chassis Power Control: Down/Off\n");
  tool.Answer("power_status", "Chassis Power is on\n");
  tool.Answer("fru", " Product Name : GX\n");
  tool.Answer("mc_guid", "System GUID : g-1\n");
}

std::string OrderBody(const std::string& address) {
  return R"({"bmc_address":")" + address +
         R"(","bmc_username":"admin","bmc_password":"pw","manufacturer":"IPMI","sn":"SN1",)"
         R"("image":"debian"})";
}

// Waits (bounded) until the tool has been called `n` times.
bool WaitForCalls(const FakeIpmitool& tool, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (tool.Calls().size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class OrderTurnsTest : public RemoteActionsTest {
 protected:
  OrderTurnsTest() {
    cfg.BMCTimeout = 20;  // the tool's slow commands here are not hung
    server.NetInstall = install.client;
    install.server.SetDefault("POST", "/api/v1/vardel/",
                              ScriptedAnswer::Json(200, R"({"code":0})"));
    server.NewBMCManager = [this](const std::string& a, const std::string& u, const std::string& p,
                                  const std::string& m, int64_t t) {
      return bmc::createIPMIManager(a, u, p, m, t, {tools.at(a)->path()});
    };
  }
  InstallService install;
  std::map<std::string, FakeIpmitool*> tools;  // BMC address -> the tool playing it
};

// Two orders for one BMC at once: whichever comes first, the BMC sees all of its commands
// before any of the other's, never the override of one and the reset of the other.
TEST_F(OrderTurnsTest, OneOrderAtATimePerServer) {
  // What each route asks the BMC; the first command of each takes a second, long enough for
  // the other order to start meanwhile if nothing kept it back.
  const std::map<std::string, std::vector<std::string>> commands = {
      {"/api/power/restart_from_pxe", {"chassis_bootdev_pxe", "power_reset"}},
      {"/api/power/restart", {"chassis_bootdev_disk", "power_reset"}},
      {"/api/power/off", {"power_off"}},
      {"/api/netinstall/install",
       {"fru", "mc_guid", "power_status", "chassis_bootdev_pxe", "power_reset"}},
  };
  const std::pair<const char*, const char*> cases[] = {
      {"/api/power/restart_from_pxe", "/api/power/restart_from_pxe"},
      {"/api/power/restart_from_pxe", "/api/netinstall/install"},
      {"/api/power/off", "/api/power/restart"},
  };
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();
  for (const auto& [one, other] : cases) {
    SCOPED_TRACE(std::string(one) + " with " + other);
    FakeIpmitool tool;
    AnswerLikeABMC(tool);
    for (const char* first : {"chassis_bootdev_pxe", "chassis_bootdev_disk", "power_off", "fru"}) {
      tool.Delay(first, 1);
    }
    tools = {{"127.0.0.1", &tool}};
    auto send = [&](const std::string& route) {
      return std::async(std::launch::async,
                        [&, route] { return running.Send("POST", route, OrderBody("127.0.0.1")); });
    };
    auto a = send(one);
    auto b = send(other);
    for (auto* f : {&a, &b}) {
      auto [res, err] = f->get();
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, kSuccess);
    }
    std::vector<std::string> one_first = commands.at(one);
    one_first.insert(one_first.end(), commands.at(other).begin(), commands.at(other).end());
    std::vector<std::string> other_first = commands.at(other);
    other_first.insert(other_first.end(), commands.at(one).begin(), commands.at(one).end());
    const std::vector<std::string> seen = tool.Keys();
    EXPECT_TRUE(seen == one_first || seen == other_first) << ::testing::PrintToString(seen);
  }
}

// An order that finds another running for its BMC waits at most its time-out, then fails
// under its route's words without asking the BMC (or the install service) anything; the
// wait holds no I/O thread, so the API keeps answering meanwhile.
TEST_F(OrderTurnsTest, AnOrderWaitsAtMostItsTimeOut) {
  FakeIpmitool tool;
  AnswerLikeABMC(tool);
  tool.Delay("chassis_bootdev_pxe", 8);
  tools = {{"127.0.0.1", &tool}};
  server.OrderWait = 2s;
  server.Options.io_threads = 1;
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  auto first = std::async(std::launch::async, [&] {
    return running.Send("POST", "/api/power/restart_from_pxe", OrderBody("127.0.0.1"));
  });
  ASSERT_TRUE(WaitForCalls(tool, 1));  // the first order is with the BMC

  struct Case {
    const char* route;
    std::string message;
  };
  const std::string busy = "BMC 127.0.0.1 is busy with another order; gave up after waiting 2s";
  const Case cases[] = {
      {"/api/power/restart", "Restart server got error: " + busy},
      {"/api/netinstall/install", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto start = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async,
                             [&] { return running.Send("POST", c.route, OrderBody("127.0.0.1")); });
    // Answered on the one I/O thread while the order waits, not once it gave up. (The pause
    // only lets the order reach its wait first; it decides nothing when the code is right.)
    std::this_thread::sleep_for(500ms);
    auto [health, herr] = running.Send("GET", "/health");
    ASSERT_FALSE(herr) << herr.message();
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);  // still waiting its turn

    auto [res, err] = second.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(res.status, 503);  // nothing was sent: the caller may try again
    EXPECT_EQ(res.body, "{\n    \"Message\": \"" + c.message + "\"\n}");
  }
  EXPECT_EQ(install.server.RequestCount(), 0u);

  auto [res, err] = first.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.body, kSuccess);
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset"}));
}

// Orders for two BMCs run at the same time: each reaches its BMC while the other's first
// command is still running.
TEST_F(OrderTurnsTest, DifferentBMCsProceedConcurrently) {
  FakeIpmitool a, b;
  for (FakeIpmitool* tool : {&a, &b}) {
    AnswerLikeABMC(*tool);
    tool->Delay("chassis_bootdev_pxe", 3);
  }
  tools = {{"127.0.0.1", &a}, {"127.0.0.2", &b}};
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Result<net::HttpResponse>>> orders;
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    orders.push_back(std::async(std::launch::async, [&, address] {
      return running.Send("POST", "/api/power/restart_from_pxe", OrderBody(address));
    }));
  }
  ASSERT_TRUE(WaitForCalls(a, 1));
  ASSERT_TRUE(WaitForCalls(b, 1));
  // Both inside their three-second first command: neither waited for the other.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (auto& order : orders) EXPECT_EQ(order.wait_for(0s), std::future_status::timeout);

  for (auto& order : orders) {
    auto [res, err] = order.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.body, kSuccess);
  }
  for (FakeIpmitool* tool : {&a, &b}) {
    EXPECT_EQ(tool->Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset"}));
  }
}

}  // namespace
}  // namespace vardel::api
