/*
 * Builds the JSON bodies of the chassis and system health resources from a fixed set of parts, the
 * options given at construction and a small changeable fault state. Resource takes the lock,
 * strips the chassis or system prefix from the path and hands the rest to ChassisPart or
 * SystemPart, which build the body afresh on each call. Apply changes the fault state that later
 * bodies read, while AddToSystem and AddToChassis write the matching links and rolled-up status
 * into bodies the caller owns. The link expansion at the end works on a finished body and reaches
 * other resources only through the resolver it is given.
 */
#include "bmc_sim_health.h"

#include <algorithm>
#include <vector>

namespace vardel::fleetsim {

namespace {

constexpr const char* kRoot = "/redfish/v1";

OrderedJson Link(const std::string& path) { return OrderedJson{{"@odata.id", path}}; }

// The count comes from the same list as the links, so the two agree. Members is made an array
// before the loop, so an empty list is served as [] and not left out.
OrderedJson Collection(const std::string& path, const std::string& name,
                       const std::vector<std::string>& members) {
  OrderedJson c;
  c["@odata.id"] = path;
  c["Name"] = name;
  c["Members@odata.count"] = members.size();
  c["Members"] = OrderedJson::array();
  for (const auto& m : members) c["Members"].push_back(Link(m));
  return c;
}

// An empty `health` leaves the Health member out altogether, which is how a CPU sensor of a
// powered-off host reads by default.
OrderedJson StatusOf(const std::string& health, const std::string& state = "Enabled") {
  OrderedJson s;
  s["State"] = state;
  if (!health.empty()) s["Health"] = health;
  return s;
}

// A default OrderedJson is JSON null, so a missing reading stays in the body as an explicit null.
OrderedJson NumberOrNull(std::optional<double> v) { return v ? OrderedJson(*v) : OrderedJson(); }

// One temperature sensor, the same in both schemas.
struct Temp {
  std::string id;    // the Sensors member id
  std::string name;  // the name both schemas give it
  std::string context;
  // Empty means the sensor has no reading now; it is served as null.
  std::optional<double> reading;
  std::string health;
  std::string state;
};

// A voltage rail with a constant reading. Its critical limits are derived as 10% either side, so
// 12.1 V gives 13.31 and 10.89.
struct Volt {
  std::string id;
  std::string name;
  double reading;
};

const Volt kVolts[] = {{"VR12V", "12V", 12.1}, {"VR3V3", "3.3V", 3.31}};
// Served as a threshold and also applied: a CPU1 reading of exactly 90 already counts as critical,
// both on the sensor and in the system's rollup.
constexpr double kUpperCritical = 90;
constexpr double kUpperFatal = 100;
constexpr double kLowerCritical = 5;
constexpr double kPowerLimit = 800;
constexpr double kSupplyCapacity = 1100;

}  // namespace

const char* HealthSchemaName(HealthSchema schema) {
  switch (schema) {
    case HealthSchema::kDeprecated:
      return "deprecated";
    case HealthSchema::kCurrent:
      return "current";
    case HealthSchema::kBoth:
      return "both";
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return "both";
}

// Both paths are kept without a trailing slash, and Resource adds it when matching. System id "1"
// gives "/redfish/v1/Chassis/1" and "/redfish/v1/Systems/1".
SimHealth::SimHealth(SimHealthOptions options, const std::string& system_id)
    : options_(options),
      chassis_(std::string(kRoot) + "/Chassis/" + system_id),
      system_(std::string(kRoot) + "/Systems/" + system_id) {}

namespace {

// The temperatures as the host's power and the requested changes leave them; `reads`
// moves the readings by up to 1.5 degrees.
std::vector<Temp> Temperatures(const SimHealthOptions& o, std::optional<double> cpu, bool host_on,
                               uint64_t reads) {
  // Cycles through 0, 0.5, 1 and 1.5 as `reads` grows, so CPU1 runs from 52 to 53.5; the inlet
  // takes half of it and runs from 23 to 23.75.
  const double wobble = static_cast<double>(reads % 4) * 0.5;
  // The order matters: the code below reaches CPU1 as entry 0, the inlet as entry 2, and takes the
  // first two entries for the host's CPUs.
  std::vector<Temp> out = {
      {"CPU1Temp", "CPU1 Temp", "CPU", cpu ? *cpu : 52 + wobble, "OK", "Enabled"},
      {"CPU2Temp", "CPU2 Temp", "CPU", 49 + wobble, "OK", "Enabled"},
      {"InletTemp", "Inlet Temp", "Intake", 23 + wobble / 2, "OK", "Enabled"},
  };
  if (out[0].reading && *out[0].reading >= kUpperCritical) out[0].health = "Critical";
  // Only ever lengthens the name: "CPU1 Temp" has 9 bytes, so a setting of 9 or less leaves it
  // alone.
  if (o.long_name_bytes > out[0].name.size()) out[0].name.resize(o.long_name_bytes, 'x');
  if (o.null_readings) out[2].reading.reset();
  // Comes last so that it overrides a fixed or critical CPU temperature: a host that is off has no
  // CPU reading. The inlet keeps its own, as it does not depend on the host's power.
  if (!host_on) {
    for (int i = 0; i < 2; ++i) {
      out[i].state = "StandbyOffline";
      out[i].reading.reset();
      out[i].health = o.offline_critical ? "Critical" : "";
    }
  }
  return out;
}

}  // namespace

void SimHealth::AddToSystem(OrderedJson* system) const {
  std::lock_guard lock(mu_);
  OrderedJson& s = *system;
  const Faults& st = state_;
  // Without a fixed temperature CPU1 stays at 53.5 or below, so only a value set through Apply can
  // reach the critical limit here.
  const bool failing =
      st.fan_failed || st.psu_failed || (st.cpu_celsius && *st.cpu_celsius >= kUpperCritical);
  // Health stays "OK" while HealthRollup carries the faults of the parts. A critical fault
  // outranks a failing drive, which alone gives "Warning". Members are set one by one, so others
  // already in Status survive.
  s["Status"]["State"] = "Enabled";
  s["Status"]["Health"] = "OK";
  s["Status"]["HealthRollup"] = failing ? "Critical" : (st.drive_failing ? "Warning" : "OK");
  OrderedJson conditions = OrderedJson::array();
  if (st.fan_failed) {
    conditions.push_back({{"MessageId", "Fan.1.0.FanFailed"},
                          {"Severity", "Critical"},
                          {"Message", "Fan Fan1 failed."},
                          {"OriginOfCondition", Link(chassis_ + "/ThermalSubsystem/Fans/Fan1")}});
  }
  if (st.psu_failed) {
    conditions.push_back(
        {{"MessageId", "Power.1.0.PowerSupplyFailed"},
         {"Severity", "Critical"},
         {"Message", "Power supply PSU2 failed."},
         {"OriginOfCondition", Link(chassis_ + "/PowerSubsystem/PowerSupplies/PSU2")}});
  }
  // Added only when something failed, so a healthy system has no Conditions member.
  if (!conditions.empty()) s["Status"]["Conditions"] = std::move(conditions);
  s["Storage"] = Link(system_ + "/Storage");
  s["EthernetInterfaces"] = Link(system_ + "/EthernetInterfaces");
}

void SimHealth::AddToChassis(OrderedJson* chassis) const {
  std::lock_guard lock(mu_);
  OrderedJson& c = *chassis;
  // A failing drive or a hot CPU does not enter here; those show in the system's rollup only.
  const bool failing = state_.fan_failed || state_.psu_failed;
  c["Status"] = {
      {"State", "Enabled"}, {"Health", "OK"}, {"HealthRollup", failing ? "Critical" : "OK"}};
  // The same two tests gate the resources in ChassisPart, so a link is offered only when its
  // target is served. With both schemas on, both groups appear.
  if (Deprecated()) {
    c["Thermal"] = Link(chassis_ + "/Thermal");
    c["Power"] = Link(chassis_ + "/Power");
  }
  if (Current()) {
    c["Sensors"] = Link(chassis_ + "/Sensors");
    c["ThermalSubsystem"] = Link(chassis_ + "/ThermalSubsystem");
    c["PowerSubsystem"] = Link(chassis_ + "/PowerSubsystem");
    c["EnvironmentMetrics"] = Link(chassis_ + "/EnvironmentMetrics");
  }
}

// Holds the lock while the whole body is built, so one answer shows one fault state. The mutex is
// not recursive: the part builders must not call the public methods that lock. Not const, because
// some reads advance the counter that moves the temperatures.
std::optional<OrderedJson> SimHealth::Resource(const std::string& path, bool host_on) {
  std::lock_guard lock(mu_);
  // The added slash keeps out the chassis resource itself and longer ids: "/Chassis/10/Thermal"
  // does not match chassis "1".
  if (path.starts_with(chassis_ + "/")) {
    return ChassisPart(path.substr(chassis_.size() + 1), host_on, &state_);
  }
  if (path.starts_with(system_ + "/")) return SystemPart(path.substr(system_.size() + 1), &state_);
  return std::nullopt;
}

// Needs the lock held by the caller. Although const, it advances `s->reads` through the pointer.
// The deprecated resources are tried first, then the rest only if the current schema is on.
std::optional<OrderedJson> SimHealth::ChassisPart(const std::string& rest, bool host_on,
                                                  Faults* s) const {
  const SimHealthOptions& o = options_;
  const std::string self = chassis_ + "/" + rest;
  // Fan1 turns at 8520 and Fan2 at 8640 RPM; a failed Fan1 reads 0.
  auto fan_rpm = [&](int n) { return s->fan_failed && n == 1 ? 0.0 : 8400.0 + 120 * n; };
  auto fan_health = [&](int n) {
    if (s->fan_failed && n == 1) return std::string("Critical");
    return o.odd_health && n == 2 ? std::string("Degraded") : std::string("OK");
  };
  auto psu_in = [&](int n) { return s->psu_failed && n == 2 ? 0.0 : 210.0 + n; };
  auto psu_health = [&](int n) { return s->psu_failed && n == 2 ? "Critical" : "OK"; };
  // The supplies draw 211 and 212 W, giving 403 W; with PSU2 failed it is 191 + 0 + 0, that is 211
  // + 0 - 20 = 191 W.
  const double consumed = psu_in(1) + psu_in(2) - 20;
  OrderedJson b;
  // Set first because OrderedJson keeps insertion order. The branches that return a Collection
  // leave this body unused.
  b["@odata.id"] = self;

  if (Deprecated() && rest == "Thermal") {
    // Counted before the temperatures are taken, so the first read of a fresh BMC already shows a
    // wobble of 0.5 and CPU1 at 52.5.
    ++s->reads;
    b["Id"] = "Thermal";
    b["Temperatures"] = OrderedJson::array();
    std::vector<Temp> temps = Temperatures(o, s->cpu_celsius, host_on, s->reads);
    // Puts a second CPU1 entry behind the first. The four entries then carry MemberId 0, 0, 1 and
    // 2, while the index in their @odata.id runs from 0 to 3 and stays unique.
    if (o.duplicate_ids) temps.insert(temps.begin() + 1, temps.front());
    for (size_t i = 0; i < temps.size(); ++i) {
      const Temp& t = temps[i];
      const size_t id = o.duplicate_ids && i > 0 ? i - 1 : i;
      OrderedJson m;
      m["@odata.id"] = self + "#/Temperatures/" + std::to_string(i);
      m["MemberId"] = std::to_string(id);
      m["Name"] = t.name;
      m["ReadingCelsius"] = NumberOrNull(t.reading);
      m["UpperThresholdCritical"] = kUpperCritical;
      m["UpperThresholdFatal"] = kUpperFatal;
      m["LowerThresholdCritical"] = kLowerCritical;
      m["PhysicalContext"] = t.context;
      m["Status"] = StatusOf(t.health, t.state);
      b["Temperatures"].push_back(std::move(m));
    }
    b["Fans"] = OrderedJson::array();
    for (int n = 1; n <= 2; ++n) {
      b["Fans"].push_back({{"@odata.id", self + "#/Fans/" + std::to_string(n - 1)},
                           {"MemberId", std::to_string(n - 1)},
                           {"Name", "Fan" + std::to_string(n)},
                           {"Reading", fan_rpm(n)},
                           {"ReadingUnits", "RPM"},
                           {"LowerThresholdCritical", 1000},
                           {"Status", StatusOf(fan_health(n))}});
    }
    return b;
  }
  if (Deprecated() && rest == "Power") {
    b["Id"] = "Power";
    // The outermost braces are the array and the next pair its single object; one level fewer
    // would make an array of name and value pairs.
    b["PowerControl"] = OrderedJson::array(
        {{{"MemberId", "0"},
          {"Name", "System Power Control"},
          {"PowerConsumedWatts", consumed},
          {"PowerLimit",
           {{"LimitInWatts", o.null_readings ? OrderedJson() : OrderedJson(kPowerLimit)}}}}});
    b["PowerSupplies"] = OrderedJson::array();
    for (int n = 1; n <= 2; ++n) {
      b["PowerSupplies"].push_back(
          {{"MemberId", std::to_string(n - 1)},
           {"Name", "PSU" + std::to_string(n)},
           {"PowerInputWatts", psu_in(n)},
           {"LastPowerOutputWatts",
            o.null_readings && n == 1 ? OrderedJson() : OrderedJson(psu_in(n) - 15)},
           {"PowerCapacityWatts", kSupplyCapacity},
           {"Status", StatusOf(psu_health(n))}});
    }
    b["Voltages"] = OrderedJson::array();
    for (size_t i = 0; i < std::size(kVolts); ++i) {
      b["Voltages"].push_back({{"MemberId", std::to_string(i)},
                               {"Name", kVolts[i].name},
                               {"ReadingVolts", kVolts[i].reading},
                               {"UpperThresholdCritical", kVolts[i].reading * 1.1},
                               {"LowerThresholdCritical", kVolts[i].reading * 0.9},
                               {"Status", StatusOf("OK")}});
    }
    return b;
  }
  // Everything below belongs to the current schema; a deprecated-only BMC answers nothing for it.
  if (!Current()) return std::nullopt;

  const std::vector<Temp> temps = Temperatures(o, s->cpu_celsius, host_on, s->reads);
  if (rest == "Sensors") {
    // Of the current resources only this collection moves the temperatures. Reading single sensors
    // or ThermalMetrics repeats the same values until the collection or Thermal is read again, so
    // these two agree with each other.
    ++s->reads;
    std::vector<std::string> members;
    // The clamp keeps a negative extra_sensors from turning into a huge size_t, on which reserve
    // would throw. Without extras there are six members.
    members.reserve(temps.size() + std::size(kVolts) + 1 +
                    static_cast<size_t>(std::max(0, o.extra_sensors)));
    for (const Temp& t : temps) members.push_back(chassis_ + "/Sensors/" + t.id);
    for (const Volt& v : kVolts) members.push_back(chassis_ + "/Sensors/" + v.id);
    members.push_back(chassis_ + "/Sensors/TotalPower");
    for (int i = 1; i <= o.extra_sensors; ++i) {
      members.push_back(chassis_ + "/Sensors/Extra" + std::to_string(i));
    }
    return Collection(self, "Sensors", members);
  }
  if (rest.starts_with("Sensors/")) {
    const std::string id = rest.substr(8);
    b["Id"] = id;
    for (const Temp& t : temps) {
      if (t.id != id) continue;
      b["Name"] = t.name;
      b["ReadingType"] = "Temperature";
      b["ReadingUnits"] = "Cel";
      b["Reading"] = NumberOrNull(t.reading);
      b["PhysicalContext"] = t.context;
      b["Thresholds"] = {{"UpperCritical", {{"Reading", kUpperCritical}}},
                         {"UpperFatal", {{"Reading", kUpperFatal}}},
                         {"LowerCritical", {{"Reading", kLowerCritical}}}};
      b["Status"] = StatusOf(t.health, t.state);
      return b;
    }
    for (const Volt& v : kVolts) {
      if (v.id != id) continue;
      b["Name"] = v.name;
      b["ReadingType"] = "Voltage";
      b["ReadingUnits"] = "V";
      b["Reading"] = v.reading;
      b["Thresholds"] = {{"UpperCritical", {{"Reading", v.reading * 1.1}}},
                         {"LowerCritical", {{"Reading", v.reading * 0.9}}}};
      b["Status"] = StatusOf("OK");
      return b;
    }
    // Ids beginning with "Extra" are matched by that prefix, and only when extra sensors are
    // switched on. They all report the total power under their own name.
    if (id == "TotalPower" || (id.starts_with("Extra") && o.extra_sensors > 0)) {
      b["Name"] = id == "TotalPower" ? "Total Power" : id;
      b["ReadingType"] = "Power";
      b["ReadingUnits"] = "W";
      b["Reading"] = consumed;
      b["Status"] = StatusOf("OK");
      return b;
    }
    return std::nullopt;
  }
  if (rest == "ThermalSubsystem") {
    b["Id"] = "ThermalSubsystem";
    b["Fans"] = Link(self + "/Fans");
    b["ThermalMetrics"] = Link(self + "/ThermalMetrics");
    b["Status"] = StatusOf(s->fan_failed ? "Critical" : "OK");
    return b;
  }
  if (rest == "ThermalSubsystem/Fans") {
    return Collection(self, "Fans", {self + "/Fan1", self + "/Fan2"});
  }
  if (rest == "ThermalSubsystem/Fans/Fan1" || rest == "ThermalSubsystem/Fans/Fan2") {
    // The test above admits only names ending in 1 or 2, so the last character is the whole
    // number.
    const int n = rest.back() - '0';
    b["Id"] = "Fan" + std::to_string(n);
    b["Name"] = "Fan" + std::to_string(n);
    // 120 RPM count as one percent: Fan1 reads 71, Fan2 72 and a failed fan 0.
    b["SpeedPercent"] = {{"Reading", fan_rpm(n) / 120}, {"SpeedRPM", fan_rpm(n)}};
    b["Status"] = StatusOf(fan_health(n));
    return b;
  }
  if (rest == "ThermalSubsystem/ThermalMetrics") {
    b["Id"] = "ThermalMetrics";
    b["TemperatureReadingsCelsius"] = OrderedJson::array();
    for (const Temp& t : temps) {
      b["TemperatureReadingsCelsius"].push_back({{"DataSourceUri", chassis_ + "/Sensors/" + t.id},
                                                 {"DeviceName", t.name},
                                                 {"Reading", NumberOrNull(t.reading)}});
    }
    return b;
  }
  if (rest == "PowerSubsystem") {
    b["Id"] = "PowerSubsystem";
    b["CapacityWatts"] = 2 * kSupplyCapacity;
    b["PowerSupplies"] = Link(self + "/PowerSupplies");
    return b;
  }
  if (rest == "PowerSubsystem/PowerSupplies") {
    return Collection(self, "Power Supplies", {self + "/PSU1", self + "/PSU2"});
  }
  for (int n = 1; n <= 2; ++n) {
    const std::string psu = "PowerSubsystem/PowerSupplies/PSU" + std::to_string(n);
    if (rest == psu) {
      b["Id"] = "PSU" + std::to_string(n);
      b["Name"] = "PSU" + std::to_string(n);
      b["PowerCapacityWatts"] = kSupplyCapacity;
      b["Status"] = StatusOf(psu_health(n));
      b["Metrics"] = Link(self + "/Metrics");
      return b;
    }
    if (rest == psu + "/Metrics") {
      b["Id"] = "Metrics";
      b["InputPowerWatts"] = {{"Reading", psu_in(n)}};
      b["OutputPowerWatts"] = {
          {"Reading", o.null_readings && n == 1 ? OrderedJson() : OrderedJson(psu_in(n) - 15)}};
      return b;
    }
  }
  if (rest == "EnvironmentMetrics") {
    b["Id"] = "EnvironmentMetrics";
    b["PowerWatts"] = {{"Reading", consumed}};
    b["PowerLimitWatts"] = {
        {"SetPoint", o.null_readings ? OrderedJson() : OrderedJson(kPowerLimit)}};
    return b;
  }
  return std::nullopt;
}

// Served alike under each schema and regardless of the host's power; it only reads the fault
// state, and the caller holds the lock.
std::optional<OrderedJson> SimHealth::SystemPart(const std::string& rest, Faults* s) const {
  const std::string self = system_ + "/" + rest;
  const std::string drives = system_ + "/Storage/1/Drives/";
  OrderedJson b;
  b["@odata.id"] = self;
  if (rest == "Storage") return Collection(self, "Storage", {self + "/1"});
  if (rest == "Storage/1") {
    b["Id"] = "1";
    b["Name"] = "RAID Controller";
    // The drives are listed inline, so the path ending in "/Drives" is no resource of its own.
    b["Drives"] = OrderedJson::array({Link(drives + "Disk.0"), Link(drives + "Disk.1")});
    b["Status"] = StatusOf(s->drive_failing ? "Warning" : "OK");
    return b;
  }
  for (int n = 0; n <= 1; ++n) {
    if (self != drives + "Disk." + std::to_string(n)) continue;
    // Only Disk.0 can fail; Disk.1 stays as the healthy one for comparison.
    const bool failing = s->drive_failing && n == 0;
    b["Id"] = "Disk." + std::to_string(n);
    b["Name"] = "Disk " + std::to_string(n);
    b["Model"] = "SIM-NVME-1920";
    b["SerialNumber"] = "SIMDISK" + std::to_string(n);
    b["CapacityBytes"] = int64_t{1920383410176};
    // Healthy drives have 97 and 88 percent left and a failing one 3. With null_readings Disk.1
    // reads null.
    b["PredictedMediaLifeLeftPercent"] =
        failing ? OrderedJson(3)
                : (options_.null_readings && n == 1 ? OrderedJson() : OrderedJson(97 - 9 * n));
    b["FailurePredicted"] = failing;
    b["Status"] = StatusOf(failing ? "Warning" : "OK");
    return b;
  }
  if (rest == "EthernetInterfaces") {
    return Collection(self, "Ethernet Interfaces", {self + "/NIC.1", self + "/NIC.2"});
  }
  for (int n = 1; n <= 2; ++n) {
    if (rest != "EthernetInterfaces/NIC." + std::to_string(n)) continue;
    // Only NIC.1 can lose its link. Its speed then reads null, while its Status stays "OK": the
    // loss shows in LinkStatus and SpeedMbps.
    const bool down = s->link_down && n == 1;
    b["Id"] = "NIC." + std::to_string(n);
    b["Name"] = "NIC " + std::to_string(n);
    b["MACAddress"] = "52:54:00:00:00:0" + std::to_string(n);
    b["LinkStatus"] = down ? "LinkDown" : "LinkUp";
    b["SpeedMbps"] = down ? OrderedJson() : OrderedJson(25000);
    b["Status"] = StatusOf("OK");
    return b;
  }
  return std::nullopt;
}

Error SimHealth::Apply(const Json& change) {
  if (!change.is_object()) return Error("want a JSON object");
  std::lock_guard lock(mu_);
  // Changes go into a copy that is stored only after every key was accepted, so a refused request
  // changes nothing. Keys not named keep their value, and an empty object succeeds without effect.
  Faults next = state_;
  for (const auto& [key, value] : change.items()) {
    // Passed over whatever its value; otherwise it would be refused as an unknown change.
    if (key == "index") continue;
    if (key == "celsius") {
      if (value.is_null()) {
        next.cpu_celsius.reset();
      } else if (value.is_number()) {
        next.cpu_celsius = value.get<double>();
      } else {
        return Error("celsius: want a number or null");
      }
      continue;
    }
    // Each on/off key maps to its field, so all four share one type check. Null marks an unknown
    // key and must be tested before the pointer is used.
    bool* flag = key == "fan_failed"      ? &next.fan_failed
                 : key == "psu_failed"    ? &next.psu_failed
                 : key == "drive_failing" ? &next.drive_failing
                 : key == "link_down"     ? &next.link_down
                                          : nullptr;
    if (flag == nullptr) return Error("unknown health change: " + key);
    if (!value.is_boolean()) return Error(key + ": want true or false");
    *flag = value.get<bool>();
  }
  state_ = next;
  return Error();
}

// Uses the key names Apply takes, plus "schema", which Apply refuses. A null celsius means the CPU
// temperature is moving and not fixed.
OrderedJson SimHealth::State() const {
  std::lock_guard lock(mu_);
  OrderedJson s;
  s["schema"] = HealthSchemaName(options_.schema);
  s["celsius"] = NumberOrNull(state_.cpu_celsius);
  s["fan_failed"] = state_.fan_failed;
  s["psu_failed"] = state_.psu_failed;
  s["drive_failing"] = state_.drive_failing;
  s["link_down"] = state_.link_down;
  return s;
}

namespace {

// The size test tells a bare link from a full resource, which has an @odata.id too but also other
// members.
bool IsLink(const OrderedJson& v) {
  return v.is_object() && v.size() == 1 && v.contains("@odata.id") && v["@odata.id"].is_string();
}

using Resolver = std::function<std::optional<OrderedJson>(const std::string&)>;

// Declared ahead because ExpandIn and ExpandSlot call each other.
void ExpandIn(OrderedJson& v, int levels, const Resolver& resolve);

// A link in `slot` replaced by its resource (expanded further while levels remain), or
// whatever else `slot` holds searched for links.
void ExpandSlot(OrderedJson& slot, int levels, const Resolver& resolve) {
  // Walking into arrays and nested objects costs no level; only replacing a link does.
  if (!IsLink(slot)) {
    ExpandIn(slot, levels, resolve);
    return;
  }
  // A link the resolver has no answer for stays as it is. With two levels a Storage link becomes
  // its collection and the member becomes the controller, whose drive links then remain links.
  if (auto body = resolve(slot["@odata.id"].get<std::string>())) {
    slot = std::move(*body);
    if (levels > 1) ExpandIn(slot, levels - 1, resolve);
  }
}

void ExpandIn(OrderedJson& v, int levels, const Resolver& resolve) {
  if (v.is_array()) {
    for (auto& e : v) ExpandSlot(e, levels, resolve);
    return;
  }
  if (!v.is_object()) return;
  // `member` refers to the value inside `v`, so it is replaced in place; no key is added or
  // removed during the walk.
  for (const auto& [key, member] : v.items()) {
    if (key == "Links" || key == "Actions" || key == "OriginOfCondition" || key.starts_with("@")) {
      continue;
    }
    ExpandSlot(member, levels, resolve);
  }
}

}  // namespace

void ExpandLinks(OrderedJson* body, int levels,
                 const std::function<std::optional<OrderedJson>(const std::string&)>& resolve) {
  // Each replacement uses up a level, so the cap also ends the walk when resources link back to
  // each other. Zero or less leaves the body untouched.
  if (levels > 0) ExpandIn(*body, std::min(levels, 6), resolve);
}

int ExpandLevelsOf(const std::string& query) {
  const size_t at = query.find("$levels=");
  if (at == std::string::npos) return 1;
  int n = 0;
  // Starts behind the 8 characters of "$levels=". Stopping once n reaches 100 holds it to 999 at
  // most, so a long run of digits cannot overflow.
  for (size_t i = at + 8; i < query.size() && query[i] >= '0' && query[i] <= '9' && n < 100; ++i) {
    n = n * 10 + (query[i] - '0');
  }
  // "$levels=12" gives 6; "$levels=0" or a value that does not start with a digit gives 1.
  return std::clamp(n, 1, 6);
}

}  // namespace vardel::fleetsim
