// The registry's side of health: the system status each power reading brings, the power
// readings and inventories marked in flight for the sweep, the store following the list, and the
// swept drives and links in the inventories.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "worker/physical_servers_manager.h"
#include "worker/worker_fakes.h"

namespace vardel::worker {
namespace {

using testing::FakeBMC;
using testing::Server;
using testing::TestConfig;

// A fake whose power reading carries a system status.
class StatusBMC : public FakeBMC {
 public:
  using FakeBMC::FakeBMC;
  std::optional<bmc::StatusHealth> status;
  std::optional<bmc::StatusHealth> LastSystemHealth() const override { return status; }
};

struct Fixture {
  config::Config cfg = TestConfig();
  std::shared_ptr<PhysicalServersManager> manager = std::make_shared<PhysicalServersManager>(
      cfg,
      [this](const std::string& a, const std::string& u, const std::string& p, const std::string& m,
             int64_t) -> bmc::BMCManagerPtr { return std::make_shared<StatusBMC>(a, u, p, m); });
};

TEST(HealthRegistryTest, PowerReadingsBringTheSystemStatus) {
  Fixture f;
  f.manager->UpdateServerConfigs({Server("n1"), Server("n2")});
  ASSERT_NE(f.manager->GetManager("n1"), nullptr);
  ASSERT_NE(f.manager->GetManager("n2"), nullptr);
  auto n1 = std::dynamic_pointer_cast<StatusBMC>(f.manager->GetManager("n1"));
  ASSERT_NE(n1, nullptr);
  bmc::StatusHealth critical;
  critical.health = bmc::HealthLevel::kOk;
  critical.rollup = bmc::HealthLevel::kCritical;
  n1->status = critical;
  bool in_flight_while_read = false;
  n1->OnRead([&] { in_flight_while_read = f.manager->ReadingInFlight("n1"); });

  (void)f.manager->ScanPowerStatus();
  EXPECT_TRUE(in_flight_while_read);
  EXPECT_FALSE(f.manager->ReadingInFlight("n1"));
  ASSERT_NE(f.manager->Health()->Get("n1"), nullptr);
  EXPECT_EQ(f.manager->Health()->Get("n1")->system, critical);
  EXPECT_FALSE(f.manager->Health()->Get("n2")->system.has_value());  // it carried none

  // A server that leaves the list leaves the store; its targets go too.
  f.manager->UpdateServerConfigs({Server("n2")});
  EXPECT_EQ(f.manager->Health()->Get("n1"), nullptr);
  const std::vector<SweepTarget> targets = f.manager->SweepTargets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].name, "n2");
  EXPECT_NE(f.manager->PeekManager("n2"), nullptr);
  EXPECT_EQ(f.manager->PeekManager("n1"), nullptr);
}

TEST(HealthRegistryTest, InventoriesCarryTheSweptDrivesAndLinks) {
  Fixture f;
  f.manager->UpdateServerConfigs({Server("n1")});
  auto n1 = std::dynamic_pointer_cast<StatusBMC>(f.manager->GetManager("n1"));
  ASSERT_NE(n1, nullptr);
  bmc::ServerInfo info;
  info.SerialNumber = "SN1";
  n1->SetInfo(info);
  bmc::HealthReport report;
  bmc::DriveHealth d;
  d.id = "Disk.0";
  d.serial_number = "D1";
  report.drives.push_back(d);
  bmc::NicLink nic;
  nic.id = "NIC.1";
  nic.mac_address = "aa:bb";
  report.nics.push_back(nic);
  f.manager->Health()->RecordSweep("n1", {report, {}}, {bmc::EventLogReport{}, {}},
                                   std::chrono::milliseconds(1));

  // The sweep holds back while the inventory is read, as while a power reading is.
  bool in_flight_while_read = false;
  n1->OnInfo([&] { in_flight_while_read = f.manager->ReadingInFlight("n1"); });
  f.manager->ScanServerInfos();
  EXPECT_TRUE(in_flight_while_read);
  EXPECT_FALSE(f.manager->ReadingInFlight("n1"));
  const auto cache = f.manager->ServerInfoCache();
  ASSERT_TRUE(cache->count("n1"));
  EXPECT_EQ(cache->at("n1").Drives, (std::vector<bmc::DriveInfo>{{"Disk.0", "", "D1", 0}}));
  EXPECT_EQ(cache->at("n1").Nics, (std::vector<bmc::NicInfo>{{"NIC.1", "aa:bb", 0}}));
  EXPECT_EQ(cache->at("n1").SerialNumber, "SN1");
}

}  // namespace
}  // namespace vardel::worker
