#pragma once

// What the IPMI driver reads of ipmitool's health output: the sensors of "sdr elist", the
// power draw of "dcmi power reading", the SEL's "sel info" and "sel elist", and the firmware
// revision of "mc info". Pure functions; output is read line by line, bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/health.h"

namespace vardel::bmc {

// The log name of the SEL in marks and entries.
inline constexpr const char* kSelLog = "sel";
// SEL lines read per run: more than any SEL holds.
inline constexpr size_t kMaxSelLines = 65536;

// The sensors with a reading among "sdr elist" lines ("Name | 30h | ok | 3.1 | 45 degrees C"):
// temperatures ("Cel"), fans ("RPM", "%"), voltages ("V"), currents ("A") and power ("W").
// Discrete sensors and those without a reading ("ns", "No Reading") are left out; a status
// column of ok/nc/cr/nr (or its threshold forms) is the health, and a supply that says
// "Failure detected" is critical. At most kMaxHealthSensors; the rest in `dropped`.
struct SdrReadings {
  std::vector<SensorReading> sensors;
  uint64_t dropped = 0;
};
SdrReadings ParseSdrElist(std::string_view output);

// "Instantaneous power reading: 180 Watts"; nothing when the output has no such reading.
std::optional<double> ParseDcmiPowerReading(std::string_view output);

struct SelInfo {
  std::optional<uint64_t> entries;
  std::string last_add;  // as an entry's time ("2023-03-14T10:22:31"), "" when not given
  bool overflow = false;
};
SelInfo ParseSelInfo(std::string_view output);

// The entries of "sel elist" lines ("   1 | 03/14/2023 | 10:22:31 | Sensor | Event |
// Asserted"): the record id (hex) as a decimal id, the time as "2023-03-14T10:22:31" ("" for
// a Pre-Init time), a severity read from the event's words (kUnknown when they say nothing
// of one). At most kMaxSelLines lines are read.
std::vector<LogEntry> ParseSelElist(std::string_view output);
// The words' severity: a deasserted event is ok, failures and critical thresholds critical,
// non-critical thresholds, correctable errors and predictions warnings.
HealthLevel SelSeverity(std::string_view event, std::string_view direction);

// "Firmware Revision : 1.28" of "mc info"; "" when absent.
std::string ParseMcFirmwareRevision(std::string_view output);

}  // namespace vardel::bmc
