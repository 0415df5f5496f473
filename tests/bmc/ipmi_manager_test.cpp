/*
 * Drives the IPMI manager against a fake tool that returns scripted answers and logs the key of
 * each command it receives. A table pairs every power operation with the commands it should run,
 * and the same table is reused for the success, failure and no-tool cases. Other tests check which
 * failures stop an operation, which are tolerated, and what ends up in the collected server info.
 * Since the log keeps the order of calls, it also shows commands that must not have run.
 */
#include "bmc/ipmi_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_ipmitool.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using vardel::testing::FakeIpmitool;

class IPMIManagerTest : public ::testing::Test {
 protected:
  // Passes an address with a port on purpose; the description test expects the bare 192.0.2.10.
  BMCManagerPtr Driver(const std::string& manufacturer = "ipmi") {
    return createIPMIManager("192.0.2.10:623", "admin", "pw", manufacturer, 5, {tool.path()});
  }
  // googletest builds a new fixture for each test, so the answers and the log start out empty.
  FakeIpmitool tool;
};

using Op = std::function<Error(BMCManager&)>;

// One operation and the command keys it should leave in the tool's log, in order.
struct OpCase {
  const char* name;
  Op op;
  std::vector<std::string> keys;
};

// Boot device commands come before the power command, because the choice applies to the next boot.
// PowerOff and Shutdown share one command, and the boot mode argument does not show in the keys.
const OpCase kOps[] = {
    {"PowerOn", [](BMCManager& d) { return d.PowerOn(); }, {"chassis_bootdev_disk", "power_on"}},
    {"PowerOff", [](BMCManager& d) { return d.PowerOff(); }, {"power_off"}},
    {"Shutdown", [](BMCManager& d) { return d.Shutdown(); }, {"power_off"}},
    {"Restart", [](BMCManager& d) { return d.Restart(); }, {"power_reset"}},
    {"RestartFromPxe",
     [](BMCManager& d) { return d.RestartFromPxe("UEFI"); },
     {"chassis_bootdev_pxe", "power_reset"}},
    {"RestartFromHDD",
     [](BMCManager& d) { return d.RestartFromHDD(""); },
     {"chassis_bootdev_disk", "power_reset"}},
    {"RestartFromCD",
     [](BMCManager& d) { return d.RestartFromCD("Legacy"); },
     {"chassis_bootdev_cdrom", "power_reset"}},
    {"StartFromPxe",
     [](BMCManager& d) { return d.StartFromPxe("None"); },
     {"chassis_bootdev_pxe", "power_on"}},
};

TEST_F(IPMIManagerTest, OperationsRunTheirCommandsInOrder) {
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.name);
    // A separate fake for each operation, so the log holds only that operation's commands.
    FakeIpmitool fresh;
    for (const char* dev : {"pxe", "disk", "cdrom"}) {
      // Without an answer naming the requested device, the operations that check for confirmation
      // would stop before the power command.
      fresh.Answer(std::string("chassis_bootdev_") + dev, std::string("Set Boot Device to ") + dev);
    }
    BMCManagerPtr d = createIPMIManager("192.0.2.10", "admin", "pw", "ipmi", 5, {fresh.path()});
    EXPECT_FALSE(c.op(*d));
    EXPECT_EQ(fresh.Keys(), c.keys);
  }
}

TEST_F(IPMIManagerTest, BootDeviceNotConfirmedStopsTheRestart) {
  // The command exits with 0 but names another device, so the exit status alone must not count as
  // confirmation.
  tool.Answer("chassis_bootdev_pxe", "Set Boot Device to disk\n");
  tool.Answer("chassis_bootdev_cdrom", "", 1);
  BMCManagerPtr d = Driver();
  EXPECT_EQ(d->RestartFromPxe("UEFI").message(), "Set next boot device to pxe failed");
  EXPECT_EQ(d->StartFromPxe("UEFI").message(), "Set next boot device to pxe failed");
  // When the command itself fails, its own error comes back instead of the confirmation message.
  EXPECT_EQ(d->RestartFromCD("UEFI").message(), "exit status 1");
  // No power_on or power_reset in the log: the machine is left running as it was.
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "chassis_bootdev_pxe",
                                                   "chassis_bootdev_cdrom"}));
}

TEST_F(IPMIManagerTest, PowerOnStillPowersOnWhenTheBootDeviceFails) {
  tool.Answer("chassis_bootdev_disk", "", 1);
  tool.Answer("power_on", "Chassis Power Control: Up/On\n");
  // Unlike the restarts, PowerOn treats the boot device as optional and reports only the result of
  // power_on.
  EXPECT_FALSE(Driver()->PowerOn());
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_disk", "power_on"}));
}

