// The health series as a scrape sees them: values, units and labels of each kind of reading,
// and absent series where the BMC gave nothing (never a 0 in their place).

#include "worker/health_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace vardel::worker {
namespace {

using bmc::HealthLevel;

// "name{labels}" -> value, for every sample line; HELP and TYPE lines are checked to come
// once per family and before its samples.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::set<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts after the 7 characters of "# TYPE " and ends at the next space: "# TYPE
      // vardel_drive_health gauge" gives "vardel_drive_health".
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(name).second) << "family twice: " << name;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold spaces, as in sensor="CPU1 name", so the value is what follows the
    // last space. This relies on samples without a trailing timestamp.
    const size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    // A series without labels has no brace; find then gives npos and substr keeps the whole name,
    // as for vardel_health_sweep_requests.
    const std::string family = series.substr(0, series.find('{'));
    EXPECT_TRUE(typed.contains(family)) << "sample before its TYPE: " << line;
    EXPECT_TRUE(out.emplace(series, line.substr(space + 1)).second) << "series twice: " << line;
  }
  return out;
}

// A reading in chassis "1" with a name derived from its id, so "Fan2" is labelled "Fan2 name".
// Health, state and thresholds are left for the test to set.
bmc::SensorReading Sensor(bmc::SensorKind kind, std::string id, std::optional<double> reading,
                          std::string unit = "") {
  bmc::SensorReading s;
  s.kind = kind;
  s.chassis = "1";
  s.id = std::move(id);
  // Built from s.id because the parameter `id` has been moved from by now.
  s.name = s.id + " name";
  s.reading = reading;
  s.unit = std::move(unit);
  return s;
}

