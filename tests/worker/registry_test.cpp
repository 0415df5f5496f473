#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "support/test_util.h"
#include "worker/physical_servers_manager.h"
#include "worker_fakes.h"

namespace vardel::worker {
namespace {

using testing::FakeFactory;
using testing::FakeOf;
using testing::Server;

class RegistryTest : public ::testing::Test {
 protected:
  FakeFactory factory;
  std::shared_ptr<PhysicalServersManager> m =
      NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
};

TEST_F(RegistryTest, AddressLosesExactlyOneTrailingSlash) {
  client::PhysicalServerConfig one = Server("a");
  one.BMCAddress = "https://10.0.0.1/";
  client::PhysicalServerConfig two = Server("b");
  two.BMCAddress = "https://10.0.0.2//";
  EXPECT_TRUE(m->UpdateServerConfigs({one, two}));
  auto servers = m->Servers();
  EXPECT_EQ(servers->at("a").BMCAddress, "https://10.0.0.1");
  EXPECT_EQ(servers->at("b").BMCAddress, "https://10.0.0.2/");
  EXPECT_EQ(FakeOf(*m, "a")->Address(), "https://10.0.0.1");

  EXPECT_EQ(m->GetPhysicalServerNameByAddress("https://10.0.0.1"),
            (std::pair<std::string, bool>{"a", true}));
  EXPECT_EQ(m->GetPhysicalServerNameByAddress("https://10.0.0.1/"),
            (std::pair<std::string, bool>{"", false}));
}

TEST_F(RegistryTest, UnchangedListKeepsEveryDriver) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto a = m->GetManager("a");
  auto b = m->GetManager("b");
  EXPECT_FALSE(m->UpdateServerConfigs({Server("b"), Server("a")}));
  EXPECT_EQ(m->GetManager("a"), a);
  EXPECT_EQ(m->GetManager("b"), b);
  EXPECT_EQ(factory.Built().size(), 2u);
  EXPECT_EQ(FakeOf(*m, "a")->CloseCount(), 0);
  // The configured time-out reaches the factory.
  EXPECT_EQ(factory.Timeouts(), (std::vector<int64_t>{7, 7}));
}

TEST_F(RegistryTest, ChangedPasswordReplacesOnlyThatDriverAndClosesTheOld) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto old_a = FakeOf(*m, "a");
  auto b = m->GetManager("b");
  EXPECT_TRUE(m->UpdateServerConfigs({Server("a", "new-secret"), Server("b")}));
  auto new_a = FakeOf(*m, "a");
  ASSERT_NE(new_a, old_a);
  EXPECT_EQ(new_a->Password(), "new-secret");
  EXPECT_EQ(old_a->CloseCount(), 1);
  EXPECT_EQ(new_a->CloseCount(), 0);
  EXPECT_EQ(m->GetManager("b"), b);
  // The replaced driver stays usable by whoever still holds it.
  EXPECT_FALSE(old_a->CollectPowerState().err);
}

TEST_F(RegistryTest, ServerListedTwiceStaysChangedWhenOneEntryDiffers) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto old_a = FakeOf(*m, "a");
  // Drivers are built in the background: wait for b's so the count below is settled.
  ASSERT_NE(FakeOf(*m, "b"), nullptr);
  // The changed entry first, then one equal to the stored record: still a change.
  EXPECT_TRUE(m->UpdateServerConfigs({Server("a", "new-secret"), Server("a"), Server("b")}));
  auto new_a = FakeOf(*m, "a");
  ASSERT_NE(new_a, old_a);
  EXPECT_EQ(new_a->Password(), "new-secret");
  EXPECT_EQ(old_a->CloseCount(), 1);
  EXPECT_EQ(factory.Built().size(), 3u);
}

