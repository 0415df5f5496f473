// The configuration a reload swaps while requests read it: every reader sees one whole
// snapshot, old or new, and the clients take the new host and keys for later requests.

#include "config/live_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/vardel_api_client.h"
#include "netinstall/netinstall_api.h"

namespace vardel::config {
namespace {

// Four threads read the shared configuration and both clients while the main thread installs 2000
// numbered configurations. The strings of one configuration carry the same number, so a reader
// that finds two numbers in one snapshot counts it as torn. After the readers end, number 2000
// must be in place.
Config Numbered(int n) {
  Config c;
  c.AccessKey = "ak-" + std::to_string(n);
  c.SecretKey = "sk-" + std::to_string(n);
  c.VardelAPIHost = "cp-" + std::to_string(n) + ":443";
  c.NetInstallAPI = "http://install-" + std::to_string(n);
  c.NetInstallAPIToken = "tok-" + std::to_string(n);
  c.VNCAllowedNetworks = {"10." + std::to_string(n % 250) + ".0.0/16"};
  return c;
}

TEST(LiveConfigTest, ReadersDuringSwapsSeeWholeSnapshots) {
  LiveConfig live(Numbered(0));
  auto vardel_api = client::NewVardelAPIClient(Numbered(0));
  auto install = netinstall::NewNetInstallAPI(Numbered(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::shared_ptr<const Config> c = live.Get();
        // Dropping "ak-" leaves the number: "ak-17" gives "17", so this snapshot must also hold
        // "sk-17" and "cp-17:443".
        const std::string n = c->AccessKey.substr(3);
        if (c->SecretKey != "sk-" + n || c->VardelAPIHost != "cp-" + n + ":443") ++torn;
        // The clients are updated in separate calls after the snapshot, so their number may differ
        // from n and only the fixed prefix is compared.
        if (vardel_api->GetURL("/x").rfind("https://cp-", 0) != 0) ++torn;
        if (install->ServerAddr().rfind("http://install-", 0) != 0) ++torn;
        if (install->Token().rfind("tok-", 0) != 0) ++torn;
      }
    });
  }
  constexpr int kSwaps = 2000;
  for (int n = 1; n <= kSwaps; ++n) {
    live.Set(Numbered(n));
    vardel_api->ApplyConfig(Numbered(n));
    install->ApplyConfig(Numbered(n));
  }
  // The readers loop until this is set; joining them first would never return.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(live.Get()->SecretKey, "sk-" + std::to_string(kSwaps));
  EXPECT_EQ(vardel_api->ServerAddr(), "cp-" + std::to_string(kSwaps) + ":443");
  EXPECT_EQ(install->ServerAddr(), "http://install-" + std::to_string(kSwaps));
  EXPECT_EQ(install->Token(), "tok-" + std::to_string(kSwaps));
}

}  // namespace
}  // namespace vardel::config
