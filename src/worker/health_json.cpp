/*
 * Turns health structures into JSON by copying them field by field, without keeping any state
 * between calls. The overloads nest: the map form writes one object per server through the
 * ServerHealth form, which in turn uses the status and log-entry forms. The Put helpers leave a
 * key out when its value is missing, while keys assigned directly are there in each object of that
 * kind. A reader of the JSON can therefore rely on the direct keys and has to test for the others.
 */
#include "worker/health_json.h"

#include <string>

#include "base/timefmt.h"

namespace vardel::worker {

namespace {

// Tests whether the optional is filled, not what it holds, so a fan reading of 0 or a
// `failure_predicted` of false is still written.
template <class T>
void Put(OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Plain strings have no separate missing state here, so an empty one counts as not given.
void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A level that is present but kUnknown still gets its word here; only a missing level drops the
// key.
void PutLevel(OrderedJson& j, const char* key, const std::optional<bmc::HealthLevel>& v) {
  if (v) j[key] = HealthWord(*v);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. kOther and values outside the enum both end at the final return.
const char* KindWord(bmc::SensorKind kind) {
  switch (kind) {
    case bmc::SensorKind::kTemperature:
      return "temperature";
    case bmc::SensorKind::kFan:
      return "fan";
    case bmc::SensorKind::kVoltage:
      return "voltage";
    case bmc::SensorKind::kCurrent:
      return "current";
    case bmc::SensorKind::kPower:
      return "power";
    case bmc::SensorKind::kOther:
      break;
  }
  return "other";
}

}  // namespace

OrderedJson ToJson(const bmc::StatusHealth& status) {
  OrderedJson j = OrderedJson::object();
  PutLevel(j, "health", status.health);
  PutLevel(j, "rollup", status.rollup);
  // Without conditions the key is missing altogether, unlike the lists of a HealthReport, which
  // are written even when empty.
  if (!status.conditions.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const bmc::HealthCondition& c : status.conditions) {
      OrderedJson one = OrderedJson::object();
      one["message_id"] = c.message_id;
      one["severity"] = HealthWord(c.severity);
      PutText(one, "origin", c.origin);
      PutText(one, "message", c.message);
      list.push_back(std::move(one));
    }
    j["conditions"] = std::move(list);
  }
  return j;
}

// Writes each component list even when it has no items, so a reader can loop over it without
// testing for the key. What a single component lacks is left out inside its own object.
OrderedJson ToJson(const bmc::HealthReport& r) {
  OrderedJson j = OrderedJson::object();
  j["system"] = ToJson(r.system);
  OrderedJson chassis = OrderedJson::array();
  for (const bmc::ChassisHealth& c : r.chassis) {
    // The chassis object starts as its status object and gets its id added, so health, rollup and
    // conditions stand beside the id rather than one level down.
    OrderedJson one = ToJson(c.status);
    one["id"] = c.id;
    chassis.push_back(std::move(one));
  }
  j["chassis"] = std::move(chassis);
  OrderedJson sensors = OrderedJson::array();
  for (const bmc::SensorReading& s : r.sensors) {
    OrderedJson one = OrderedJson::object();
    one["kind"] = KindWord(s.kind);
    PutText(one, "chassis", s.chassis);
    one["id"] = s.id;
    PutText(one, "name", s.name);
    Put(one, "reading", s.reading);
    PutText(one, "unit", s.unit);
    Put(one, "upper_critical", s.upper_critical);
    Put(one, "upper_fatal", s.upper_fatal);
    Put(one, "lower_critical", s.lower_critical);
    PutText(one, "physical_context", s.physical_context);
    PutLevel(one, "health", s.health);
    PutText(one, "state", s.state);
    sensors.push_back(std::move(one));
  }
  j["sensors"] = std::move(sensors);
  OrderedJson supplies = OrderedJson::array();
  for (const bmc::PowerSupplyHealth& p : r.power_supplies) {
    OrderedJson one = OrderedJson::object();
    PutText(one, "chassis", p.chassis);
    one["id"] = p.id;
    PutText(one, "name", p.name);
    PutLevel(one, "health", p.health);
    PutText(one, "state", p.state);
    Put(one, "input_watts", p.input_watts);
    Put(one, "output_watts", p.output_watts);
    Put(one, "capacity_watts", p.capacity_watts);
    supplies.push_back(std::move(one));
  }
  j["power_supplies"] = std::move(supplies);
  OrderedJson power = OrderedJson::array();
  for (const bmc::ChassisPower& p : r.power) {
    OrderedJson one = OrderedJson::object();
    one["chassis"] = p.chassis;
    Put(one, "consumed_watts", p.consumed_watts);
    Put(one, "limit_watts", p.limit_watts);
    power.push_back(std::move(one));
  }
  j["power"] = std::move(power);
  OrderedJson drives = OrderedJson::array();
  for (const bmc::DriveHealth& d : r.drives) {
    OrderedJson one = OrderedJson::object();
    one["id"] = d.id;
    PutText(one, "name", d.name);
    PutText(one, "model", d.model);
    PutText(one, "serial_number", d.serial_number);
    Put(one, "capacity_bytes", d.capacity_bytes);
    PutLevel(one, "health", d.health);
    PutText(one, "state", d.state);
    Put(one, "life_left_percent", d.life_left_percent);
    Put(one, "failure_predicted", d.failure_predicted);
    drives.push_back(std::move(one));
  }
  j["drives"] = std::move(drives);
  OrderedJson nics = OrderedJson::array();
  for (const bmc::NicLink& n : r.nics) {
    OrderedJson one = OrderedJson::object();
    one["id"] = n.id;
    PutText(one, "name", n.name);
    PutText(one, "mac_address", n.mac_address);
    PutText(one, "link_status", n.link_status);
    Put(one, "speed_mbps", n.speed_mbps);
    nics.push_back(std::move(one));
  }
  j["nics"] = std::move(nics);
  if (r.dropped > 0) j["dropped"] = r.dropped;
  j["requests"] = r.requests;
  return j;
}

OrderedJson ToJson(const bmc::LogEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["log"] = e.log;
  j["id"] = e.id;
  PutText(j, "created", e.created);
  j["severity"] = HealthWord(e.severity);
  PutText(j, "message_id", e.message_id);
  PutText(j, "message", e.message);
  return j;
}

OrderedJson NewestEntries(const std::vector<bmc::LogEntry>& entries, size_t limit) {
  OrderedJson list = OrderedJson::array();
  // The sizes are compared before subtracting because size_t would wrap: 2 entries with a limit of
  // 5 must start at 0. With 5 entries and a limit of 2 the loop starts at index 3 and writes
  // entries 3 and 4; a limit of 0 gives an empty array.
  const size_t from = entries.size() > limit ? entries.size() - limit : 0;
  for (size_t i = from; i < entries.size(); ++i) list.push_back(ToJson(entries[i]));
  return list;
}

OrderedJson ToJson(const ServerHealth& h) {
  OrderedJson j = OrderedJson::object();
  // The record's own system status wins over the one in the report. The pointer refers into `h`
  // and stays null when neither exists, which leaves out "system" but still writes a "health" word
  // below.
  const bmc::StatusHealth* system = h.system ? &*h.system : nullptr;
  if (system == nullptr && h.report) system = &h.report->system;
  std::optional<bmc::HealthLevel> level;
  if (system != nullptr) level = RollupOf(*system);
  j["health"] = level ? HealthWord(*level) : "not known";
  if (system != nullptr) j["system"] = ToJson(*system);
  if (h.swept) {
    OrderedJson sweep = OrderedJson::object();
    sweep["ended"] = Rfc3339Local(h.last_sweep);
    sweep["duration_ms"] = h.last_duration.count();
    sweep["requests"] = h.last_requests;
    sweep["result"] = h.last_failure.empty() ? "ok" : h.last_failure;
    PutText(sweep, "error", h.last_error);
    j["last_sweep"] = std::move(sweep);
  } else {
    // An explicit null tells that no sweep has ended yet, where zeros for duration and requests
    // would look like a real result.
    j["last_sweep"] = nullptr;
  }
  if (h.report) {
    const bmc::HealthReport& r = *h.report;
    size_t failing = 0;
    // Only warning and critical count as failing. A component with a missing or unknown level
    // still counts in "components".
    auto bad = [](const std::optional<bmc::HealthLevel>& l) {
      return l && (*l == bmc::HealthLevel::kWarning || *l == bmc::HealthLevel::kCritical);
    };
    // Sensors are counted from the record's sensor table, not from the report's own list; a null
    // table counts as none.
    const size_t sensors = h.sensors ? h.sensors->size() : 0;
    for (size_t i = 0; i < sensors; ++i) failing += bad(h.sensors->View(i).health) ? 1 : 0;
    for (const auto& p : r.power_supplies) failing += bad(p.health) ? 1 : 0;
    for (const auto& d : r.drives) failing += bad(d.health) ? 1 : 0;
    // Chassis and network interfaces are not part of the sum. With 40 sensors, 2 supplies and 8
    // drives, of which one sensor is at warning and one drive critical, this gives 50 components
    // and 2 failing.
    j["components"] = sensors + r.power_supplies.size() + r.drives.size();
    j["components_failing"] = failing;
  }
  OrderedJson counts = OrderedJson::object();
  // The index is the HealthLevel value, so slot order and enum order must agree. Zero counts are
  // written too.
  for (size_t i = 0; i < h.log_entries.size(); ++i) {
    counts[HealthWord(static_cast<bmc::HealthLevel>(i))] = h.log_entries[i];
  }
  j["event_log_entries"] = std::move(counts);
  if (h.log_dropped > 0) j["event_log_dropped"] = h.log_dropped;
  if (h.log_resets > 0) j["event_log_resets"] = h.log_resets;
  OrderedJson critical = OrderedJson::array();
  for (const bmc::LogEntry& e : h.critical) critical.push_back(ToJson(e));
  j["newest_critical_entries"] = std::move(critical);
  return j;
}

OrderedJson ToJson(const HealthMap& all) {
  OrderedJson j = OrderedJson::object();
  // Dereferences each record, so the map must not hold a null one.
  for (const auto& [name, h] : all) j[name] = ToJson(*h);
  return j;
}

}  // namespace vardel::worker
