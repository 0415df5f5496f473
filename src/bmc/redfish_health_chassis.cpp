// One chassis of the Redfish health reading: its status, the current thermal/power
// resources (Sensors, ThermalSubsystem, PowerSubsystem, EnvironmentMetrics) and the
// deprecated ones (Thermal, Power), each read where linked and merged into one record per
// sensor. The current ones go first: their records win where both name the same sensor.

#include <string>
#include <vector>

#include "bmc/redfish_health_decode.h"
#include "bmc/redfish_health_walk.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc::health_walk {

namespace {

// The last segment of a path, for a chassis whose body names no Id.
std::string LastSegment(std::string path) {
  // With no '?' find returns npos and substr keeps the whole path. "/redfish/v1/Chassis/1U/?a=b"
  // loses its query here and its slash below, leaving "1U".
  path = path.substr(0, path.find('?'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A path without a slash is returned whole, because npos + 1 wraps to 0. The bare path "/" gives
  // an empty string.
  return path.substr(path.rfind('/') + 1);
}

// The objects of body[key] (an inline array of the deprecated schema), at most as many as
// a collection may list.
std::vector<const Json*> Entries(const Json& body, const char* key) {
  // The pointers lead into body, so the caller must keep that object alive and unchanged while it
  // uses them.
  std::vector<const Json*> out;
  if (!body.is_object()) return out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const Json& entry : *it) {
    // Non-objects don't use up the limit. Entries past it are left out without being counted as
    // dropped.
    if (out.size() == kMaxCollectionMembers) break;
    if (entry.is_object()) out.push_back(&entry);
  }
  return out;
}

// The link of the sensor whose value an excerpt repeats. Empty when there is none, which
// HoldsSource treats as not held.
std::string DataSource(const Json& excerpt) {
  if (!excerpt.is_object()) return "";
  auto it = excerpt.find("DataSourceUri");
  return it != excerpt.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs before the other readers of a chassis because it registers the sensors' own links as
// sources. ReadThermalSubsystem compares its excerpts against those links to avoid reporting one
// physical sensor twice.
Task<Error> ReadSensors(Walk& w, const Json& chassis, const std::string& id) {
  Result<Linked> sensors = co_await Follow(w, chassis, "Sensors", 1);
  if (sensors.err) co_return std::move(sensors.err);
  if (!sensors.value.given) co_return Error();
  Result<std::vector<Json>> members =
      co_await Members(w, sensors.value.body, true, sensors.value.embedded);
  if (members.err) co_return std::move(members.err);
  for (const Json& sensor : members.value)
    w.out.AddSensor(SensorFrom(sensor, id), SelfLink(sensor));
  co_return Error();
}

// Adds the fans and temperatures that the Sensors collection did not already supply. A chassis
// without the resource is no error, and neither is a subsystem that lacks Fans or ThermalMetrics.
Task<Error> ReadThermalSubsystem(Walk& w, const Json& chassis, const std::string& id) {
  Result<Linked> thermal = co_await Follow(w, chassis, "ThermalSubsystem", 2);
  if (thermal.err) co_return std::move(thermal.err);
  if (!thermal.value.given) co_return Error();
  const Json& subsystem = thermal.value.body;
  Result<Linked> fans = co_await Follow(w, subsystem, "Fans", 1);
  if (fans.err) co_return std::move(fans.err);
  if (fans.value.given) {
    Result<std::vector<Json>> members =
        co_await Members(w, fans.value.body, true, fans.value.embedded);
    if (members.err) co_return std::move(members.err);
    for (const Json& fan : members.value) {
      const Json* speed =
          fan.is_object() && fan.contains("SpeedPercent") ? &fan["SpeedPercent"] : nullptr;
      // A fan whose speed is a sensor already read keeps that sensor's record.
      if (speed != nullptr && w.out.HoldsSource(DataSource(*speed))) continue;
      // Registered under the fan's own link, not the link of its speed sensor.
      w.out.AddSensor(SubsystemFanFrom(fan, id), SelfLink(fan));
    }
  }
  Result<Linked> metrics = co_await Follow(w, subsystem, "ThermalMetrics", 0);
  if (metrics.err) co_return std::move(metrics.err);
  // No test of given is needed: Entries yields nothing for a body that is not an object.
  for (const Json* t : Entries(metrics.value.body, "TemperatureReadingsCelsius")) {
    const std::string source = DataSource(*t);
    if (w.out.HoldsSource(source)) continue;
    SensorReading s;
    s.kind = SensorKind::kTemperature;
    s.chassis = id;
    s.name = HealthWord(*t, "DeviceName");
    // The sensor's link supplies an id where the excerpt has none: ".../Sensors/CPU1Temp" gives
    // "CPU1Temp". Without a source the device name serves as both id and name, so AddSensor can
    // still match a later record of the same name.
    s.id = source.empty() ? s.name
                          : CutText(source.substr(source.rfind('/') + 1), kMaxHealthWordBytes);
    s.reading = NumberOf(*t, "Reading");
    s.unit = "Cel";
    w.out.AddSensor(std::move(s), source);
  }
  co_return Error();
}

// Three levels from here are the PowerSupplies collection, its members and their Metrics. Where
// less was expanded, the Follow and Members calls below fetch the remainder.
Task<Error> ReadPowerSubsystem(Walk& w, const Json& chassis, const std::string& id) {
  Result<Linked> power = co_await Follow(w, chassis, "PowerSubsystem", 3);
  if (power.err) co_return std::move(power.err);
  if (!power.value.given) co_return Error();
  Result<Linked> supplies = co_await Follow(w, power.value.body, "PowerSupplies", 1);
  if (supplies.err) co_return std::move(supplies.err);
  if (!supplies.value.given) co_return Error();
  Result<std::vector<Json>> members =
      co_await Members(w, supplies.value.body, true, supplies.value.embedded);
  if (members.err) co_return std::move(members.err);
  for (const Json& supply : members.value) {
    // A supply without Metrics is still reported, with its input and output watts unset.
    // ReadDeprecated may fill them later, when AddPowerSupply meets the same supply again.
    Result<Linked> metrics = co_await Follow(w, supply, "Metrics", 0);
    if (metrics.err) co_return std::move(metrics.err);
    w.out.AddPowerSupply(SubsystemSupplyFrom(supply, metrics.value.body, id));
  }
  co_return Error();
}

Task<Error> ReadEnvironment(Walk& w, const Json& chassis, const std::string& id) {
  Result<Linked> metrics = co_await Follow(w, chassis, "EnvironmentMetrics", 0);
  if (metrics.err) co_return std::move(metrics.err);
  // AddPower ignores the record if it has neither a consumption nor a limit, which leaves the
  // chassis open to the values from PowerControl.
  if (metrics.value.given) w.out.AddPower(EnvironmentPowerFrom(metrics.value.body, id));
  co_return Error();
}

// Must stay last: AddSensor refuses what is already held, while AddPowerSupply and AddPower use
// these records to fill gaps. The entries are inline arrays of the two resources, so no expansion
// is asked for. Either resource may be absent, in which case Entries gives an empty list.
Task<Error> ReadDeprecated(Walk& w, const Json& chassis, const std::string& id) {
  Result<Linked> thermal = co_await Follow(w, chassis, "Thermal", 0);
  if (thermal.err) co_return std::move(thermal.err);
  for (const Json* t : Entries(thermal.value.body, "Temperatures")) {
    w.out.AddSensor(TemperatureFrom(*t, id), SelfLink(*t));
  }
  for (const Json* f : Entries(thermal.value.body, "Fans")) {
    w.out.AddSensor(FanFrom(*f, id), SelfLink(*f));
  }
  Result<Linked> power = co_await Follow(w, chassis, "Power", 0);
  if (power.err) co_return std::move(power.err);
  // Several entries merge into one record per chassis, the first value winning. An entry with 300
  // W consumed and no limit, followed by one with a 500 W limit, gives 300 and 500.
  for (const Json* c : Entries(power.value.body, "PowerControl")) {
    w.out.AddPower(PowerControlFrom(*c, id));
  }
  for (const Json* p : Entries(power.value.body, "PowerSupplies")) {
    w.out.AddPowerSupply(PowerSupplyFrom(*p, id));
  }
  for (const Json* v : Entries(power.value.body, "Voltages")) {
    w.out.AddSensor(VoltageFrom(*v, id), SelfLink(*v));
  }
  co_return Error();
}

}  // namespace

// Reads one chassis and adds its records to the walk's report. The first error stops the remaining
// readers and is passed up to readHealth, which gives up the whole report.
Task<Error> ReadChassis(Walk& w, std::string path) {
  // The chassis with every resource below it down to a power supply's metrics (4 levels)
  // in one answer where the service expands that deep.
  Result<Json> read = co_await Read(w, path, 4);
  if (read.err) co_return std::move(read.err);
  const Json& chassis = read.value;
  // Passed to the readers below and stored in their records. It has to be one value for the whole
  // chassis, because repeats are matched only among records with the same chassis.
  std::string id = HealthWord(chassis, "Id");
  if (id.empty()) id = CutText(LastSegment(path), kMaxHealthWordBytes);
  // Added before the sensors are read, so a chassis with no sensors still appears. A missing
  // Status gives a default StatusHealth.
  w.out.report().chassis.push_back(ChassisHealth{id, StatusFrom(chassis).value_or(StatusHealth{})});
  if (Error e = co_await ReadSensors(w, chassis, id)) co_return e;
  if (Error e = co_await ReadThermalSubsystem(w, chassis, id)) co_return e;
  if (Error e = co_await ReadPowerSubsystem(w, chassis, id)) co_return e;
  if (Error e = co_await ReadEnvironment(w, chassis, id)) co_return e;
  co_return co_await ReadDeprecated(w, chassis, id);
}

}  // namespace vardel::bmc::health_walk
