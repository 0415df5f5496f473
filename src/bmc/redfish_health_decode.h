#pragma once

// The pure half of the Redfish health reading: what the driver makes of each decoded
// resource (a status, a sensor of either thermal/power schema, a drive, a network
// interface), and the merge that keeps one record per sensor when a chassis serves both
// schemas. Values a BMC leaves null, absent or mistyped stay empty, never 0.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bmc/health.h"

namespace vardel::bmc {

// Texts kept of a BMC's names and ids, and of a condition's message; longer ones are cut
// (at a UTF-8 character boundary).
inline constexpr size_t kMaxHealthWordBytes = 256;
inline constexpr size_t kMaxHealthMessageBytes = 1024;

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutText(std::string_view text, size_t max);

// object[key] as a text (cut to kMaxHealthWordBytes), "" when missing or not a text.
std::string HealthWord(const Json& object, std::string_view key);
// object[key] as a number (not a boolean); nothing when missing, null or of another type.
std::optional<double> NumberOf(const Json& object, std::string_view key);
// A health member: the level of a text, nothing for null, absent or another type.
std::optional<HealthLevel> HealthOf(const Json& status, std::string_view key);

// The resource's "Status" (Health, HealthRollup, the first kMaxHealthConditions
// Conditions); nothing when it has none or it is not an object.
std::optional<StatusHealth> StatusFrom(const Json& resource);

// Whether a sensor in this state is one the host's power-off took away (standby, absent,
// offline): while the host is off, its warning or critical health is no failure and is
// left out (HealthCollector).
bool OfflineState(std::string_view state);

// Records of the deprecated schema: Thermal.Temperatures[] / Fans[], Power.Voltages[] /
// PowerSupplies[] / PowerControl[] members.
SensorReading TemperatureFrom(const Json& member, const std::string& chassis);
SensorReading FanFrom(const Json& member, const std::string& chassis);
SensorReading VoltageFrom(const Json& member, const std::string& chassis);
PowerSupplyHealth PowerSupplyFrom(const Json& member, const std::string& chassis);
ChassisPower PowerControlFrom(const Json& member, const std::string& chassis);

// Records of the current schema: a Sensors member (its kind from ReadingType), a
// ThermalSubsystem Fans member, a PowerSubsystem PowerSupplies member with the metrics it
// links (`metrics` {} when not read), an EnvironmentMetrics resource's power.
SensorReading SensorFrom(const Json& sensor, const std::string& chassis);
SensorReading SubsystemFanFrom(const Json& fan, const std::string& chassis);
PowerSupplyHealth SubsystemSupplyFrom(const Json& supply, const Json& metrics,
                                      const std::string& chassis);
ChassisPower EnvironmentPowerFrom(const Json& metrics, const std::string& chassis);

DriveHealth DriveFrom(const Json& drive);
NicLink NicFrom(const Json& nic);

// One report put together record by record: a sensor already held (the same kind and
// chassis, and the same id, name or source link) is not added twice, and past
// kMaxHealthSensors records every further one is counted as dropped.
class HealthCollector {
 public:
  // The host's power state as the system resource gave it: sensors are read as those of a
  // host that is off unless it says "On".
  void SetHostPower(std::string_view state) { host_off_ = state != "On"; }
  // Whether one more record would still be kept (false once the bound is reached), and how
  // many more would.
  bool HasRoom() const { return Room() > 0; }
  size_t Room() const;
  // Adds the record unless it repeats one; false when it was dropped or repeated.
  // `source` is the resource the record was read from ("" when unknown), for the readings
  // that point at it (DataSourceUri).
  bool AddSensor(SensorReading sensor, const std::string& source = "");
  // Whether a reading pointing at `source` repeats a sensor already held.
  bool HoldsSource(const std::string& source) const;
  bool AddPowerSupply(PowerSupplyHealth supply);
  // Merges a chassis' draw and limit: a value already read is kept.
  void AddPower(ChassisPower power);
  bool AddDrive(DriveHealth drive);
  bool AddNic(NicLink nic);
  // Records listed past the bound and never read.
  void CountDropped(size_t records) { report_.dropped += records; }

  HealthReport& report() { return report_; }

 private:
  bool Admit();
  HealthReport report_;
  std::set<std::string> sources_;
  bool host_off_ = false;
};

}  // namespace vardel::bmc
