// The Redfish driver's readings on the BMC event loop: many BMCs in flight on one thread,
// and a BMC that does not answer holds up no other.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bmc/redfish_manager.h"
#include "net/http_loop.h"
#include "support/held_http_peer.h"

namespace vardel::bmc {
namespace {

using testing::HeldHttpPeer;
using testing::StartBmcLoop;
using testing::ThreadCount;

std::shared_ptr<RedfishManager> Driver(const std::string& url, int64_t timeout_seconds) {
  // "Self" as the identifier: building the driver asks nothing.
  return std::make_shared<RedfishManager>(NewRedfishClient(url, "admin", "pw", timeout_seconds),
                                          "nettrix",
                                          std::make_unique<GeneralPathGenerator>("Self"));
}

// Completions in the order they arrive.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // "<id>=<state or error>"

  BMCManager::PowerDone For(const std::string& id) {
    return [this, id](Result<std::string> r) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(id + "=" + (r.err ? "error" : r.value));
      cv.notify_all();
    };
  }
  bool Wait(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return got.size() >= n; });
  }
};

// Every simulated BMC has an address of its own: the loop keeps at most two connections to
// one address, whoever asks.
std::vector<std::unique_ptr<HeldHttpPeer>> Peers(size_t n) {
  std::vector<std::unique_ptr<HeldHttpPeer>> peers;
  for (size_t i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<HeldHttpPeer>(
        [](const std::string&) { return R"({"PowerState": "On"})"; }));
  }
  return peers;
}

bool AllHeld(std::vector<std::unique_ptr<HeldHttpPeer>>& peers, size_t each) {
  for (auto& p : peers) {
    if (!p->WaitHeld(each, std::chrono::milliseconds(20000))) return false;
  }
  return true;
}

TEST(RedfishEventLoopTest, ManySlowBmcsAreReadWithoutAThreadEach) {
  constexpr size_t kBmcs = 60;
  auto peers = Peers(kBmcs);
  std::vector<std::shared_ptr<RedfishManager>> drivers;
  for (size_t i = 0; i < kBmcs; ++i) drivers.push_back(Driver(peers[i]->url(), 30));
  StartBmcLoop();
  const size_t before = ThreadCount();

  Outcomes outcomes;
  for (size_t i = 0; i < kBmcs; ++i) drivers[i]->CollectPowerStateAsync(outcomes.For("bmc"));
  // Every reading is in flight at the same time...
  const bool all_held = AllHeld(peers, 1);
  // ...and no thread was added for them.
  const size_t during = ThreadCount();
  for (auto& p : peers) p->Release();
  ASSERT_TRUE(all_held);
  EXPECT_LE(during, before);
  ASSERT_TRUE(outcomes.Wait(kBmcs, std::chrono::seconds(20)));
  EXPECT_EQ(outcomes.got, std::vector<std::string>(kBmcs, "bmc=On"));
  // Keep-alive connections, at most one per BMC.
  for (auto& p : peers) EXPECT_LE(p->Connections(), 1u);
}

// Two readings of each BMC at once (a power scan overlapping an inventory read) need two
// connections to it; they stay open for the next two instead of being closed and opened
// again with a handshake each.
TEST(RedfishEventLoopTest, OverlappingReadingsKeepTheirConnections) {
  // More clients than the cache's floor, so that its size follows the clients.
  constexpr size_t kBmcs = 80;
  auto peers = Peers(kBmcs);
  std::vector<std::shared_ptr<RedfishManager>> drivers;
  for (size_t i = 0; i < kBmcs; ++i) drivers.push_back(Driver(peers[i]->url(), 30));
  StartBmcLoop();

  Outcomes outcomes;
  auto read_twice_each = [&] {
    for (auto& d : drivers) {
      d->CollectPowerStateAsync(outcomes.For("bmc"));
      d->CollectPowerStateAsync(outcomes.For("bmc"));
    }
  };
  read_twice_each();
  const bool all_held = AllHeld(peers, 2);
  for (auto& p : peers) p->Release();
  ASSERT_TRUE(all_held);
  ASSERT_TRUE(outcomes.Wait(2 * kBmcs, std::chrono::seconds(20)));
  for (auto& p : peers) EXPECT_EQ(p->Accepted(), 2u);

  read_twice_each();
  ASSERT_TRUE(outcomes.Wait(4 * kBmcs, std::chrono::seconds(20)));
  EXPECT_EQ(outcomes.got, std::vector<std::string>(4 * kBmcs, "bmc=On"));
  // The second round rides on the first round's connections.
  for (auto& p : peers) EXPECT_EQ(p->Accepted(), 2u);
}

TEST(RedfishEventLoopTest, HangingBmcHoldsUpNoOtherReading) {
  HeldHttpPeer answering([](const std::string&) { return R"({"PowerState": "Off"})"; });
  HeldHttpPeer hanging([](const std::string&) { return "{}"; });
  answering.Release();
  auto stuck = Driver(hanging.url(), 2);
  std::vector<std::shared_ptr<RedfishManager>> others;
  for (int i = 0; i < 10; ++i) others.push_back(Driver(answering.url(), 2));

  Outcomes outcomes;
  stuck->CollectPowerStateAsync(outcomes.For("stuck"));
  for (auto& d : others) d->CollectPowerStateAsync(outcomes.For("other"));
  ASSERT_TRUE(outcomes.Wait(11, std::chrono::seconds(20)));
  std::vector<std::string> want(10, "other=Off");
  want.push_back("stuck=error");  // its time-out ends it, after all the others
  EXPECT_EQ(outcomes.got, want);
}

// The blocking senders keep their contract on top of the loop: one request, its answer.
TEST(RedfishEventLoopTest, BlockingReadingWaitsForItsAnswer) {
  HeldHttpPeer peer([](const std::string& path) {
    return path == "/redfish/v1/Systems/Self" ? R"({"PowerState": "On"})" : "{}";
  });
  auto driver = Driver(peer.url(), 10);
  auto reading = std::async(std::launch::async, [&] { return driver->CollectPowerState(); });
  ASSERT_TRUE(peer.WaitHeld(1, std::chrono::milliseconds(10000)));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  peer.Release();
  Result<std::string> r = reading.get();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "On");
}

// Building a driver without waiting asks the same questions as the blocking factory.
TEST(RedfishEventLoopTest, DriverBuiltOnTheLoopDiscoversItsSystemIdentifier) {
  struct Case {
    std::string manufacturer;
    std::string systems;  // the answer to /redfish/v1/Systems; "" for a BMC that is down
    std::string want_id;
  };
  const std::vector<Case> cases = {
      {"default", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/System.Embedded.1"}]})",
       "System.Embedded.1"},
      {"default", R"({"Members": []})", ""},
      {"default", "", ""},
      {"NetTrix", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/7"}]})", "Self"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manufacturer + " " + c.systems);
    HeldHttpPeer peer([&](const std::string& path) {
      return path == "/redfish/v1"
                 ? std::string(R"({"Systems": {"@odata.id": "/redfish/v1/Systems"}})")
                 : c.systems;
    });
    peer.Release();
    std::string url = c.systems.empty() ? "http://127.0.0.1:1" : peer.url();
    std::promise<BMCManagerPtr> built;
    NewBMCManagerAsync(url, "admin", "pw", c.manufacturer, 5,
                       [&](BMCManagerPtr d) { built.set_value(d); });
    BMCManagerPtr driver = built.get_future().get();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Describe().at("selfID"), c.want_id);
    EXPECT_EQ(driver->Describe().at("dirver"), "redfish");
  }
}

}  // namespace
}  // namespace vardel::bmc
