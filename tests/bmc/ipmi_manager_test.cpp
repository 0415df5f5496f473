/*
 * Checks which ipmitool commands a BMC manager runs, in what order, and what it makes of their
 * answers. The tests program a fake tool with output and exit status per command, build a driver
 * through createIPMIManager with the fake's path, call an operation, and compare its Error or
 * Result and the recorded command keys with what is expected. Answers have to be in place before
 * the operation runs. One table of power operations is shared by the tests for success, failing
 * commands and an absent tool.
 */
#include "bmc/ipmi_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_ipmitool.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using vardel::testing::FakeIpmitool;

// GoogleTest builds the fixture anew for each test, so recorded calls and programmed answers do
// not leak from one test into the next.
class IPMIManagerTest : public ::testing::Test {
 protected:
  // The fake's path is the sole candidate, so an ipmitool installed on the host is not run. The
  // address carries port 623, which Describe() is later expected to leave out.
  BMCManagerPtr Driver(const std::string& manufacturer = "ipmi") {
    return createIPMIManager("192.0.2.10:623", "admin", "pw", manufacturer, 5, {tool.path()});
  }
  FakeIpmitool tool;
};

using Op = std::function<Error(BMCManager&)>;

struct OpCase {
  const char* name;
  Op op;
  // Words of the tool's subcommand joined by underscores, in the order run; connection options
  // such as -H or -C are not part of a key.
  std::vector<std::string> keys;
};

// PowerOn first points the boot device at the disk, while StartFromPxe and the RestartFrom
// operations set their own. Shutdown runs the same power_off as PowerOff. The boot mode arguments
// differ between rows but leave no trace in the keys.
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
    // A new fake per row, because its list of calls grows with each run and is compared as a
    // whole.
    FakeIpmitool fresh;
    for (const char* dev : {"pxe", "disk", "cdrom"}) {
      // The driver checks that this text confirms the device it asked for; without it, orders with
      // a chosen device would stop before the power command.
      fresh.Answer(std::string("chassis_bootdev_") + dev, std::string("Set Boot Device to ") + dev);
    }
    BMCManagerPtr d = createIPMIManager("192.0.2.10", "admin", "pw", "ipmi", 5, {fresh.path()});
    EXPECT_FALSE(c.op(*d));
    EXPECT_EQ(fresh.Keys(), c.keys);
  }
}

// A restart with the wrong device set would boot the server from something else. Two kinds of
// failure therefore end the order before any power command: a tool that confirms disk when pxe was
// asked, and one that exits 1 without output.
TEST_F(IPMIManagerTest, BootDeviceNotConfirmedStopsTheRestart) {
  tool.Answer("chassis_bootdev_pxe", "Set Boot Device to disk\n");
  tool.Answer("chassis_bootdev_cdrom", "", 1);
  BMCManagerPtr d = Driver();
  EXPECT_EQ(d->RestartFromPxe("UEFI").message(), "Set next boot device to pxe failed");
  EXPECT_EQ(d->StartFromPxe("UEFI").message(), "Set next boot device to pxe failed");
  EXPECT_EQ(d->RestartFromCD("UEFI").message(), "exit status 1");
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "chassis_bootdev_pxe",
                                                   "chassis_bootdev_cdrom"}));
}

// Unlike the orders that name a device, a plain power-on treats the boot device as a preference:
// the exit status 1 is swallowed and power_on still runs.
TEST_F(IPMIManagerTest, PowerOnStillPowersOnWhenTheBootDeviceFails) {
  tool.Answer("chassis_bootdev_disk", "", 1);
  tool.Answer("power_on", "Chassis Power Control: Up/On\n");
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
    // Rows with a chosen device fail at bootdev and the others at the power command, PowerOn
    // included since it ignores its bootdev failure; the text is the same either way.
    EXPECT_EQ(c.op(*d).message(), "exit status 1");
  }
}