TEST_F(RegistryTest, RemovedServersAreClosedAndDropped) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b"), Server("c")}));
  auto a = FakeOf(*m, "a");
  auto b = FakeOf(*m, "b");
  auto c = FakeOf(*m, "c");
  EXPECT_TRUE(m->UpdateServerConfigs({Server("b")}));
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_EQ(b->CloseCount(), 0);
  EXPECT_EQ(c->CloseCount(), 1);
  EXPECT_EQ(m->Servers()->size(), 1u);
  EXPECT_EQ(m->Describe().BMCStatus.size(), 1u);

  EXPECT_TRUE(m->UpdateServerConfigs({}));
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_TRUE(m->Servers()->empty());
  EXPECT_TRUE(m->Describe().BMCStatus.empty());
}

TEST_F(RegistryTest, EmptyManufacturerBuildsDefaultDriverButIsStoredEmpty) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b", "pw", "IPMI")}));
  EXPECT_EQ(FakeOf(*m, "a")->Manufacturer(), "default");
  EXPECT_EQ(FakeOf(*m, "b")->Manufacturer(), "IPMI");
  EXPECT_EQ(m->Servers()->at("a").Manufacturer, "");
}

TEST_F(RegistryTest, UnknownNameGetsTemporaryDriverForEmptyAddress) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a")}));
  auto d = FakeOf(*m, "ghost");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Address(), "");
  EXPECT_EQ(d->Manufacturer(), "default");
  EXPECT_NE(FakeOf(*m, "ghost"), d);  // nothing was stored
  EXPECT_EQ(m->Describe().BMCStatus.count("ghost"), 0u);
}

TEST_F(RegistryTest, SnapshotHidesPasswordsAndOmitsEmptyManufacturer) {
  factory.OnBuild([](testing::FakeBMC& d) {
    bmc::ServerInfo info;
    info.SerialNumber = "SN-" + d.Address().substr(d.Address().size() - 1);
    d.SetInfo(info);
  });
  ASSERT_TRUE(m->UpdateServerConfigs({Server("b", "secret", "Dell"), Server("a", "secret2")}));
  m->ScanServerInfos();
  auto scan = m->ScanPowerStatus();
  (void)m->CheckPowerDiff(scan);

  ServerRunningStatus s = m->Describe();
  EXPECT_EQ(s.ServerConfigs.at("a").BMCPassword, "");
  EXPECT_EQ(s.PowerStatus.at("b"), "On");
  std::string json = JsonMarshal(ToJson(s));
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  EXPECT_EQ(json,
            R"({"server_configs":{"a":{"physical_server_name":"a","bmc_address":"https://bmc-a",)"
            R"("bmc_username":"admin","bmc_password":""},"b":{"physical_server_name":"b",)"
            R"("bmc_address":"https://bmc-b","bmc_username":"admin","bmc_password":"",)"
            R"("manufacturer":"Dell"}},"server_status":{"a":)" +
                JsonMarshal(bmc::ToJson(*m->GetServerInfo("a"))) + R"(,"b":)" +
                JsonMarshal(bmc::ToJson(*m->GetServerInfo("b"))) +
                R"(},"power_status":{"a":"On","b":"On"},"bmc_status":{"a":{"address":)"
                R"("https://bmc-a","dirver":"fake","manufacturer":"default"},"b":{"address":)"
                R"("https://bmc-b","dirver":"fake","manufacturer":"Dell"}}})");
}

TEST_F(RegistryTest, InventoryLookups) {
  factory.OnBuild([](testing::FakeBMC& d) {
    if (d.Address() == "https://bmc-broken") return;  // no inventory
    bmc::ServerInfo info;
    info.SerialNumber = "SN:" + d.Address();
    d.SetInfo(info);
  });
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("broken")}));
  EXPECT_TRUE(m->NeedRescanServerInfos());
  m->ScanServerInfos();
  EXPECT_TRUE(m->NeedRescanServerInfos());  // "broken" is still missing

  EXPECT_EQ(m->FindServerNameBySerialNumber("SN:https://bmc-a"),
            (std::pair<std::string, bool>{"a", true}));
  EXPECT_EQ(m->FindServerNameBySerialNumber("SN:https://bmc-broken"),
            (std::pair<std::string, bool>{"", false}));

  auto [key, info] = m->GetServerInfoByName("a");
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(info.has_value());
  auto [bkey, binfo] = m->GetServerInfoByName("broken");
  EXPECT_EQ(bkey, "broken");
  EXPECT_FALSE(binfo.has_value());
  auto [nkey, ninfo] = m->GetServerInfoByName("nobody");
  EXPECT_EQ(nkey, "");
  EXPECT_FALSE(ninfo.has_value());

  // A dropped server keeps answering from the cache until the next scan replaces it.
  ASSERT_TRUE(m->UpdateServerConfigs({Server("broken")}));
  EXPECT_TRUE(m->GetServerInfo("a").has_value());
  m->ScanServerInfos();
  EXPECT_FALSE(m->GetServerInfo("a").has_value());
}

