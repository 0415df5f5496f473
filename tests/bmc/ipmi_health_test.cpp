// ipmitool's health output as real controllers print it (HPE iLO, Dell iDRAC, Supermicro,
// OpenBMC shapes), read by the pure parsers of the IPMI driver.

#include "bmc/ipmi_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vardel::bmc {
namespace {

TEST(IpmiHealthTest, SdrElistShapes) {
  struct Case {
    std::string name;
    std::string line;
    // When false the parser must return no sensor for the line, and the fields below are
    // placeholders that the loop does not compare.
    bool kept;
    SensorKind kind;
    std::optional<double> reading;
    std::string unit;
    // From the status column: ok gives kOk, nc kWarning, cr and nr kCritical, and another word
    // such as xx kUnknown. State text can worsen it: the failed supply says ok, yet Failure
    // detected makes it kCritical.
    std::optional<HealthLevel> health;
    std::string context;
  };
  using K = SensorKind;
  using H = HealthLevel;
  // The unit in the last column picks the kind. Percent is kept for Fan Block 1 but not for CPU
  // Usage, and nan is rejected although strtod would accept it as a number.
  const std::vector<Case> cases = {
      {"temperature", "Inlet Temp       | 04h | ok  |  7.1 | 19 degrees C", true, K::kTemperature,
       19, "Cel", H::kOk, "SystemBoard"},
      {"cpu temperature", "Temp             | 0Eh | ok  |  3.1 | 41 degrees C", true,
       K::kTemperature, 41, "Cel", H::kOk, "CPU"},
      {"fan in RPM", "FAN1             | 41h | ok  | 29.1 | 5400 RPM", true, K::kFan, 5400, "RPM",
       H::kOk, "Fan"},
      {"fan in percent, with a state",
       "Fan Block 1      | 09h | ok  |  7.1 | 21.56 percent, "
       "Transition to Running",
       true, K::kFan, 21.56, "%", H::kOk, "SystemBoard"},
      {"voltage", "12V              | 30h | ok  |  7.17 | 12.10 Volts", true, K::kVoltage, 12.1,
       "V", H::kOk, "SystemBoard"},
      {"current", "Current 1        | 6Ah | ok  | 10.1 | 0.40 Amps", true, K::kCurrent, 0.4, "A",
       H::kOk, "PowerSupply"},
      {"power", "Pwr Consumption  | 77h | ok  |  7.1 | 196 Watts", true, K::kPower, 196, "W",
       H::kOk, "SystemBoard"},
      {"supply that failed",
       "Power Supply 1   | 06h | ok  | 10.1 | 0 Watts, Presence detected, "
       "Failure detected",
       true, K::kPower, 0, "W", H::kCritical, "PowerSupply"},
      {"non-critical", "CPU1 Temp        | 01h | nc  |  3.1 | 88 degrees C", true, K::kTemperature,
       88, "Cel", H::kWarning, "CPU"},
      {"critical", "System Temp      | 0Bh | cr  |  7.1 | 95 degrees C", true, K::kTemperature, 95,
       "Cel", H::kCritical, "SystemBoard"},
      {"non-recoverable", "Vcpu             | 35h | nr  |  3.1 | 0.20 Volts", true, K::kVoltage,
       0.2, "V", H::kCritical, "CPU"},
      {"odd status word", "Fan2             | 42h | xx  | 29.2 | 1200 RPM", true, K::kFan, 1200,
       "RPM", H::kUnknown, "Fan"},
      {"no reading", "Fan3             | 43h | ns  | 29.3 | No Reading", false, {}, {}, "", {}, ""},
      {"disabled", "CPU2 Temp        | 02h | ns  |  3.2 | Disabled", false, {}, {}, "", {}, ""},
      {"discrete",
       "PS Redundancy    | 74h | ok  |  7.1 | Fully Redundant",
       false,
       {},
       {},
       "",
       {},
       ""},
      {"percent, not a fan",
       "CPU Usage        | 90h | ok  |  7.1 | 35 percent",
       false,
       {},
       {},
       "",
       {},
       ""},
      {"empty reading", "UID Light        | 03h | ok  | 23.1 |", false, {}, {}, "", {}, ""},
      {"too few columns", "garbage | 1", false, {}, {}, "", {}, ""},
      {"not a number", "Temp | 01h | ok | 3.1 | nan degrees C", false, {}, {}, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SdrReadings got = ParseSdrElist(c.line + "\n");
    // Fatal on a mismatch, because sensors[0] below would read past the end of an empty vector.
    ASSERT_EQ(got.sensors.size(), c.kept ? 1U : 0U);
    if (!c.kept) continue;
    const SensorReading& s = got.sensors[0];
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.reading, c.reading);
    EXPECT_EQ(s.unit, c.unit);
    EXPECT_EQ(s.health, c.health);
    EXPECT_EQ(s.physical_context, c.context);
    EXPECT_EQ(s.chassis, "");
    EXPECT_FALSE(s.upper_critical);  // elist gives no thresholds: absent, never 0
  }
}

// A controller with too many sensors must not grow the result without limit. The first
// kMaxHealthSensors are kept in input order and the rest are just counted.
TEST(IpmiHealthTest, SdrElistBounded) {
  std::string many;
  for (size_t i = 0; i < kMaxHealthSensors + 10; ++i) {
    many += "Temp " + std::to_string(i) + " | 01h | ok | 3.1 | 40 degrees C\r\n";
  }
  SdrReadings got = ParseSdrElist(many);
  EXPECT_EQ(got.sensors.size(), kMaxHealthSensors);
  EXPECT_EQ(got.dropped, 10U);
  EXPECT_EQ(got.sensors[0].name, "Temp 0");
  // 1 << 20 is 1048576 separators on one line without a newline; the columns are all empty, so no
  // sensor comes out.
  EXPECT_EQ(ParseSdrElist(std::string(1 << 20, '|')).sensors.size(), 0U);
}

// The result is optional so that a controller without DCMI power, or with an unreadable value, is
// not mistaken for one that draws 0 Watts.
TEST(IpmiHealthTest, DcmiPowerReading) {
  const std::string supported =
      "\n"
      "    Instantaneous power reading:                   180 Watts\n"
      "    Minimum during sampling period:                 56 Watts\n"
      "    Maximum during sampling period:                420 Watts\n"
      "    Average power reading over sample period:      175 Watts\n"
      "    IPMI timestamp:                           Tue Jan  5 01:00:00 2027\n"
      "    Sampling period:                          00000005 Seconds.\n"
      "    Power reading state is:                   activated\n";
  // Four lines carry Watts; the instantaneous 180 must be chosen, not the minimum 56, the maximum
  // 420 or the average 175.
  EXPECT_EQ(ParseDcmiPowerReading(supported), 180.0);
  EXPECT_EQ(ParseDcmiPowerReading("DCMI request failed because: Invalid command (c1)\n"),
            std::nullopt);
  EXPECT_EQ(ParseDcmiPowerReading("    Instantaneous power reading: unknown\n"), std::nullopt);
  EXPECT_EQ(ParseDcmiPowerReading(""), std::nullopt);
}

TEST(IpmiHealthTest, SelInfoAndMcInfo) {
  const std::string info =
      "SEL Information\n"
      "Version          : 1.5 (v1.5, v2 compliant)\n"
      "Entries          : 57\n"
      "Free Space       : 14448 bytes\n"
      "Percent Used     : 9%\n"
      "Last Add Time    : 03/14/2023 10:22:31\n"
      "Last Del Time    : Not Available\n"
      "Overflow         : false\n"
      "Supported Cmds   : 'Reserve' 'Get Alloc Info'\n";
  SelInfo got = ParseSelInfo(info);
  EXPECT_EQ(got.entries, 57U);
  // The month comes first in the tool's date, so 03/14/2023 is reordered to 2023-03-14 and joined
  // to the time with a T.
  EXPECT_EQ(got.last_add, "2023-03-14T10:22:31");
  EXPECT_FALSE(got.overflow);
  SelInfo empty = ParseSelInfo(
      "Entries          : 0\nLast Add Time    : Not Available\n"
      "Overflow         : true\n");
  EXPECT_EQ(empty.entries, 0U);
  // Not Available is no date and becomes the empty string, while the entry count beside it is a
  // real 0.
  EXPECT_EQ(empty.last_add, "");
  EXPECT_TRUE(empty.overflow);
  // nullopt keeps a count that cannot be parsed apart from an empty log with 0 entries.
  EXPECT_EQ(ParseSelInfo("Entries : lots\n").entries, std::nullopt);

  const std::string mc =
      "Device ID                 : 32\n"
      "Device Revision           : 1\n"
      "Firmware Revision         : 2.65\n"
      "IPMI Version              : 2.0\n"
      "Manufacturer ID           : 674\n"
      "Aux Firmware Rev Info     : \n"
      "    0x00\n";
  // Device Revision, IPMI Version and Aux Firmware Rev Info resemble the wanted label; the value
  // must come from Firmware Revision itself.
  EXPECT_EQ(ParseMcFirmwareRevision(mc), "2.65");
  EXPECT_EQ(ParseMcFirmwareRevision("Device ID : 1\n"), "");
}

// Ten records go in and eight entries come out: the line whose columns are no record and the one
// with id zz, which is not hexadecimal, are skipped without disturbing the others.
TEST(IpmiHealthTest, SelElistShapes) {
  const std::string out =
      "   1 | 03/14/2023 | 10:22:31 | Power Supply PS1 Status | Failure detected () | Asserted\n"
      "   2 | 03/14/2023 | 10:25:00 | Power Supply PS1 Status | Failure detected () | "
      "Deasserted\n"
      "   a | 03/15/2023 | 08:00:01 | Temperature CPU1 Temp | Upper Non-critical going high | "
      "Asserted\n"
      "  1f | 03/15/2023 | 08:01:00 | Temperature CPU1 Temp | Upper Critical going high | "
      "Asserted\n"
      "  20 | 03/16/2023 | 00:00:00 | Memory #0x53 | Correctable ECC | Asserted\n"
      "  21 | 03/16/2023 | 00:00:01 | Memory DIMM A1 | Uncorrectable ECC | Asserted\n"
      "  22 | Pre-Init  |0000000009| System Event #0x83 | Timestamp Clock Sync | Asserted\n"
      "  23 | 03/16/2023 | 00:00:02 | Event Logging Disabled SEL | Log area reset/cleared | "
      "Asserted\n"
      "not a record | x | y | z | w\n"
      "  zz | 03/16/2023 | 00:00:02 | Bad id | Anything | Asserted\n";
  std::vector<LogEntry> got = ParseSelElist(out);
  struct Want {
    // Decimal text of the hexadecimal id in the first column: a becomes 10, 1f becomes 31 and 20
    // becomes 32.
    const char* id;
    const char* created;
    // Judged from the event text and its direction. Failure detected is critical when asserted but
    // kOk when deasserted. Upper Non-critical must not match as critical, nor Uncorrectable ECC as
    // the milder Correctable ECC. A log reset carries no severity and gives kUnknown.
    HealthLevel severity;
  };
  const std::vector<Want> want = {
      {"1", "2023-03-14T10:22:31", HealthLevel::kCritical},
      {"2", "2023-03-14T10:25:00", HealthLevel::kOk},
      {"10", "2023-03-15T08:00:01", HealthLevel::kWarning},
      {"31", "2023-03-15T08:01:00", HealthLevel::kCritical},
      {"32", "2023-03-16T00:00:00", HealthLevel::kWarning},
      {"33", "2023-03-16T00:00:01", HealthLevel::kCritical},
      {"34", "", HealthLevel::kUnknown},
      {"35", "2023-03-16T00:00:02", HealthLevel::kUnknown},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].created, want[i].created);
    EXPECT_EQ(got[i].severity, want[i].severity);
    EXPECT_EQ(got[i].log, kSelLog);
  }
  EXPECT_EQ(got[0].message, "Power Supply PS1 Status: Failure detected () (Asserted)");
}

}  // namespace
}  // namespace vardel::bmc
