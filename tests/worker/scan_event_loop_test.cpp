// The registry's scans of Redfish servers on the BMC event loop: every reading in flight at
// once with no thread per server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/held_http_peer.h"
#include "worker/physical_servers_manager.h"

namespace vardel::worker {
namespace {

using testing::HeldHttpPeer;
using testing::ThreadCount;

TEST(ScanEventLoopTest, PowerScanOfSlowRedfishServersTakesNoThreadPerServer) {
  constexpr size_t kServers = 60;
  // A peer per server: the loop keeps at most two connections to one BMC address.
  std::vector<std::unique_ptr<HeldHttpPeer>> peers;
  for (size_t i = 0; i < kServers; ++i) {
    peers.push_back(std::make_unique<HeldHttpPeer>(
        [](const std::string&) { return R"({"PowerState": "On"})"; }));
  }
  testing::StartBmcLoop();

  config::Config cfg;
  cfg.BMCTimeout = 30;
  auto registry = NewPhysicalServersManager(cfg);
  std::vector<client::PhysicalServerConfig> list;
  for (size_t i = 0; i < kServers; ++i) {
    // "nettrix": the driver needs no request to be built.
    list.push_back({"s" + std::to_string(i), peers[i]->url(), "admin", "pw", "nettrix"});
  }
  ASSERT_TRUE(registry->UpdateServerConfigs(list));
  for (const auto& s : list) ASSERT_NE(registry->GetManager(s.PhysicalServerName), nullptr);
  // The threads that built the drivers leave once idle (after 2 s): wait until the count has
  // held for longer than that.
  size_t baseline = ThreadCount();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto steady_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - steady_since < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (size_t now = ThreadCount(); now != baseline) {
      baseline = now;
      steady_since = std::chrono::steady_clock::now();
    }
  }

  PhysicalServersManager::ScanMap scan;
  std::thread scanner([&] { scan = registry->ScanPowerStatus(); });
  bool all_in_flight = true;
  for (auto& peer : peers) {
    all_in_flight = all_in_flight && peer->WaitHeld(1, std::chrono::milliseconds(20000));
  }
  const size_t during = ThreadCount();
  for (auto& peer : peers) peer->Release();
  scanner.join();
  ASSERT_TRUE(all_in_flight);
  // Only the thread that called the scan.
  EXPECT_EQ(during, baseline + 1);
  ASSERT_EQ(scan.size(), kServers);
  for (const auto& [name, reading] : scan) {
    EXPECT_EQ(reading.PowerState.State, "On") << name;
    EXPECT_FALSE(reading.err) << name;
  }
}

}  // namespace
}  // namespace vardel::worker