TEST_F(RegistryTest, NeedRescanWhenCacheHoldsUnmanagedServer) {
  factory.OnBuild([](testing::FakeBMC& d) { d.SetInfo(bmc::ServerInfo{}); });
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  m->ScanServerInfos();
  EXPECT_FALSE(m->NeedRescanServerInfos());
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("c")}));
  EXPECT_TRUE(m->NeedRescanServerInfos());  // same size, but "b" is not managed any more
}

TEST_F(RegistryTest, BackgroundScanRunsCallbackAndIsJoinedOnDestruction) {
  factory.OnBuild([](testing::FakeBMC& d) { d.SetInfo(bmc::ServerInfo{}); });
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a")}));
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    m->ScanServerInfosBackground([&](PhysicalServersManager& reg) {
      EXPECT_TRUE(reg.GetServerInfo("a").has_value());
      std::lock_guard<std::mutex> g(mu);
      ++calls;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return calls == 3; }));
  }
  m.reset();  // joins the scan threads
}

TEST_F(RegistryTest, ConcurrentUpdatesAndScansCloseEachDriverExactlyOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<client::PhysicalServerConfig> list = {Server("a", std::to_string(i % 3)),
                                                          Server("b")};
        if ((i + t) % 2 == 0) list.push_back(Server("c"));
        m->UpdateServerConfigs(list);
        (void)m->CheckPowerDiff(m->ScanPowerStatus());
        (void)m->Describe();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Emptying the list closes what is still stored, and the registry's end waits for the
  // builds still running: then every driver ever built was closed, each once.
  m->UpdateServerConfigs({});
  m.reset();
  const auto built = factory.Built();
  ASSERT_FALSE(built.empty());
  for (const auto& d : built) {
    // A scan that meets a server removed meanwhile reads it through a temporary driver
    // (empty address), which is not the registry's to close.
    if (d->Address().empty()) continue;
    EXPECT_EQ(d->CloseCount(), 1) << d->Address() << " " << d->Password();
  }
}

// A BMC whose driver build hangs (the factory blocks for its address) holds up neither the
// other servers' drivers nor their readings, nor the snapshot.
TEST_F(RegistryTest, HangingDriverBuildDelaysOnlyItsOwnServer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int reads = 0;
  factory.OnBuild([&](testing::FakeBMC& d) {
    d.OnRead([&] {
      std::lock_guard<std::mutex> g(mu);
      ++reads;
      cv.notify_all();
    });
  });
  BMCManagerFactory inner = factory.Factory();
  auto hanging = NewPhysicalServersManager(
      testing::TestConfig(), [&](const std::string& a, const std::string& u, const std::string& p,
                                 const std::string& mf, int64_t t) {
        if (a == "https://bmc-a") {
          std::unique_lock<std::mutex> g(mu);
          cv.wait(g, [&] { return release; });
        }
        return inner(a, u, p, mf, t);
      });
  auto unblock = [&] {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  };

  PhysicalServersManager::ScanMap scan;
  std::thread run([&] {
    hanging->UpdateServerConfigs({Server("a"), Server("b"), Server("c"), Server("d"), Server("e")});
    scan = hanging->ScanPowerStatus();
  });
  bool others_read = false;
  {
    std::unique_lock<std::mutex> g(mu);
    others_read = cv.wait_for(g, std::chrono::seconds(10), [&] { return reads == 4; });
  }
  size_t shown = others_read ? hanging->Describe().BMCStatus.size() : 0;
  unblock();
  run.join();
  EXPECT_TRUE(others_read) << "the other servers were not read while one driver build hung";
  // The snapshot leaves out only the driver still being built.
  EXPECT_EQ(shown, 4u);
  // The hanging server is read once its driver exists: the scan covers all five.
  EXPECT_EQ(scan.size(), 5u);
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(hanging->Describe().BMCStatus.size(), 5u);
}

