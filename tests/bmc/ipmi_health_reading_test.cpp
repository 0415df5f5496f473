// The IPMI driver's health readings against the fake ipmitool: the SDR dumped once and read
// from its cache, the fallback without one, DCMI where offered, the SEL read incrementally,
// the firmware revision in the inventory, and a BMC that is slow on every missing sensor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "bmc/ipmi_health.h"
#include "bmc/ipmi_manager.h"
#include "support/fake_ipmitool.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using vardel::testing::FakeIpmitool;

constexpr const char* kSdr =
    "Inlet Temp       | 04h | ok  |  7.1 | 19 degrees C\n"
    "FAN1             | 30h | ok  | 29.1 | 5400 RPM\n"
    "FAN2             | 31h | ns  | 29.2 | No Reading\n"
    "PS1 Status       | C8h | ok  | 10.1 | Presence detected\n";
constexpr const char* kDcmi = "    Instantaneous power reading:                   212 Watts\n";

std::string SelLine(int id, const std::string& time, const std::string& event) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%4x | 01/05/2027 | %s | Power Supply PS1 | %s | Asserted\n", id,
                time.c_str(), event.c_str());
  return buf;
}

std::string SelInfo(int entries, const std::string& last_add) {
  return "SEL Information\nEntries          : " + std::to_string(entries) +
         "\nLast Add Time    : " + last_add + "\nOverflow         : false\n";
}

class IpmiHealthReadingTest : public ::testing::Test {
 protected:
  std::shared_ptr<IPMIManager> Driver(int64_t timeout = 5) {
    return NewIPMIManager(NewIPMIOperator("192.0.2.10", "admin", "pw", timeout, {tool.path()}),
                          "ipmi");
  }
  FakeIpmitool tool;
};

TEST_F(IpmiHealthReadingTest, SdrDumpedOnceThenReadFromItsCache) {
  tool.Answer("sdr_dump", "binary SDR\n");
  tool.Answer("sdr_elist", kSdr);
  tool.Answer("dcmi_power_reading", kDcmi);
  auto driver = Driver();
  auto first = driver->CollectHealth();
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.value.sensors.size(), 2U);  // the missing fan and the discrete one left out
  EXPECT_EQ(first.value.sensors[1].name, "FAN1");
  EXPECT_EQ(first.value.sensors[1].reading, 5400);
  ASSERT_EQ(first.value.power.size(), 1U);
  EXPECT_EQ(first.value.power[0].consumed_watts, 212);
  EXPECT_EQ(first.value.requests, 3U);

  // The event loop's reading is the same one, on the blocking threads.
  std::promise<Result<HealthReport>> looped;
  driver->CollectHealthAsync([&looped](Result<HealthReport> r) { looped.set_value(r); });
  auto second = looped.get_future().get();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.value.sensors, first.value.sensors);
  EXPECT_EQ(second.value.requests, 2U);

  const auto calls = tool.Calls();
  std::vector<std::string> keys;
  for (const auto& c : calls) keys.push_back(c.Key() + (c.SdrCache().empty() ? "" : " -S"));
  EXPECT_EQ(keys, (std::vector<std::string>{"sdr_dump", "sdr_elist -S", "dcmi_power_reading",
                                            "sdr_elist -S", "dcmi_power_reading"}));
  // The cache is a private file, gone with the driver.
  const std::string cache = calls[1].SdrCache();
  ASSERT_FALSE(cache.empty());
  EXPECT_EQ(vardel::testing::ReadFileOrEmpty(cache), "binary SDR\n");
  struct stat dir_st {};
  ASSERT_EQ(::stat(cache.substr(0, cache.rfind('/')).c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700U);
  driver.reset();
  EXPECT_NE(::access(cache.c_str(), F_OK), 0);
}

TEST_F(IpmiHealthReadingTest, WithoutCacheOrDcmiTheReadingStillWorks) {
  tool.Answer("sdr_dump", "binary SDR\n");
  tool.NoSdrCache();
  tool.Answer("sdr_elist", kSdr);
  tool.Answer("dcmi_power_reading", "", 1, "DCMI request failed because: Invalid command (c1)\n");
  auto driver = Driver();
  for (int i = 0; i < 2; ++i) {
    auto r = driver->CollectHealth();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.sensors.size(), 2U);
    EXPECT_TRUE(r.value.power.empty());  // no reading: absent, never 0
  }
  // The cache and DCMI were tried once; after that, the plain listing alone.
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"sdr_dump", "sdr_elist", "sdr_elist",
                                                   "dcmi_power_reading", "sdr_elist"}));
}

