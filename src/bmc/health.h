#pragma once

// What the drivers read of a server's health: the system's own status, its chassis' sensors,
// power supplies, drives and network links, and the entries its event logs gained. Plain
// records; the sweep keeps the latest per server and the metrics render them from memory.
// An absent or null reading is an empty optional, never 0.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::bmc {

// The standard's health words; anything else a BMC says is kUnknown, never kCritical. The
// numbers are the metrics' values (0 ok, 1 warning, 2 critical).
enum class HealthLevel { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// "OK", "Warning", "Critical" (any letter case) or kUnknown.
inline HealthLevel HealthLevelFrom(std::string_view word) {
  auto same = [word](std::string_view w) {
    if (w.size() != word.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      char a = word[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (a != w[i]) return false;
    }
    return true;
  };
  if (same("ok")) return HealthLevel::kOk;
  if (same("warning")) return HealthLevel::kWarning;
  if (same("critical")) return HealthLevel::kCritical;
  return HealthLevel::kUnknown;
}

// Bounds per server: what a BMC lists past them is counted as dropped, not kept.
inline constexpr size_t kMaxHealthSensors = 256;        // sensors, fans, supplies, drives, links
inline constexpr size_t kMaxHealthConditions = 32;      // Status.Conditions kept
inline constexpr size_t kMaxLogEntriesPerSweep = 1024;  // event-log entries read per sweep
inline constexpr size_t kMaxKeptCriticalEntries = 16;   // newest critical entries kept

struct HealthCondition {
  std::string message_id;
  HealthLevel severity = HealthLevel::kUnknown;
  std::string origin;  // the resource the condition is about, as the BMC names it
  std::string message;
  bool operator==(const HealthCondition&) const = default;
};

// Status.Health, Status.HealthRollup and Status.Conditions of one resource.
struct StatusHealth {
  std::optional<HealthLevel> health;
  std::optional<HealthLevel> rollup;
  std::vector<HealthCondition> conditions;
  bool operator==(const StatusHealth&) const = default;
};

enum class SensorKind { kTemperature, kFan, kVoltage, kCurrent, kPower, kOther };

struct SensorReading {
  SensorKind kind = SensorKind::kOther;
  std::string chassis;  // the chassis id it was read under ("" over IPMI)
  std::string id;
  std::string name;
  std::optional<double> reading;
  std::string unit;  // the BMC's unit word: "Cel", "RPM", "%", "V", "A", "W", ...
  std::optional<double> upper_critical;
  std::optional<double> upper_fatal;
  std::optional<double> lower_critical;
  std::string physical_context;  // "CPU", "Intake", "SystemBoard", ...
  std::optional<HealthLevel> health;
  std::string state;  // Status.State ("Enabled", "Absent", "StandbyOffline", ...)
  bool operator==(const SensorReading&) const = default;
};

struct PowerSupplyHealth {
  std::string chassis;
  std::string id;
  std::string name;
  std::optional<HealthLevel> health;
  std::string state;
  std::optional<double> input_watts;
  std::optional<double> output_watts;
  std::optional<double> capacity_watts;
  bool operator==(const PowerSupplyHealth&) const = default;
};

// A chassis' power draw and its limit.
struct ChassisPower {
  std::string chassis;
  std::optional<double> consumed_watts;
  std::optional<double> limit_watts;
  bool operator==(const ChassisPower&) const = default;
};

struct DriveHealth {
  std::string id;
  std::string name;
  std::string model;
  std::string serial_number;
  std::optional<int64_t> capacity_bytes;
  std::optional<HealthLevel> health;
  std::string state;
  std::optional<double> life_left_percent;  // PredictedMediaLifeLeftPercent
  std::optional<bool> failure_predicted;
  bool operator==(const DriveHealth&) const = default;
};

struct NicLink {
  std::string id;
  std::string name;
  std::string mac_address;
  std::string link_status;  // "LinkUp", "LinkDown", "NoLink", "" when not given
  std::optional<double> speed_mbps;
  bool operator==(const NicLink&) const = default;
};

struct ChassisHealth {
  std::string id;
  StatusHealth status;
  bool operator==(const ChassisHealth&) const = default;
};

// One sweep's reading of a server's health (without its event log).
struct HealthReport {
  StatusHealth system;
  std::vector<ChassisHealth> chassis;
  std::vector<SensorReading> sensors;
  std::vector<PowerSupplyHealth> power_supplies;
  std::vector<ChassisPower> power;
  std::vector<DriveHealth> drives;
  std::vector<NicLink> nics;
  uint64_t dropped = 0;   // records past kMaxHealthSensors
  uint32_t requests = 0;  // requests (or tool runs) the reading took
  bool operator==(const HealthReport&) const = default;
};

struct LogEntry {
  std::string log;  // the log service it came from (its path, or "sel" over IPMI)
  std::string id;
  std::string created;  // as the BMC gives it (RFC 3339 over Redfish)
  HealthLevel severity = HealthLevel::kUnknown;
  std::string message_id;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

// Where one log was read to, so that every entry is counted once; a log whose newest
// entry goes back (cleared) or whose marked entry is gone (wrapped) is read anew.
struct LogMark {
  std::string last_id;
  std::string last_created;
  uint64_t entries = 0;  // entries the log held at the last read, when it says
  bool operator==(const LogMark&) const = default;
};
using LogWatermarks = std::map<std::string, LogMark>;  // by log

// One incremental read of a server's event logs.
struct EventLogReport {
  std::vector<LogEntry> new_entries;  // oldest first, at most kMaxLogEntriesPerSweep
  LogWatermarks marks;                // to pass to the next read
  bool reset_seen = false;            // a log was cleared or wrapped since the last read
  uint64_t dropped = 0;               // new entries past kMaxLogEntriesPerSweep
  uint32_t requests = 0;
  bool operator==(const EventLogReport&) const = default;
};

}  // namespace vardel::bmc