// One server has every kind of reading, some of them deliberately incomplete, and a second has
// none. The output must equal the wanted map in both directions, so a series that should be absent
// fails the test as surely as a wrong value.
TEST(HealthMetricsTest, RendersEachReadingAndLeavesOutWhatIsAbsent) {
  auto r = std::make_shared<bmc::HealthReport>();
  r->system.health = HealthLevel::kOk;
  // Differs from the system's own health on purpose: the two scopes must come out separately, as 0
  // for ok and 2 for critical.
  r->system.rollup = HealthLevel::kCritical;
  // Conditions are counted by severity, which gives 1 critical and 2 warning.
  r->system.conditions = {{"PSU.1", HealthLevel::kCritical, "/psu/1", "failed"},
                          {"Fan.2", HealthLevel::kWarning, "", ""},
                          {"Fan.3", HealthLevel::kWarning, "", ""}};
  // The chassis "odd" has an unknown level and must give no health series, while "1" gives 1 for
  // warning.
  r->chassis = {{"1", {HealthLevel::kWarning, std::nullopt, {}}},
                {"odd", {HealthLevel::kUnknown, std::nullopt, {}}}};
  auto cpu = Sensor(bmc::SensorKind::kTemperature, "CPU1", 71.5, "Cel");
  cpu.upper_critical = 95;
  cpu.physical_context = "CPU";
  cpu.health = HealthLevel::kOk;
  cpu.state = "Enabled";
  // Has neither a reading nor a countable health: its critical level must not show, because the
  // state says the sensor is offline.
  auto null_temp = Sensor(bmc::SensorKind::kTemperature, "Inlet", std::nullopt, "Cel");
  null_temp.health = HealthLevel::kCritical;
  null_temp.state = "StandbyOffline";  // an off host's sensor: no failure
  // Two fans with one name in one chassis would give the same series twice. The later one in the
  // list gets its id added, "Fan1 name (Fan1b)", so Fan1 has to stay before it below.
  auto twin = Sensor(bmc::SensorKind::kFan, "Fan1b", 5300, "RPM");
  twin.name = "Fan1 name";  // the same name as Fan1's
  auto word = Sensor(bmc::SensorKind::kVoltage, "P12V", 12.1, "V");
  word.health = HealthLevel::kUnknown;  // "Fine": no standard word
  // The unit picks the fan family: 5400 RPM goes out as a speed, while Fan2's 45 % becomes the
  // ratio 0.45.
  r->sensors = {cpu,
                null_temp,
                Sensor(bmc::SensorKind::kFan, "Fan1", 5400, "RPM"),
                twin,
                Sensor(bmc::SensorKind::kFan, "Fan2", 45, "%"),
                word,
                Sensor(bmc::SensorKind::kCurrent, "PSU1 Current", 1.5, "A"),
                Sensor(bmc::SensorKind::kPower, "CPU Power", 180, "W")};
  bmc::PowerSupplyHealth psu;
  psu.chassis = "1";
  psu.id = "0";
  // The quotes must come out escaped in the label, as \"A\".
  psu.name = "PSU \"A\"";
  psu.health = HealthLevel::kCritical;
  psu.input_watts = 410;
  psu.capacity_watts = 800;
  // Critical but not fitted: the state "Absent" must keep the supply from being reported as a
  // failure.
  bmc::PowerSupplyHealth absent_psu;
  absent_psu.chassis = "1";
  absent_psu.id = "1";
  absent_psu.health = HealthLevel::kCritical;
  absent_psu.state = "Absent";
  r->power_supplies = {psu, absent_psu};
  // Consumption is known and the limit is not, so the 395 watts stand alone without a limit
  // series.
  r->power = {{"1", 395, std::nullopt}};
  bmc::DriveHealth drive;
  drive.id = "Disk.0";
  drive.health = HealthLevel::kWarning;
  // Percent goes out as a ratio, here 0.12. The drive's empty name and model still appear as empty
  // labels.
  drive.life_left_percent = 12;
  drive.failure_predicted = true;
  r->drives = {drive};
  // Speed is converted from megabits to bytes per second: 25000 * 1000000 / 8 = 3125000000.
  bmc::NicLink up{"NIC.1", "eth0", "aa:bb", "LinkUp", 25000};
  // No link status and no speed, so neither NIC series may appear; a 0 would claim that the link
  // is down.
  bmc::NicLink silent{"NIC.2", "eth1", "", "", std::nullopt};
  r->nics = {up, silent};

  auto a = std::make_shared<ServerHealth>();
  // As the store keeps a reading: its sensors in a table of their own.
  a->sensors = std::make_shared<const SensorTable>(r->sensors);
  // With the report's own list emptied, the sensor series can come only from the table.
  r->sensors.clear();
  a->report = r;
  a->swept = true;
  a->last_sweep = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The order is ok, warning, critical, unknown. The zero for unknown is a real count and is
  // expected in the output.
  a->log_entries = {5, 1, 2, 0};
  // 10:00 at +01:00 is 09:00 UTC, so the last critical timestamp must be 1799053200, an hour less
  // than the same clock time in UTC.
  a->critical.push_back({"sel", "9", "2027-01-04T10:00:00+01:00", HealthLevel::kCritical, "", ""});
  auto fresh = std::make_shared<ServerHealth>();  // listed, never read
  HealthMap health{{"a", a}, {"new", fresh}};
  std::map<std::string, bmc::ServerInfo> inventories;
  inventories["a"].Firmware = {{"BMC", "1.2.3", true}, {"BIOS", "U46 v2.1", false}};
  // Of 2 servers 1 was read and 1 failed, which fits the 0 expected for skipped. The 1500 ms must
  // come out as 1.5 seconds.
  SweepPace pace;
  pace.done = true;
  pace.took = std::chrono::milliseconds(1500);
  pace.servers = 2;
  pace.read = 1;
  pace.failures = {{"timeout", 1}};
  pace.requests = 9;

  std::string text;
  RenderHealthMetrics({&health, &inventories, &pace, std::chrono::seconds(300)}, text);
  const auto got = Samples(text);

  // Values are compared as text, so number formatting counts too: "0.45" would not match
  // "0.450000". The entry for Fan1b uses the R"x(...)x" delimiter because its label holds )" and
  // would end a plain raw string early.
  const std::map<std::string, std::string> want = {
      {R"(vardel_server_health{server="a",scope="system"})", "0"},
      {R"(vardel_server_health{server="a",scope="rollup"})", "2"},
      {R"(vardel_chassis_health{server="a",chassis="1"})", "1"},
      {R"(vardel_server_health_conditions{server="a",severity="warning"})", "2"},
      {R"(vardel_server_health_conditions{server="a",severity="critical"})", "1"},
      {R"(vardel_temperature_celsius{server="a",chassis="1",sensor="CPU1 name",context="CPU"})",
       "71.5"},
      {R"(vardel_temperature_upper_critical_celsius{server="a",chassis="1",sensor="CPU1 name"})",
       "95"},
      {R"(vardel_fan_speed_rpm{server="a",chassis="1",sensor="Fan1 name"})", "5400"},
      {R"x(vardel_fan_speed_rpm{server="a",chassis="1",sensor="Fan1 name (Fan1b)"})x", "5300"},
      {R"(vardel_fan_speed_ratio{server="a",chassis="1",sensor="Fan2 name"})", "0.45"},
      {R"(vardel_voltage_volts{server="a",chassis="1",sensor="P12V name"})", "12.1"},
      {R"(vardel_current_amperes{server="a",chassis="1",sensor="PSU1 Current name"})", "1.5"},
      {R"(vardel_power_sensor_watts{server="a",chassis="1",sensor="CPU Power name"})", "180"},
      {R"(vardel_sensor_health{server="a",chassis="1",sensor="CPU1 name",kind="temperature"})",
       "0"},
      {R"(vardel_power_supply_health{server="a",chassis="1",psu="0",name="PSU \"A\""})", "2"},
      {R"(vardel_power_supply_input_watts{server="a",chassis="1",psu="0",name="PSU \"A\""})",
       "410"},
      {R"(vardel_power_supply_capacity_watts{server="a",chassis="1",psu="0",name="PSU \"A\""})",
       "800"},
      {R"(vardel_chassis_power_consumed_watts{server="a",chassis="1"})", "395"},
      {R"(vardel_drive_health{server="a",drive="Disk.0",name="",model=""})", "1"},
      {R"(vardel_drive_life_left_ratio{server="a",drive="Disk.0",name="",model=""})", "0.12"},
      {R"(vardel_drive_failure_predicted{server="a",drive="Disk.0",name="",model=""})", "1"},
      {R"(vardel_nic_link_up{server="a",nic="NIC.1",name="eth0",mac="aa:bb"})", "1"},
      {R"(vardel_nic_speed_bytes{server="a",nic="NIC.1",name="eth0",mac="aa:bb"})", "3125000000"},
      {R"(vardel_event_log_entries_total{server="a",severity="ok"})", "5"},
      {R"(vardel_event_log_entries_total{server="a",severity="warning"})", "1"},
      {R"(vardel_event_log_entries_total{server="a",severity="critical"})", "2"},
      {R"(vardel_event_log_entries_total{server="a",severity="unknown"})", "0"},
      {R"(vardel_event_log_dropped_total{server="a"})", "0"},
      {R"(vardel_event_log_last_critical_timestamp_seconds{server="a"})", "1799053200"},
      {R"(vardel_server_health_sweep_timestamp_seconds{server="a"})", "1800000000"},
      {R"(vardel_server_health_sweep_success{server="a"})", "1"},
      {R"(vardel_firmware_info{server="a",component="BMC",version="1.2.3",updateable="true"})",
       "1"},
      {R"(vardel_firmware_info{server="a",component="BIOS",version="U46 v2.1",updateable="false"})",
       "1"},
      {R"(vardel_health_sweep_period_seconds)", "300"},
      {R"(vardel_health_sweep_duration_seconds)", "1.5"},
      {R"(vardel_health_sweep_servers{result="read"})", "1"},
      {R"(vardel_health_sweep_servers{result="failed"})", "1"},
      {R"(vardel_health_sweep_servers{result="skipped"})", "0"},
      {R"(vardel_health_sweep_failures{kind="timeout"})", "1"},
      {R"(vardel_health_sweep_requests)", "9"},
  };
  // Missing series are recorded without stopping, so one run shows every difference.
  for (const auto& [series, value] : want) {
    auto it = got.find(series);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << series;
    } else {
      EXPECT_EQ(it->second, value) << series;
    }
  }
  // Everything else is absent: the null reading, the offline sensor's and the unknown word's
  // health, the absent supply, the unset limit and output, the silent link, the never-read
  // server.
  for (const auto& [series, value] : got) {
    // The end time of the sweep is let through by its prefix, since the wanted map sets no value
    // for it.
    if (series.starts_with("vardel_health_sweep_end_timestamp_seconds")) continue;
    EXPECT_TRUE(want.contains(series)) << "unexpected: " << series << " " << value;
  }
}

