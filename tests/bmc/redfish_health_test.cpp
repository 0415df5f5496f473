// The Redfish health reading against the simulated BMC (fleet-sim's, in process): what each
// thermal/power schema and each quirk of real controllers gives, what stays absent, how many
// requests it takes, and the system's status the power reading carries at no request of
// its own.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "redfish_test_util.h"
#include "sim_bmc_farm.h"
#include "support/fake_http_server.h"

namespace vardel::bmc {
namespace {

using fleetsim::HealthSchema;
using fleetsim::SimBmc;
using fleetsim::SimHealthOptions;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "He4lth-pw-34";

struct Served {
  std::shared_ptr<SimBmc> bmc;
  std::shared_ptr<RedfishManager> driver;
};

Result<HealthReport> ReadHealth(RedfishManager& driver) {
  auto promise = std::make_shared<std::promise<Result<HealthReport>>>();
  auto done = promise->get_future();
  driver.CollectHealthAsync(
      [promise](Result<HealthReport> r) { promise->set_value(std::move(r)); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return {{}, Error("the health reading did not end")};
  }
  return done.get();
}

const SensorReading* FindSensor(const HealthReport& r, SensorKind kind, const std::string& name) {
  for (const auto& s : r.sensors) {
    if (s.kind == kind && s.name == name) return &s;
  }
  return nullptr;
}

size_t CountKind(const HealthReport& r, SensorKind kind) {
  size_t n = 0;
  for (const auto& s : r.sensors) n += s.kind == kind ? 1 : 0;
  return n;
}

class RedfishHealthTest : public SimBmcFarmTest {
 protected:
  // `expand`: $expand advertised and served; `expand_wrong`: advertised, not served.
  static Served Serve(SimHealthOptions health, bool expand = false, bool expand_wrong = false) {
    fleetsim::BmcInventory inventory;
    inventory.serial = "SN-34";
    inventory.health = health;
    fleetsim::BmcQuirks quirks;
    quirks.layout.expand = expand;
    quirks.layout.expand_wrong = expand_wrong;
    Served s;
    s.bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    s.bmc->KeepRequestLog(SimBmc::kMaxRequestRecords);
    auto [url, err] = farm_->Serve(s.bmc);
    EXPECT_FALSE(err) << err.message();
    s.driver = NewRedfishManager(NewRedfishClient(url, kUser, kPassword, 5), "default");
    return s;
  }
};

SimHealthOptions Schema(HealthSchema schema) {
  SimHealthOptions o;
  o.schema = schema;
  return o;
}

SimHealthOptions Quirky(HealthSchema schema) {
  SimHealthOptions o = Schema(schema);
  o.duplicate_ids = o.null_readings = o.odd_health = o.offline_critical = true;
  return o;
}

// Each schema and quirk read to one record per sensor: the values both schemas carry, the
// thresholds the BMC sets, and nothing (never 0) where the BMC gives null.
TEST_F(RedfishHealthTest, SchemasAndQuirks) {
  struct Case {
    const char* name;
    SimHealthOptions health;
    bool expand;
    bool host_on;
    size_t power_sensors;  // Sensors' "Total Power" (the current schema only)
    bool quirks;           // null readings, "Degraded", duplicate ids
  };
  const Case cases[] = {
      {"deprecated only", Schema(HealthSchema::kDeprecated), false, true, 0, false},
      {"current only", Schema(HealthSchema::kCurrent), false, true, 1, false},
      {"both, merged", Schema(HealthSchema::kBoth), false, true, 1, false},
      {"both, expanded", Schema(HealthSchema::kBoth), true, true, 1, false},
      {"current, expanded", Schema(HealthSchema::kCurrent), true, true, 1, false},
      {"deprecated with quirks", Quirky(HealthSchema::kDeprecated), false, true, 0, true},
      {"both with quirks", Quirky(HealthSchema::kBoth), true, true, 1, true},
      {"current with quirks", Quirky(HealthSchema::kCurrent), false, true, 1, true},
      {"both, host off", Quirky(HealthSchema::kBoth), false, false, 1, true},
      {"deprecated, host off", Quirky(HealthSchema::kDeprecated), false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(c.health, c.expand);
    ASSERT_FALSE(s.bmc->health().Apply(Json{{"celsius", 61.5}}));
    if (!c.host_on) s.bmc->SetPowerState("Off");
    auto [r, err] = ReadHealth(*s.driver);
    ASSERT_FALSE(err) << err.message();

    // One record per sensor, whichever schemas carry it and however often.
    EXPECT_EQ(CountKind(r, SensorKind::kTemperature), 3U);
    EXPECT_EQ(CountKind(r, SensorKind::kFan), 2U);
    EXPECT_EQ(CountKind(r, SensorKind::kVoltage), 2U);
    EXPECT_EQ(CountKind(r, SensorKind::kPower), c.power_sensors);
    EXPECT_EQ(r.sensors.size(), 7U + c.power_sensors);
    EXPECT_EQ(r.dropped, 0U);
    ASSERT_EQ(r.chassis.size(), 1U);
    EXPECT_EQ(r.chassis[0].id, "1");
    EXPECT_EQ(r.chassis[0].status.health, HealthLevel::kOk);
    EXPECT_EQ(r.system.health, HealthLevel::kOk);
    EXPECT_EQ(r.system.rollup, HealthLevel::kOk);

    const SensorReading* cpu1 = FindSensor(r, SensorKind::kTemperature, "CPU1 Temp");
    const SensorReading* inlet = FindSensor(r, SensorKind::kTemperature, "Inlet Temp");
    ASSERT_NE(cpu1, nullptr);
    ASSERT_NE(inlet, nullptr);
    EXPECT_EQ(cpu1->chassis, "1");
    EXPECT_EQ(cpu1->upper_critical, 90);
    EXPECT_EQ(cpu1->upper_fatal, 100);
    EXPECT_EQ(cpu1->lower_critical, 5);
    EXPECT_EQ(cpu1->physical_context, "CPU");
    EXPECT_EQ(cpu1->unit, "Cel");
    if (c.host_on) {
      EXPECT_EQ(cpu1->reading, 61.5);
      EXPECT_EQ(cpu1->health, HealthLevel::kOk);
      EXPECT_EQ(cpu1->state, "Enabled");
    } else {
      // A powered-off host's standby sensors: no reading, and no failure for their
      // "Critical"; the state says why.
      EXPECT_EQ(cpu1->reading, std::nullopt);
      EXPECT_EQ(cpu1->health, std::nullopt);
      EXPECT_EQ(cpu1->state, "StandbyOffline");
    }
    if (c.quirks) {
      EXPECT_EQ(inlet->reading, std::nullopt);
    } else {
      ASSERT_TRUE(inlet->reading.has_value());
      EXPECT_GE(*inlet->reading, 23);
      EXPECT_LE(*inlet->reading, 24);
    }

    const SensorReading* fan1 = FindSensor(r, SensorKind::kFan, "Fan1");
    const SensorReading* fan2 = FindSensor(r, SensorKind::kFan, "Fan2");
    ASSERT_NE(fan1, nullptr);
    ASSERT_NE(fan2, nullptr);
    EXPECT_EQ(fan1->reading, 8520);
    EXPECT_EQ(fan1->unit, "RPM");
    EXPECT_EQ(fan1->health, HealthLevel::kOk);
    // A word outside the standard's is unknown, never critical.
    EXPECT_EQ(fan2->health, c.quirks ? HealthLevel::kUnknown : HealthLevel::kOk);
    const SensorReading* volts = FindSensor(r, SensorKind::kVoltage, "12V");
    ASSERT_NE(volts, nullptr);
    EXPECT_EQ(volts->reading, 12.1);
    EXPECT_EQ(volts->unit, "V");

    ASSERT_EQ(r.power_supplies.size(), 2U);
    const PowerSupplyHealth& psu1 = r.power_supplies[0];
    const PowerSupplyHealth& psu2 = r.power_supplies[1];
    EXPECT_EQ(psu1.name, "PSU1");
    EXPECT_EQ(psu2.name, "PSU2");
    EXPECT_EQ(psu2.health, HealthLevel::kOk);
    EXPECT_EQ(psu2.input_watts, 212);
    EXPECT_EQ(psu2.output_watts, 197);
    EXPECT_EQ(psu2.capacity_watts, 1100);
    EXPECT_EQ(psu1.output_watts, c.quirks ? std::nullopt : std::optional<double>(196));

    ASSERT_EQ(r.power.size(), 1U);
    EXPECT_EQ(r.power[0].chassis, "1");
    EXPECT_EQ(r.power[0].consumed_watts, 403);
    EXPECT_EQ(r.power[0].limit_watts, c.quirks ? std::nullopt : std::optional<double>(800));

    ASSERT_EQ(r.drives.size(), 2U);
    EXPECT_EQ(r.drives[0].id, "Disk.0");
    EXPECT_EQ(r.drives[0].model, "SIM-NVME-1920");
    EXPECT_EQ(r.drives[0].serial_number, "SIMDISK0");
    EXPECT_EQ(r.drives[0].capacity_bytes, int64_t{1920383410176});
    EXPECT_EQ(r.drives[0].health, HealthLevel::kOk);
    EXPECT_EQ(r.drives[0].life_left_percent, 97);
    EXPECT_EQ(r.drives[0].failure_predicted, false);
    EXPECT_EQ(r.drives[1].life_left_percent, c.quirks ? std::nullopt : std::optional<double>(88));

    ASSERT_EQ(r.nics.size(), 2U);
    EXPECT_EQ(r.nics[0].id, "NIC.1");
    EXPECT_EQ(r.nics[0].mac_address, "52:54:00:00:00:01");
    EXPECT_EQ(r.nics[0].link_status, "LinkUp");
    EXPECT_EQ(r.nics[0].speed_mbps, 25000);
  }
}

// Failures asked through the simulator show where the metrics and rules look: the failed
// fan and supply critical, the temperature over the BMC's own threshold, the drive that
// predicts its failure, the link down; and the system's rollup with its conditions, read
// by the power reading with no request of its own.
TEST_F(RedfishHealthTest, FailuresOnRequestAndTheRollupOfThePowerReading) {
  for (HealthSchema schema :
       {HealthSchema::kDeprecated, HealthSchema::kCurrent, HealthSchema::kBoth}) {
    SCOPED_TRACE(fleetsim::HealthSchemaName(schema));
    Served s = Serve(Schema(schema));
    ASSERT_FALSE(s.bmc->health().Apply(Json{{"celsius", 95},
                                            {"fan_failed", true},
                                            {"psu_failed", true},
                                            {"drive_failing", true},
                                            {"link_down", true}}));
    auto [r, err] = ReadHealth(*s.driver);
    ASSERT_FALSE(err) << err.message();
    const SensorReading* cpu1 = FindSensor(r, SensorKind::kTemperature, "CPU1 Temp");
    ASSERT_NE(cpu1, nullptr);
    EXPECT_EQ(cpu1->reading, 95);
    EXPECT_EQ(cpu1->health, HealthLevel::kCritical);
    const SensorReading* fan1 = FindSensor(r, SensorKind::kFan, "Fan1");
    ASSERT_NE(fan1, nullptr);
    EXPECT_EQ(fan1->health, HealthLevel::kCritical);
    EXPECT_EQ(fan1->reading, 0);
    ASSERT_EQ(r.power_supplies.size(), 2U);
    EXPECT_EQ(r.power_supplies[1].health, HealthLevel::kCritical);
    EXPECT_EQ(r.power_supplies[1].input_watts, 0);
    ASSERT_EQ(r.drives.size(), 2U);
    EXPECT_EQ(r.drives[0].health, HealthLevel::kWarning);
    EXPECT_EQ(r.drives[0].failure_predicted, true);
    EXPECT_EQ(r.drives[0].life_left_percent, 3);
    ASSERT_EQ(r.nics.size(), 2U);
    EXPECT_EQ(r.nics[0].link_status, "LinkDown");
    EXPECT_EQ(r.nics[0].speed_mbps, std::nullopt);
    EXPECT_EQ(r.system.rollup, HealthLevel::kCritical);

    EXPECT_EQ(s.driver->LastSystemHealth(), std::nullopt);
    auto [state, power_err] = s.driver->CollectPowerState();
    ASSERT_FALSE(power_err) << power_err.message();
    EXPECT_EQ(state, "On");
    auto seen = s.driver->LastSystemHealth();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->health, HealthLevel::kOk);
    EXPECT_EQ(seen->rollup, HealthLevel::kCritical);
    ASSERT_EQ(seen->conditions.size(), 2U);
    EXPECT_EQ(seen->conditions[0].message_id, "Fan.1.0.FanFailed");
    EXPECT_EQ(seen->conditions[0].severity, HealthLevel::kCritical);
    EXPECT_EQ(seen->conditions[0].origin, "/redfish/v1/Chassis/1/ThermalSubsystem/Fans/Fan1");
    EXPECT_EQ(seen->conditions[1].message, "Power supply PSU2 failed.");

    // Mended: the next power reading says so.
    ASSERT_FALSE(s.bmc->health().Apply(Json{{"fan_failed", false}, {"psu_failed", false}}));
    ASSERT_FALSE(s.driver->CollectPowerState().err);
    seen = s.driver->LastSystemHealth();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->rollup, HealthLevel::kCritical);  // the CPU still over its threshold
    EXPECT_TRUE(seen->conditions.empty());
  }
}

// A power reading sends the one request it always sent; a health reading sends what it
// counts, and with $expand at most 1 + 2 per chassis.
TEST_F(RedfishHealthTest, RequestCounts) {
  struct Case {
    const char* name;
    HealthSchema schema;
    bool expand;
    uint32_t want;  // the health reading's requests
    bool expand_wrong = false;
  };
  const Case cases[] = {
      {"deprecated, expanded", HealthSchema::kDeprecated, true, 2},
      {"current, expanded", HealthSchema::kCurrent, true, 2},
      {"both, expanded", HealthSchema::kBoth, true, 2},
      // system, chassis, Storage, Storage/1, 2 drives, EthernetInterfaces, 2 NICs (9),
      // Thermal, Power
      {"deprecated, plain", HealthSchema::kDeprecated, false, 9 + 2},
      // the 9, Sensors and its 6 members, ThermalSubsystem, Fans and 2 fans, ThermalMetrics,
      // PowerSubsystem, PowerSupplies, 2 supplies and their 2 metrics, EnvironmentMetrics
      {"current, plain", HealthSchema::kCurrent, false, 9 + 7 + 5 + 6 + 1},
      {"both, plain", HealthSchema::kBoth, false, 9 + 2 + 7 + 5 + 6 + 1},
      // Advertised and answered as if not asked: each resource once all the same.
      {"both, $expand not served", HealthSchema::kBoth, false, 9 + 2 + 7 + 5 + 6 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(Schema(c.schema), c.expand, c.expand_wrong);
    const size_t before = s.bmc->RequestLog().size();
    ASSERT_FALSE(s.driver->CollectPowerState().err);
    auto log = s.bmc->RequestLog();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().method + " " + log.back().path, "GET /redfish/v1/Systems/1");
    EXPECT_TRUE(s.driver->LastSystemHealth().has_value());

    auto [r, err] = ReadHealth(*s.driver);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.bmc->RequestLog().size(), before + 1 + r.requests);
    EXPECT_EQ(r.requests, c.want);
    if (c.expand) EXPECT_LE(r.requests, 1 + 2 * r.chassis.size());
  }
}

// Past the bounds: a chassis of 10,000 sensors gives 256 records and counts the rest as
// dropped, without reading them; a name of 1 MiB is cut.
TEST_F(RedfishHealthTest, BoundsOfAnOversizedChassis) {
  SimHealthOptions many = Schema(HealthSchema::kCurrent);
  many.extra_sensors = 10000;
  Served s = Serve(many);
  auto [r, err] = ReadHealth(*s.driver);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.sensors.size(), kMaxHealthSensors);
  // 10,006 sensors listed, then 2 fans, 2 supplies, 2 drives and 2 NICs past the bound.
  EXPECT_EQ(r.dropped, 10006 - kMaxHealthSensors + 8);
  EXPECT_LT(r.requests, kMaxHealthSensors + 16);

