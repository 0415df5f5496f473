/*
 * Turns Redfish JSON objects into the plain records of a health report and gathers them under one
 * size cap. Each decoder fills one record through small lookup helpers that treat a missing or
 * mistyped member as unset, so a malformed object gives a sparse record, not an error.
 * HealthCollector then takes the records: it refuses or merges repeats, checks the room left and
 * stores the rest. The order of calls matters there, since the first record of a sensor or supply
 * wins and later ones at most fill gaps.
 */
#include "bmc/redfish_health_decode.h"

#include <cstdint>
#include <string>

#include "base/ascii.h"

namespace vardel::bmc {

namespace {

// Lets lookups be chained without checks: a missing key or a non-object gives a shared null, and
// looking inside that gives null again. The result refers into object, which must therefore
// outlive it.
const Json& MemberOf(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A record's id: a text, or the number some BMCs write for MemberId.
std::string IdOf(const Json& object, std::string_view key) {
  const Json& v = MemberOf(object, key);
  if (v.is_string()) return CutText(v.get_ref<const std::string&>(), kMaxHealthWordBytes);
  // MemberId 3 becomes "3". A fraction, null or other type gives an empty id, and the callers then
  // use the name.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

// Both outputs are overwritten, also when Status is missing: the state becomes empty and the
// health unset.
void ReadStatus(const Json& record, std::optional<HealthLevel>* health, std::string* state) {
  const Json& status = MemberOf(record, "Status");
  *state = HealthWord(status, "State");
  *health = HealthOf(status, "Health");
}

// A threshold of the current schema: Thresholds.<name>.Reading.
std::optional<double> Threshold(const Json& sensor, std::string_view name) {
  // Three lookups deep; a sensor without Thresholds, or without this one, comes out as unset.
  return NumberOf(MemberOf(MemberOf(sensor, "Thresholds"), name), "Reading");
}

// The part that temperatures, fans and voltages of the deprecated schema have in common. The
// reading and its unit are left to the callers, because their member names differ by kind.
SensorReading OldRecord(const Json& member, const std::string& chassis, SensorKind kind) {
  SensorReading s;
  s.kind = kind;
  s.chassis = chassis;
  s.id = IdOf(member, "MemberId");
  s.name = HealthWord(member, "Name");
  // The name is settled first because the id falls back to it on the next line. A record with
  // neither keeps both empty, and AddSensor then can't match it by id or name.
  if (s.name.empty()) s.name = HealthWord(member, "FanName");
  if (s.id.empty()) s.id = s.name;
  s.upper_critical = NumberOf(member, "UpperThresholdCritical");
  s.upper_fatal = NumberOf(member, "UpperThresholdFatal");
  s.lower_critical = NumberOf(member, "LowerThresholdCritical");
  s.physical_context = HealthWord(member, "PhysicalContext");
  ReadStatus(member, &s.health, &s.state);
  return s;
}

// Exact, case-sensitive matches. Percent alone does not tell what is measured, so it counts as a
// fan only in the "Fan" context: Percent with "Room" is kOther.
SensorKind KindOfSensor(const std::string& type, const std::string& context) {
  if (type == "Temperature") return SensorKind::kTemperature;
  if (type == "Voltage") return SensorKind::kVoltage;
  if (type == "Current") return SensorKind::kCurrent;
  if (type == "Power") return SensorKind::kPower;
  if (type == "Rotational" || (type == "Percent" && context == "Fan")) return SensorKind::kFan;
  return SensorKind::kOther;
}

}  // namespace

// Cuts to at most max bytes, not characters, without leaving half a UTF-8 character at the end. It
// may return fewer bytes than max.
std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte left out, and it exists because the text is longer than max. For
  // "aé" (61 C3 A9) and max 2 it is A9, a continuation byte, so end moves back to C3 and the
  // result is "a".
  size_t end = max;
  // Back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return std::string(text.substr(0, end));
}

// Short text of a member, cut to kMaxHealthWordBytes. A missing, null or non-string member gives
// "", so callers can't tell these from an empty text.
std::string HealthWord(const Json& object, std::string_view key) {
  const Json& v = MemberOf(object, key);
  return v.is_string() ? CutText(v.get_ref<const std::string&>(), kMaxHealthWordBytes) : "";
}

// Takes integers and fractions alike, but not numbers written as text: "42" is unset. Unset is
// kept apart from a true reading of 0.
std::optional<double> NumberOf(const Json& object, std::string_view key) {
  const Json& v = MemberOf(object, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<HealthLevel> HealthOf(const Json& status, std::string_view key) {
  const Json& v = MemberOf(status, key);
  if (!v.is_string()) return std::nullopt;
  return HealthLevelFrom(v.get_ref<const std::string&>());
}

// Gives nullopt only when there is no Status object. A Status with nothing usable in it gives a
// record with its healths unset and no conditions.
std::optional<StatusHealth> StatusFrom(const Json& resource) {
  const Json& status = MemberOf(resource, "Status");
  if (!status.is_object()) return std::nullopt;
  StatusHealth out;
  out.health = HealthOf(status, "Health");
  out.rollup = HealthOf(status, "HealthRollup");
  const Json& conditions = MemberOf(status, "Conditions");
  if (conditions.is_array()) {
    for (const Json& c : conditions) {
      if (!c.is_object()) continue;
      // Tested after the type check, so entries that are no objects don't use up the limit.
      // Conditions past it are left out without a count.
      if (out.conditions.size() == kMaxHealthConditions) break;
      HealthCondition condition;
      condition.message_id = HealthWord(c, "MessageId");
      // A missing or unrecognised severity leaves the default of HealthCondition in place.
      if (auto level = HealthOf(c, "Severity")) condition.severity = *level;
      condition.origin = HealthWord(MemberOf(c, "OriginOfCondition"), "@odata.id");
      const Json& message = MemberOf(c, "Message");
      // Read without HealthWord because a message has its own length limit.
      if (message.is_string()) {
        condition.message = CutText(message.get_ref<const std::string&>(), kMaxHealthMessageBytes);
      }
      out.conditions.push_back(std::move(condition));
    }
  }
  return out;
}

// States in which a sensor of a powered-off host is not expected to work; AddSensor uses it to
// discard their warnings. Case is ignored, and an empty state is not offline.
bool OfflineState(std::string_view state) {
  return EqualFold(state, "StandbyOffline") || EqualFold(state, "Absent") ||
         EqualFold(state, "UnavailableOffline") || EqualFold(state, "Offline");
}

SensorReading TemperatureFrom(const Json& member, const std::string& chassis) {
  SensorReading s = OldRecord(member, chassis, SensorKind::kTemperature);
  s.reading = NumberOf(member, "ReadingCelsius");
  s.unit = "Cel";
  return s;
}

SensorReading FanFrom(const Json& member, const std::string& chassis) {
  SensorReading s = OldRecord(member, chassis, SensorKind::kFan);
  s.reading = NumberOf(member, "Reading");
  s.unit = HealthWord(member, "ReadingUnits");
  // Brings the deprecated spelling to the sign that SubsystemFanFrom uses. Other units, such as
  // RPM, pass through as written.
  if (s.unit == "Percent") s.unit = "%";
  return s;
}

SensorReading VoltageFrom(const Json& member, const std::string& chassis) {
  SensorReading s = OldRecord(member, chassis, SensorKind::kVoltage);
  s.reading = NumberOf(member, "ReadingVolts");
  s.unit = "V";
  return s;
}

// Deprecated counterpart of SubsystemSupplyFrom. The id and name set here are what AddPowerSupply
// matches the two by.
PowerSupplyHealth PowerSupplyFrom(const Json& member, const std::string& chassis) {
  PowerSupplyHealth p;
  p.chassis = chassis;
  p.id = IdOf(member, "MemberId");
  p.name = HealthWord(member, "Name");
  if (p.id.empty()) p.id = p.name;
  ReadStatus(member, &p.health, &p.state);
  p.input_watts = NumberOf(member, "PowerInputWatts");
  p.output_watts = NumberOf(member, "LastPowerOutputWatts");
  // Used only when LastPowerOutputWatts is missing or no number; a reported 0 there is a value and
  // stays.
  if (!p.output_watts) p.output_watts = NumberOf(member, "PowerOutputWatts");
  p.capacity_watts = NumberOf(member, "PowerCapacityWatts");
  return p;
}

ChassisPower PowerControlFrom(const Json& member, const std::string& chassis) {
  ChassisPower p;
  p.chassis = chassis;
  p.consumed_watts = NumberOf(member, "PowerConsumedWatts");
  // The limit sits one object deeper than the consumption; without PowerLimit it is unset.
  p.limit_watts = NumberOf(MemberOf(member, "PowerLimit"), "LimitInWatts");
  return p;
}

SensorReading SensorFrom(const Json& sensor, const std::string& chassis) {
  SensorReading s;
  s.chassis = chassis;
  s.id = HealthWord(sensor, "Id");
  s.name = HealthWord(sensor, "Name");
  if (s.id.empty()) s.id = s.name;
  s.physical_context = HealthWord(sensor, "PhysicalContext");
  // Needs physical_context, so that field has to be filled before this line.
  s.kind = KindOfSensor(HealthWord(sensor, "ReadingType"), s.physical_context);
  s.reading = NumberOf(sensor, "Reading");
  s.unit = HealthWord(sensor, "ReadingUnits");
  s.upper_critical = Threshold(sensor, "UpperCritical");
  s.upper_fatal = Threshold(sensor, "UpperFatal");
  s.lower_critical = Threshold(sensor, "LowerCritical");
  ReadStatus(sensor, &s.health, &s.state);
  return s;
}

SensorReading SubsystemFanFrom(const Json& fan, const std::string& chassis) {
  SensorReading s;
  s.kind = SensorKind::kFan;
  s.chassis = chassis;
  s.id = HealthWord(fan, "Id");
  s.name = HealthWord(fan, "Name");
  if (s.id.empty()) s.id = s.name;
  s.physical_context = HealthWord(fan, "PhysicalContext");
  const Json& speed = MemberOf(fan, "SpeedPercent");
  // Revolutions are preferred over the percentage: SpeedRPM 4200 beside Reading 35 gives 4200 RPM.
  // Value and unit are set together in each branch so they can't get mixed.
  if (auto rpm = NumberOf(speed, "SpeedRPM")) {
    s.reading = rpm;
    s.unit = "RPM";
  } else {
    s.reading = NumberOf(speed, "Reading");
    s.unit = "%";
  }
  ReadStatus(fan, &s.health, &s.state);
  return s;
}

// metrics may be null or empty, as for a supply without a Metrics resource; the input and output
// watts are then unset and the rest is still filled.
PowerSupplyHealth SubsystemSupplyFrom(const Json& supply, const Json& metrics,
                                      const std::string& chassis) {
  PowerSupplyHealth p;
  p.chassis = chassis;
  p.id = HealthWord(supply, "Id");
  p.name = HealthWord(supply, "Name");
  if (p.id.empty()) p.id = p.name;
  ReadStatus(supply, &p.health, &p.state);
  p.capacity_watts = NumberOf(supply, "PowerCapacityWatts");
  p.input_watts = NumberOf(MemberOf(metrics, "InputPowerWatts"), "Reading");
  p.output_watts = NumberOf(MemberOf(metrics, "OutputPowerWatts"), "Reading");
  return p;
}

ChassisPower EnvironmentPowerFrom(const Json& metrics, const std::string& chassis) {
  ChassisPower p;
  p.chassis = chassis;
  p.consumed_watts = NumberOf(MemberOf(metrics, "PowerWatts"), "Reading");
  // The limit is a setting, so its value is under SetPoint and not under Reading.
  p.limit_watts = NumberOf(MemberOf(metrics, "PowerLimitWatts"), "SetPoint");
  return p;
}

DriveHealth DriveFrom(const Json& drive) {
  DriveHealth d;
  d.id = HealthWord(drive, "Id");
  d.name = HealthWord(drive, "Name");
  if (d.id.empty()) d.id = d.name;
  d.model = HealthWord(drive, "Model");
  d.serial_number = HealthWord(drive, "SerialNumber");
  const Json& capacity = MemberOf(drive, "CapacityBytes");
  // A size past the int64 range or below zero is no size.
  if (capacity.is_number_unsigned() &&
      capacity.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    // The cast can't overflow, because the condition above has limited the value to INT64_MAX.
    d.capacity_bytes = static_cast<int64_t>(capacity.get<uint64_t>());
  } else if (capacity.is_number_integer() && !capacity.is_number_unsigned() &&
             capacity.get<int64_t>() >= 0) {
    // Serves integers held as signed. A size written as a fraction or with an exponent, such as
    // 1.0e12, matches neither branch and leaves the capacity unset.
    d.capacity_bytes = capacity.get<int64_t>();
  }
  ReadStatus(drive, &d.health, &d.state);
  d.life_left_percent = NumberOf(drive, "PredictedMediaLifeLeftPercent");
  const Json& predicted = MemberOf(drive, "FailurePredicted");
  // Left untouched unless the drive gives a real boolean; null or a text such as "true" is not
  // taken as a prediction.
  if (predicted.is_boolean()) d.failure_predicted = predicted.get<bool>();
  return d;
}

NicLink NicFrom(const Json& nic) {
  NicLink n;
  n.id = HealthWord(nic, "Id");
  n.name = HealthWord(nic, "Name");
  if (n.id.empty()) n.id = n.name;
  n.mac_address = HealthWord(nic, "MACAddress");
  // The address in use comes first, and the permanent one stands in when it is missing or empty.
  if (n.mac_address.empty()) n.mac_address = HealthWord(nic, "PermanentMACAddress");
  n.link_status = HealthWord(nic, "LinkStatus");
  n.speed_mbps = NumberOf(nic, "SpeedMbps");
  return n;
}

// Sensors, supplies, drives and interfaces share one cap; chassis and power records don't count
// towards it. The comparison guards the unsigned subtraction, which would wrap to a huge number if
// more were held than allowed. With a cap of 100 and 60 + 4 + 30 held, 6 places are left.
size_t HealthCollector::Room() const {
  const HealthReport& r = report_;
  const size_t held = r.sensors.size() + r.power_supplies.size() + r.drives.size() + r.nics.size();
  return held >= kMaxHealthSensors ? 0 : kMaxHealthSensors - held;
}

// Called after the check for repeats, so that dropped counts records lost for lack of room and not
// duplicates. It reserves nothing: the caller must store its record right after a true.
bool HealthCollector::Admit() {
  if (HasRoom()) return true;
  ++report_.dropped;
  return false;
}

bool HealthCollector::HoldsSource(const std::string& source) const {
  // An empty source is never held; otherwise records without a link would be taken for one
  // another.
  return !source.empty() && sources_.contains(source);
}

// Stores a sensor unless it is already held, first by its link and then by id or name. The second
// test joins the two schemas: a sensor named "CPU1 Temp" is recognised in the old record with
// MemberId "0" by the name alone. A false return means a repeat or no room.
bool HealthCollector::AddSensor(SensorReading sensor, const std::string& source) {
  if (HoldsSource(source)) return false;
  for (const SensorReading& held : report_.sensors) {
    // Ids are compared only within one kind and chassis, so fan "1" and temperature "1" are both
    // kept.
    if (held.kind != sensor.kind || held.chassis != sensor.chassis) continue;
    if ((!sensor.id.empty() && held.id == sensor.id) ||
        (!sensor.name.empty() && held.name == sensor.name)) {
      return false;
    }
  }
  if (!Admit()) return false;
  // Remembered only once the record is admitted, so HoldsSource does not vouch for a sensor that
  // was refused here.
  if (!source.empty()) sources_.insert(source);
  // A powered-off host's standby sensors are no failure, whatever health they show.
  if (host_off_ && OfflineState(sensor.state) && sensor.health &&
      (*sensor.health == HealthLevel::kWarning || *sensor.health == HealthLevel::kCritical)) {
    // Unset rather than set to OK, as the true health is unknown while the host is off. The
    // reading and state are kept.
    sensor.health.reset();
  }
  report_.sensors.push_back(std::move(sensor));
  return true;
}

// Stores a supply or merges it into the one held for the same chassis and id or name. The held
// health and state stay as they are. If it has a capacity of 800 and no input, a second record
// with 750 and 210 makes it 800 and 210. The return is false after a merge too.
bool HealthCollector::AddPowerSupply(PowerSupplyHealth supply) {
  for (PowerSupplyHealth& held : report_.power_supplies) {
    if (held.chassis != supply.chassis) continue;
    if ((!supply.id.empty() && held.id == supply.id) ||
        (!supply.name.empty() && held.name == supply.name)) {
      // The other schema may carry the watts this one left out.
      if (!held.input_watts) held.input_watts = supply.input_watts;
      if (!held.output_watts) held.output_watts = supply.output_watts;
      if (!held.capacity_watts) held.capacity_watts = supply.capacity_watts;
      return false;
    }
  }
  if (!Admit()) return false;
  report_.power_supplies.push_back(std::move(supply));
  return true;
}

void HealthCollector::AddPower(ChassisPower power) {
  // An empty record would otherwise create a row for the chassis with nothing in it.
  if (!power.consumed_watts && !power.limit_watts) return;
  for (ChassisPower& held : report_.power) {
    // Keeps one row per chassis, in which the first value of each kind stays. These rows are
    // limited by no cap here, so Admit is not asked.
    if (held.chassis != power.chassis) continue;
    if (!held.consumed_watts) held.consumed_watts = power.consumed_watts;
    if (!held.limit_watts) held.limit_watts = power.limit_watts;
    return;
  }
  report_.power.push_back(std::move(power));
}

bool HealthCollector::AddDrive(DriveHealth drive) {
  for (const DriveHealth& held : report_.drives) {
    // Both have to agree, because an id such as "0" can occur under two controllers; with
    // different serial numbers they are two drives.
    if (held.id == drive.id && held.serial_number == drive.serial_number) return false;
  }
  if (!Admit()) return false;
  report_.drives.push_back(std::move(drive));
  return true;
}

bool HealthCollector::AddNic(NicLink nic) {
  for (const NicLink& held : report_.nics) {
    // NicFrom puts the name in a missing id, so an empty id means the interface has neither. Such
    // interfaces can't be compared and are all kept while there is room.
    if (!nic.id.empty() && held.id == nic.id) return false;
  }
  if (!Admit()) return false;
  report_.nics.push_back(std::move(nic));
  return true;
}

}  // namespace vardel::bmc