// Whatever the names hold, the text is valid for promtool (its lint of names and units
// included).
TEST(HealthMetricsTest, ValidForPromtoolWhateverTheNamesHold) {
  // Holds a quote, a backslash and a newline, which need escaping in a label, and two bytes that
  // are not valid UTF-8. The space after \xfe also ends the hex escape; without it the e of "end"
  // would be read as another hex digit.
  const std::string hostile = "a\"b\\c\nd \xff\xfe end";
  auto r = std::make_shared<bmc::HealthReport>();
  r->system.health = HealthLevel::kWarning;
  r->system.conditions = {{"M", HealthLevel::kWarning, hostile, hostile}};
  r->chassis = {{hostile, {HealthLevel::kOk, HealthLevel::kOk, {}}}};
  std::vector<bmc::SensorReading> sensors;
  // One sensor of each kind used above, with the hostile text as id, chassis and context, so that
  // every sensor family meets it. Both upper limits are set to bring in the threshold series.
  for (auto kind : {bmc::SensorKind::kTemperature, bmc::SensorKind::kFan, bmc::SensorKind::kVoltage,
                    bmc::SensorKind::kCurrent, bmc::SensorKind::kPower}) {
    auto s = Sensor(kind, hostile, 1.25, kind == bmc::SensorKind::kFan ? "RPM" : "");
    s.chassis = hostile;
    s.upper_critical = 2;
    s.upper_fatal = 3;
    s.health = HealthLevel::kCritical;
    s.physical_context = hostile;
    sensors.push_back(s);
  }
  bmc::PowerSupplyHealth psu{hostile, hostile, hostile, HealthLevel::kOk, "", 1, 2, 3};
  r->power_supplies = {psu};
  r->power = {{hostile, 10, 20}};
  bmc::DriveHealth d;
  d.id = d.name = d.model = hostile;
  d.health = HealthLevel::kOk;
  d.life_left_percent = 50;
  // Set to false rather than left unset, so the drive has a prediction to report.
  d.failure_predicted = false;
  r->drives = {d};
  r->nics = {{hostile, hostile, hostile, "LinkDown", 1000}};
  auto h = std::make_shared<ServerHealth>();
  h->sensors = std::make_shared<const SensorTable>(sensors);
  h->report = r;
  h->swept = true;
  h->critical.push_back({"sel", "1", "2027-01-04T10:00:00Z", HealthLevel::kCritical, "", ""});
  // The server name is hostile as well and reaches the server label of each of its series. The
  // inventory below has to use the same key to be matched to it.
  HealthMap health{{hostile, h}, {"plain", std::make_shared<ServerHealth>()}};
  std::map<std::string, bmc::ServerInfo> inventories;
  inventories[hostile].Firmware = {{hostile, hostile, true}};
  SweepPace pace;
  pace.done = true;
  pace.failures = {{"timeout", 1}, {"unsupported", 2}};
  std::string text;
  RenderHealthMetrics({&health, &inventories, &pace, std::chrono::seconds(60)}, text);
  // Text without samples would give promtool nothing to judge, so that case ends the test here.
  // Samples also checks for duplicate series and families on the way.
  ASSERT_FALSE(Samples(text).empty());

  vardel::testing::CommandOptions options;
  options.stdin_data = text;
  options.timeout = std::chrono::seconds(60);
  // The metrics go in through standard input, and promtool must be installed at this path: if it
  // can't be started, the test fails rather than being skipped.
  auto run = vardel::testing::RunCommand("/usr/bin/promtool", {"check", "metrics"}, options);
  ASSERT_TRUE(run.start_error.empty()) << run.start_error;
  // The message carries promtool's output and the full text, since its complaints make sense only
  // next to the metrics.
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n" << text;
}