// A driver replaced or dropped while still being built is closed once, when the build ends.
TEST_F(RegistryTest, DriverDroppedDuringItsBuildIsClosedOnceBuilt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  BMCManagerFactory inner = factory.Factory();
  auto slow = NewPhysicalServersManager(
      testing::TestConfig(), [&](const std::string& a, const std::string& u, const std::string& p,
                                 const std::string& mf, int64_t t) {
        {
          std::unique_lock<std::mutex> g(mu);
          entered = true;
          cv.notify_all();
          cv.wait(g, [&] { return release; });
        }
        return inner(a, u, p, mf, t);
      });
  ASSERT_TRUE(slow->UpdateServerConfigs({Server("a")}));
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_TRUE(slow->UpdateServerConfigs({}));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  slow.reset();  // waits for the build
  ASSERT_EQ(factory.Built().size(), 1u);
  EXPECT_EQ(factory.Built()[0]->CloseCount(), 1);
}

// A power reading that failed for lack of the agent's own resources is no reading: the last
// state stands, nothing is reported, and two in a row do not make the server "Unknown".
TEST_F(RegistryTest, PowerReadingWithoutResourcesKeepsTheLastState) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a")}));
  ASSERT_EQ(m->CheckPowerDiff(m->ScanPowerStatus()).size(), 1u);
  const testing::Reading starved{"", true, true};
  FakeOf(*m, "a")->SetReadings({starved, starved, {bmc::kPowerOff}});
  EXPECT_TRUE(m->CheckPowerDiff(m->ScanPowerStatus()).empty());
  EXPECT_TRUE(m->CheckPowerDiff(m->ScanPowerStatus()).empty());
  EXPECT_EQ(m->PowerStates()->at("a").PowerState, bmc::kPowerOn);
  EXPECT_FALSE(m->PowerStates()->at("a").LastError);
  EXPECT_EQ(m->CheckPowerDiff(m->ScanPowerStatus()),
            (std::vector<client::PowerState>{{"a", bmc::kPowerOff}}));
}

// An inventory that could not be collected for lack of resources keeps the last one and is
// collected again at the next power scan instead of waiting for the next daily pull; a
// failure of the BMC itself still drops it.
TEST_F(RegistryTest, InventoryWithoutResourcesIsKeptAndRetriedAtTheNextScan) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto a = FakeOf(*m, "a");
  auto b = FakeOf(*m, "b");
  bmc::ServerInfo first;
  first.SerialNumber = "SN-1";
  a->SetInfo(first);
  b->SetInfo(first);
  m->ScanServerInfos();
  ASSERT_TRUE(m->GetServerInfo("a"));

  bmc::ServerInfo second;
  second.SerialNumber = "SN-2";
  a->SetInfo(second);
  a->SetInfoErrors({Error::OutOfResources("socket: too many open files")});
  b->SetInfoErrors({Error("bmc unreachable")});
  m->ScanServerInfos();
  ASSERT_TRUE(m->GetServerInfo("a"));
  EXPECT_EQ(m->GetServerInfo("a")->SerialNumber, "SN-1");
  EXPECT_FALSE(m->GetServerInfo("b"));
  const int b_calls = b->InfoCalls();

  (void)m->ScanPowerStatus();
  vardel::testing::PollUntil([&] { return m->GetServerInfo("a")->SerialNumber == "SN-2"; },
                             std::chrono::seconds(10), std::chrono::milliseconds(5));
  EXPECT_EQ(m->GetServerInfo("a")->SerialNumber, "SN-2");
  m.reset();  // joins the retry
  // Only the starved collection was tried again.
  EXPECT_EQ(a->InfoCalls(), 3);
  EXPECT_EQ(b->InfoCalls(), b_calls);
}

}  // namespace
}  // namespace vardel::worker
