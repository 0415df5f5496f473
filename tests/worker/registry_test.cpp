#include <gtest/gtest.h>

#include "base/json.h"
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
  auto a = m->getManager("a");
  auto b = m->getManager("b");
  EXPECT_FALSE(m->UpdateServerConfigs({Server("b"), Server("a")}));
  EXPECT_EQ(m->getManager("a"), a);
  EXPECT_EQ(m->getManager("b"), b);
  EXPECT_EQ(factory.Built().size(), 2u);
  EXPECT_EQ(FakeOf(*m, "a")->CloseCount(), 0);
  // The configured time-out reaches the factory.
  EXPECT_EQ(factory.Timeouts(), (std::vector<int64_t>{7, 7}));
}

TEST_F(RegistryTest, ChangedPasswordReplacesOnlyThatDriverAndClosesTheOld) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto old_a = FakeOf(*m, "a");
  auto b = m->getManager("b");
  EXPECT_TRUE(m->UpdateServerConfigs({Server("a", "new-secret"), Server("b")}));
  auto new_a = FakeOf(*m, "a");
  ASSERT_NE(new_a, old_a);
  EXPECT_EQ(new_a->Password(), "new-secret");
  EXPECT_EQ(old_a->CloseCount(), 1);
  EXPECT_EQ(new_a->CloseCount(), 0);
  EXPECT_EQ(m->getManager("b"), b);
  // The replaced driver stays usable by whoever still holds it.
  EXPECT_FALSE(old_a->CollectPowerState().err);
}

TEST_F(RegistryTest, ServerListedTwiceStaysChangedWhenOneEntryDiffers) {
  ASSERT_TRUE(m->UpdateServerConfigs({Server("a"), Server("b")}));
  auto old_a = FakeOf(*m, "a");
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

TEST_F(RegistryTest, ConcurrentUpdatesAndScansCloseEachDriverAtMostOnce) {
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
  for (const auto& d : factory.Built()) EXPECT_LE(d->CloseCount(), 1);
}

}  // namespace
}  // namespace vardel::worker