// A server that was never read, no inventories, a default pace and a zero period must together
// give no sample at all, not even for the sweep itself.
TEST(HealthMetricsTest, NothingReadNoSeries) {
  HealthMap health{{"a", std::make_shared<ServerHealth>()}};
  SweepPace never;
  std::string text;
  RenderHealthMetrics({&health, nullptr, &never, std::chrono::milliseconds(0)}, text);
  EXPECT_TRUE(Samples(text).empty()) << text;
}

TEST(HealthMetricsTest, Rfc3339Seconds) {
  // An offset is subtracted to reach UTC: 10:00 at -05:30 is 15:30 UTC, 19800 seconds more than
  // 10:00Z. Fractions are kept, and .25 is exact in a double, so plain equality works. The
  // rejected texts have a 29 February outside a leap year, a space in place of the T, no zone,
  // month 13, a dot without digits, or nothing at all.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-04T10:00:00Z", 1799056800},
      {"2027-01-04T10:00:00+01:00", 1799053200},
      {"2027-01-04T10:00:00-05:30", 1799076600},
      {"2027-01-04T10:00:00.250Z", 1799056800.25},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-01-04 10:00:00", std::nullopt},
      {"2027-01-04T10:00:00", std::nullopt},
      {"2027-13-04T10:00:00Z", std::nullopt},
      {"2027-01-04T10:00:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Rfc3339Seconds(text), want) << text;
  }
}

}  // namespace
}  // namespace vardel::worker