TEST_F(IPMIManagerTest, PowerCommandFailuresAreReturned) {
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.name);
    FakeIpmitool broken;  // prints nothing and exits 1 for everything
    for (const char* key : {"chassis_bootdev_pxe", "chassis_bootdev_disk", "chassis_bootdev_cdrom",
                            "power_on", "power_off", "power_reset"}) {
      broken.Answer(key, "", 1);
    }
    BMCManagerPtr d = createIPMIManager("192.0.2.10", "admin", "pw", "ipmi", 5, {broken.path()});
    // PowerOn ignores its failed boot device command, so its error comes from power_on; the others
    // return the failure of their first command.
    EXPECT_EQ(c.op(*d).message(), "exit status 1");
  }
}

TEST_F(IPMIManagerTest, BasicInfoCarriesThePowerStateWhenItCanBeRead) {
  tool.Answer("fru", " Product Manufacturer : Gooxin\n Product Name : GX\n");
  tool.Answer("mc_guid", "System GUID : g-1\n");
  const std::pair<std::pair<std::string, int>, std::string> cases[] = {
      {{"Chassis Power is off\n", 0}, "Off"},
      {{"Chassis Power is on\n", 0}, "On"},
      {{"", 1}, "Unknown"},  // failed reading: still no error
  };
  for (const auto& [power, word] : cases) {
    SCOPED_TRACE(word);
    // Replaces the answer from the previous round, so each power state is read by new drivers.
    tool.Answer("power_status", power.first, power.second);
    // Both collecting calls must give the same result with this driver: identity and power state,
    // but no processors, memory or BIOS version.
    for (bool full : {false, true}) {
      BMCManagerPtr d = Driver();
      auto r = full ? d->CollectServerInfo() : d->CollectServerBasicInfo();
      ASSERT_FALSE(r.err);
      ASSERT_NE(r.value, nullptr);
      EXPECT_EQ(r.value->PowerState, word);
      EXPECT_EQ(r.value->Manufacturer, "Gooxin");
      EXPECT_EQ(r.value->UUID, "g-1");
      EXPECT_TRUE(r.value->Processors.empty());
      EXPECT_TRUE(r.value->Memory.empty());
      EXPECT_EQ(r.value->BiosVersion, "");
    }
  }
  // A failed fru reading is fatal, unlike a failed power reading: the error is returned and the
  // value is null.
  tool.Answer("fru", "", 2);
  auto r = Driver()->CollectServerBasicInfo();
  EXPECT_EQ(r.err.message(), "exit status 2");
  EXPECT_EQ(r.value, nullptr);
}

TEST_F(IPMIManagerTest, CollectPowerState) {
  tool.Answer("power_status", "Chassis Power is off\n");
  Result<std::string> r = Driver()->CollectPowerState();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "Off");
}

TEST_F(IPMIManagerTest, DescribeCloseAndVNCPassword) {
  BMCManagerPtr d = Driver("GOOXIN");
  EXPECT_EQ(d->Describe(), (DescribeMap{{"address", "192.0.2.10"},
                                        {"manufacturer", "GOOXIN"},
                                        {"dirver", "ipmi"},
                                        {"binary", tool.path()}}));
  EXPECT_FALSE(d->Close());
  Result<std::string> vnc = d->UpdateVNCPassword("new");
  EXPECT_EQ(vnc.value, "");
  EXPECT_EQ(vnc.err.message(), "Feature not support");
  // Creating the driver, describing it, closing it and refusing the password change must not start
  // the tool at all.
  EXPECT_TRUE(tool.Calls().empty());
}

TEST_F(IPMIManagerTest, WithoutAnyToolEveryOperationFailsWithTheStartError) {
  vardel::testing::TempDir dir;
  const std::string first = dir.File("bin/ipmitool");
  BMCManagerPtr d =
      createIPMIManager("192.0.2.10", "u", "p", "ipmi", 5, {first, dir.File("usr/bin/ipmitool")});
  const std::string start_error = "fork/exec " + first + ": no such file or directory";
  // With no candidate present, the first path is kept, so the later errors name that one.
  EXPECT_EQ(d->Describe()["binary"], first);
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.name);
    // This includes PowerOn: its boot device failure is ignored, but power_on then fails to start
    // in the same way.
    EXPECT_EQ(c.op(*d).message(), start_error);
  }
  EXPECT_EQ(d->CollectPowerState().err.message(), start_error);
  EXPECT_EQ(d->CollectServerInfo().err.message(), start_error);
  EXPECT_EQ(d->CollectServerBasicInfo().err.message(), start_error);
}

}  // namespace
}  // namespace vardel::bmc