  SimHealthOptions long_name = Schema(HealthSchema::kBoth);
  long_name.long_name_bytes = size_t{1} << 20;
  Served l = Serve(long_name);
  auto [lr, lerr] = ReadHealth(*l.driver);
  ASSERT_FALSE(lerr) << lerr.message();
  EXPECT_EQ(CountKind(lr, SensorKind::kTemperature), 3U);
  size_t longest = 0;
  for (const auto& t : lr.sensors) longest = std::max(longest, t.name.size());
  EXPECT_EQ(longest, 256U);
}

// Scripted answers the simulator does not give: every member null or mistyped, a link to
// another host, a link given that fails.
TEST(RedfishHealthAnswersTest, NullsForeignLinksAndFailedLinks) {
  using testing::FakeHttpServer;
  using testing::ScriptedAnswer;
  const std::string chassis =
      R"({"Id":"1","Status":null,"Sensors":null,"Thermal":{"@odata.id":"/redfish/v1/Chassis/1/Thermal"},)"
      R"("Power":{"@odata.id":"/redfish/v1/Chassis/1/Power"}})";
  const std::string thermal =
      R"({"Temperatures":[{"MemberId":null,"Name":"T","ReadingCelsius":null,"Status":null,)"
      R"("UpperThresholdCritical":null,"LowerThresholdCritical":"5"},null,7],"Fans":null})";
  const std::string power =
      R"({"PowerSupplies":[{"Name":"P","Status":{"Health":null,"State":null},"PowerInputWatts":null,)"
      R"("PowerCapacityWatts":true}],"PowerControl":[{"PowerConsumedWatts":null,"PowerLimit":null}],)"
      R"("Voltages":{}})";
  struct Case {
    const char* name;
    std::string chassis_link;  // the system's Links.Chassis member
    std::string thermal_status;
    std::string want_error;  // "" for a reading
  };
  const Case cases[] = {
      {"null everywhere", "/redfish/v1/Chassis/1", "200", ""},
      // A system that links no chassis: those of the service's Chassis collection.
      {"no chassis linked", "", "200", ""},
      {"a chassis on another host", "https://198.51.100.7/redfish/v1/Chassis/1", "200",
       "another host"},
      {"a linked resource that fails", "/redfish/v1/Chassis/1", "404",
       "/redfish/v1/Chassis/1/Thermal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(testing::FakeHttpServerOptions{.tls = true});
    server.SetDefault(
        "GET", "/redfish/v1/Systems/1",
        ScriptedAnswer::Json(
            200, R"({"Id":"1","PowerState":"On","Status":null,)"
                 R"("Storage":null,"EthernetInterfaces":{},)"
                 R"("Links":{"Chassis":[)" +
                     (c.chassis_link.empty() ? std::string()
                                             : R"({"@odata.id":")" + c.chassis_link + R"("})") +
                     "]}}"));
    server.SetDefault(
        "GET", "/redfish/v1",
        ScriptedAnswer::Json(200, R"({"Chassis":{"@odata.id":"/redfish/v1/Chassis"}})"));
    server.SetDefault(
        "GET", "/redfish/v1/Chassis",
        ScriptedAnswer::Json(200, R"({"Members":[{"@odata.id":"/redfish/v1/Chassis/1"}]})"));
    server.SetDefault("GET", "/redfish/v1/Chassis/1", ScriptedAnswer::Json(200, chassis));
    server.SetDefault("GET", "/redfish/v1/Chassis/1/Thermal",
                      ScriptedAnswer::Json(std::stoi(c.thermal_status), thermal));
    server.SetDefault("GET", "/redfish/v1/Chassis/1/Power", ScriptedAnswer::Json(200, power));
    std::shared_ptr<RedfishManager> driver = redfish_test::MakeDriver(server.url());
    auto [r, err] = ReadHealth(*driver);
    if (!c.want_error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.want_error), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.system, StatusHealth{});
    ASSERT_EQ(r.chassis.size(), 1U);
    ASSERT_EQ(r.sensors.size(), 1U);
    const SensorReading& t = r.sensors[0];
    EXPECT_EQ(t.name, "T");
    EXPECT_EQ(t.id, "T");
    EXPECT_EQ(t.reading, std::nullopt);
    EXPECT_EQ(t.upper_critical, std::nullopt);
    EXPECT_EQ(t.lower_critical, std::nullopt);
    EXPECT_EQ(t.health, std::nullopt);
    ASSERT_EQ(r.power_supplies.size(), 1U);
    EXPECT_EQ(r.power_supplies[0].health, std::nullopt);
    EXPECT_EQ(r.power_supplies[0].input_watts, std::nullopt);
    EXPECT_EQ(r.power_supplies[0].capacity_watts, std::nullopt);
    EXPECT_TRUE(r.power.empty());
    EXPECT_TRUE(r.drives.empty());
    EXPECT_TRUE(r.nics.empty());
    // System, chassis, Thermal, Power; and the root and the collection for the chassis.
    EXPECT_EQ(r.requests, c.chassis_link.empty() ? 6U : 4U);
  }
}