// "Command not supported in present state": the BMC did nothing. The order is fulfilled
// only when the server already is where a plain power-on or power-off would bring it; a
// reset of a server that is off, or a boot from a chosen device of one already on, fails
// with the reason and the state the BMC reports.
TEST_F(IPMIManagerTest, NotSupportedInPresentState) {
  struct Case {
    const char* name;
    Op op;
    const char* refused;  // the power command answered so
    std::string status;   // "power status" output; "" fails the reading
    // power_status comes last: it is asked once, after the refusal, and decides between success
    // and the error.
    std::vector<std::string> keys;
    // Empty when the order counts as fulfilled. PowerOn and StartFromPxe meet the same refusal on
    // a server that is on, but only PowerOn passes, since no boot from the chosen device took
    // place.
    std::string err;
  };
  const Case cases[] = {
      {"off when off",
       [](BMCManager& d) { return d.PowerOff(); },
       "power_off",
       "Chassis Power is off\n",
       {"power_off", "power_status"},
       ""},
      {"shutdown when off",
       [](BMCManager& d) { return d.Shutdown(); },
       "power_off",
       "Chassis Power is off\n",
       {"power_off", "power_status"},
       ""},
      {"off refused while on",
       [](BMCManager& d) { return d.PowerOff(); },
       "power_off",
       "Chassis Power is on\n",
       {"power_off", "power_status"},
       "power off refused by the BMC: Command not supported in present state (power is On)"},
      {"off refused, state unknown",
       [](BMCManager& d) { return d.PowerOff(); },
       "power_off",
       "",
       {"power_off", "power_status"},
       "power off refused by the BMC: Command not supported in present state (power is "
       "Unknown)"},
      {"on when on",
       [](BMCManager& d) { return d.PowerOn(); },
       "power_on",
       "Chassis Power is on\n",
       {"chassis_bootdev_disk", "power_on", "power_status"},
       ""},
      {"network boot of a server already on",
       [](BMCManager& d) { return d.StartFromPxe("UEFI"); },
       "power_on",
       "Chassis Power is on\n",
       {"chassis_bootdev_pxe", "power_on", "power_status"},
       "power on refused by the BMC: Command not supported in present state (power is On)"},
      {"reset when off",
       [](BMCManager& d) { return d.Restart(); },
       "power_reset",
       "Chassis Power is off\n",
       {"power_reset", "power_status"},
       "power reset refused by the BMC: Command not supported in present state (power is Off)"},
      {"network restart when off",
       [](BMCManager& d) { return d.RestartFromPxe("UEFI"); },
       "power_reset",
       "Chassis Power is off\n",
       {"chassis_bootdev_pxe", "power_reset", "power_status"},
       "power reset refused by the BMC: Command not supported in present state (power is Off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpmitool fresh;
    for (const char* dev : {"pxe", "disk"}) {
      fresh.Answer(std::string("chassis_bootdev_") + dev, std::string("Set Boot Device to ") + dev);
    }
    fresh.NotSupportedInPresentState(c.refused);
    if (c.status.empty()) {
      // Exit status 1 with no output makes the reading fail; printed text would be taken as an
      // answer even with that status.
      fresh.Answer("power_status", "", 1);
    } else {
      fresh.Answer("power_status", c.status);
    }
    BMCManagerPtr d = createIPMIManager("192.0.2.10", "admin", "pw", "ipmi", 5, {fresh.path()});
    EXPECT_EQ(c.op(*d).message(), c.err);
    EXPECT_EQ(fresh.Keys(), c.keys);
  }
}

// The fallback holds for every command of an order: a restart from the network on a BMC
// without suite 17 sets the device and resets, each after one refused attempt.
TEST_F(IPMIManagerTest, OrdersFallBackToCipherSuite3) {
  // "default" stands for a call without -C, so the first attempt of each command is refused and
  // the one with -C 3 gets through.
  tool.RefuseCipherSuites({"default", "17"});
  tool.Answer("chassis_bootdev_pxe", "Set Boot Device to pxe\n");
  tool.Answer("power_reset", "Chassis Power Control: Reset\n");
  EXPECT_FALSE(Driver()->RestartFromPxe("UEFI"));
  std::vector<std::string> calls;
  for (const auto& call : tool.Calls()) calls.push_back(call.Key() + "/" + call.CipherSuite());
  // The suite that worked is not remembered between commands: power_reset starts without -C again.
  EXPECT_EQ(calls, (std::vector<std::string>{"chassis_bootdev_pxe/", "chassis_bootdev_pxe/3",
                                             "power_reset/", "power_reset/3"}));
}

// The power state is an extra to the inventory: failing to read it gives Unknown, whereas a
// failing fru fails the whole call and leaves no value.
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
    tool.Answer("power_status", power.first, power.second);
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
  // Replaces the earlier fru answer. Status 2 instead of 1 shows that the tool's own status is
  // passed on.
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
  // The manufacturer comes back as it was passed, upper case included, and the address without its
  // port.
  EXPECT_EQ(d->Describe(), (DescribeMap{{"address", "192.0.2.10"},
                                        {"manufacturer", "GOOXIN"},
                                        {"dirver", "ipmi"},
                                        {"binary", tool.path()}}));
  EXPECT_FALSE(d->Close());
  Result<std::string> vnc = d->UpdateVNCPassword("new");
  EXPECT_EQ(vnc.value, "");
  EXPECT_EQ(vnc.err.message(), "Feature not support");
  EXPECT_TRUE(tool.Calls().empty());
}

TEST_F(IPMIManagerTest, WithoutAnyToolEveryOperationFailsWithTheStartError) {
  vardel::testing::TempDir dir;
  // File() names a path without creating anything, so neither candidate exists and the first one
  // is used and named in the error.
  const std::string first = dir.File("bin/ipmitool");
  BMCManagerPtr d =
      createIPMIManager("192.0.2.10", "u", "p", "ipmi", 5, {first, dir.File("usr/bin/ipmitool")});
  const std::string start_error = "fork/exec " + first + ": no such file or directory";
  EXPECT_EQ(d->Describe()["binary"], first);
  // Orders of two commands report this error too: bootdev stops them, or, for PowerOn, power_on
  // fails in the same way.
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(*d).message(), start_error);
  }
  EXPECT_EQ(d->CollectPowerState().err.message(), start_error);
  EXPECT_EQ(d->CollectServerInfo().err.message(), start_error);
  EXPECT_EQ(d->CollectServerBasicInfo().err.message(), start_error);
}

}  // namespace
}  // namespace vardel::bmc