// Five seconds per missing sensor on a BMC with a 1 s time-out: the reading fails within
// the time-out, saying which command and why.
TEST_F(IpmiHealthReadingTest, SlowMissingSensorsFailClearlyWithinTheTimeout) {
  tool.Answer("sdr_dump", "", 1, "Unable to dump SDR\n");
  tool.Answer("sdr_elist", kSdr);
  tool.SlowMissingSensors(5);
  auto driver = Driver(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = driver->CollectHealth();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("ipmitool sdr elist"), std::string::npos) << r.err.message();
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(IpmiHealthReadingTest, SelReadIncrementally) {
  auto driver = Driver();
  std::string sel =
      SelLine(1, "10:00:00", "Presence detected") + SelLine(2, "10:00:05", "Failure detected ()");
  tool.Answer("sel_info", SelInfo(2, "01/05/2027 10:00:05"));
  tool.Answer("sel_elist", sel);
  auto first = driver->CollectEventLog({});
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.value.new_entries.size(), 2U);
  EXPECT_EQ(first.value.new_entries[1].severity, HealthLevel::kCritical);
  EXPECT_EQ(first.value.marks.at(kSelLog).last_id, "2");
  EXPECT_EQ(first.value.requests, 2U);

  // Unchanged: "sel info" alone.
  const size_t before = tool.Calls().size();
  auto same = driver->CollectEventLog(first.value.marks);
  ASSERT_FALSE(same.err);
  EXPECT_TRUE(same.value.new_entries.empty());
  EXPECT_EQ(same.value.marks, first.value.marks);
  EXPECT_EQ(tool.Calls().size(), before + 1);
  EXPECT_EQ(same.value.requests, 1U);

  // Grown by record 0x1a.
  sel += SelLine(0x1a, "10:01:00", "Upper Non-critical going high");
  tool.Answer("sel_info", SelInfo(3, "01/05/2027 10:01:00"));
  tool.Answer("sel_elist", sel);
  auto grown = driver->CollectEventLog(same.value.marks);
  ASSERT_FALSE(grown.err);
  ASSERT_EQ(grown.value.new_entries.size(), 1U);
  EXPECT_EQ(grown.value.new_entries[0].id, "26");
  EXPECT_EQ(grown.value.new_entries[0].severity, HealthLevel::kWarning);
  EXPECT_FALSE(grown.value.reset_seen);

  // Cleared: record ids start over, the clear itself logged.
  tool.Answer("sel_info", SelInfo(1, "01/05/2027 10:05:00"));
  tool.Answer("sel_elist", SelLine(1, "10:05:00", "Log area reset/cleared"));
  auto cleared = driver->CollectEventLog(grown.value.marks);
  ASSERT_FALSE(cleared.err);
  ASSERT_EQ(cleared.value.new_entries.size(), 1U);
  EXPECT_TRUE(cleared.value.reset_seen);

  // Emptied: nothing listed, the reset seen.
  tool.Answer("sel_info", SelInfo(0, "Not Available"));
  auto empty = driver->CollectEventLog(cleared.value.marks);
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.new_entries.empty());
  EXPECT_TRUE(empty.value.reset_seen);
  EXPECT_EQ(tool.Keys().back(), "sel_info");

  tool.Answer("sel_info", "", 1, "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  auto failed = driver->CollectEventLog(empty.value.marks);
  ASSERT_TRUE(failed.err);
  EXPECT_NE(failed.err.message().find("ipmitool sel info"), std::string::npos);
}

TEST_F(IpmiHealthReadingTest, FirmwareRevisionInTheInventory) {
  tool.Answer("fru", " Product Manufacturer : Gooxin\n");
  tool.Answer("power_status", "Chassis Power is on\n");
  tool.Answer("mc_info", "Device ID : 32\nFirmware Revision : 2.65\n");
  auto driver = Driver();
  auto [info, err] = driver->CollectServerInfo();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info->Firmware, (std::vector<FirmwareInfo>{{"BMC", "2.65", false}}));
  // A BMC without the command keeps its inventory.
  tool.Answer("mc_info", "", 1, "Invalid command\n");
  auto [bare, bare_err] = driver->CollectServerInfo();
  ASSERT_FALSE(bare_err);
  EXPECT_TRUE(bare->Firmware.empty());
  // The basic reading stays as lean as it was.
  tool.Answer("mc_info", "Firmware Revision : 2.65\n");
  auto [basic, basic_err] = driver->CollectServerBasicInfo();
  ASSERT_FALSE(basic_err);
  EXPECT_TRUE(basic->Firmware.empty());
}

}  // namespace
}  // namespace vardel::bmc