// A Sensors collection in pages is read to its last page; one whose pages link back ends
// the reading with an error instead of a loop.
TEST(RedfishHealthAnswersTest, PagedSensors) {
  using testing::FakeHttpServer;
  using testing::ScriptedAnswer;
  const std::string base = "/redfish/v1/Chassis/1/Sensors";
  for (bool loops : {false, true}) {
    SCOPED_TRACE(loops ? "pages that loop" : "two pages");
    FakeHttpServer server(testing::FakeHttpServerOptions{.tls = true});
    server.SetDefault("GET", "/redfish/v1/Systems/1",
                      ScriptedAnswer::Json(
                          200, R"({"Links":{"Chassis":[{"@odata.id":"/redfish/v1/Chassis/1"}]}})"));
    server.SetDefault(
        "GET", "/redfish/v1/Chassis/1",
        ScriptedAnswer::Json(200, R"({"Id":"1","Sensors":{"@odata.id":")" + base + R"("}})"));
    server.SetDefault(
        "GET", base,
        ScriptedAnswer::Json(200, R"({"@odata.id":")" + base + R"(","Members":[{"@odata.id":")" +
                                      base + R"(/A"}],"Members@odata.nextLink":")" + base +
                                      R"(/page2"})"));
    server.SetDefault(
        "GET", base + "/page2",
        ScriptedAnswer::Json(200, R"({"Members":[{"@odata.id":")" + base + R"(/B"}])" +
                                      (loops ? R"(,"Members@odata.nextLink":")" + base + R"("})"
                                             : std::string("}"))));
    for (const char* id : {"A", "B"}) {
      server.SetDefault(
          "GET", base + "/" + id,
          ScriptedAnswer::Json(200, std::string(R"({"Id":")") + id +
                                        R"(","ReadingType":"Temperature","Reading":40})"));
    }
    std::shared_ptr<RedfishManager> driver = redfish_test::MakeDriver(server.url());
    auto [r, err] = ReadHealth(*driver);
    if (loops) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("pages without end"), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(r.sensors.size(), 2U);
    EXPECT_EQ(r.sensors[0].id, "A");
    EXPECT_EQ(r.sensors[1].id, "B");
    EXPECT_EQ(r.sensors[1].reading, 40);
  }
}

}  // namespace
}  // namespace vardel::bmc
