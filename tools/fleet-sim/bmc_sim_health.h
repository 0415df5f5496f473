#pragma once

// The simulated BMC's hardware health: one chassis served in the deprecated thermal/power
// schema (Thermal, Power), the current one (Sensors, ThermalSubsystem, PowerSubsystem,
// EnvironmentMetrics) or both; temperatures that move a little at every reading and cross
// their thresholds on request, fans and power supplies that fail on request, drives under
// the system's Storage with their health and life left, and network interfaces with their
// link. The quirks of real controllers are switched on per BMC.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vardel::fleetsim {

enum class HealthSchema { kDeprecated, kCurrent, kBoth };

struct SimHealthOptions {
  HealthSchema schema = HealthSchema::kBoth;
  // The quirks: the deprecated Thermal lists a temperature twice under one MemberId; the
  // inlet temperature, one supply's output and the power limit read null; a fan's health
  // reads "Degraded" (no health word of the standard); a powered-off host's CPU sensors
  // read StandbyOffline with a "Critical" health.
  bool duplicate_ids = false;
  bool null_readings = false;
  bool odd_health = false;
  bool offline_critical = false;
  // For tests of the bounds: more sensors in the Sensors collection, and the first
  // temperature's name padded to this many bytes.
  int extra_sensors = 0;
  size_t long_name_bytes = 0;
};

// "both", "deprecated" or "current" (the word --bmc-health-schema takes).
const char* HealthSchemaName(HealthSchema schema);

class SimHealth {
 public:
  SimHealth(SimHealthOptions options, const std::string& system_id);

  // The answer body of a GET of `path` when it is one of the health resources below the
  // chassis or the system; nothing otherwise. `host_on`: the system's power is "On".
  std::optional<OrderedJson> Resource(const std::string& path, bool host_on);
  // The links and status the system and chassis resources carry.
  void AddToSystem(OrderedJson* system) const;
  void AddToChassis(OrderedJson* chassis) const;

  // A change asked through the sim endpoint: {"celsius": 97.5} (the first CPU's
  // temperature, fixed; null: moving again), {"fan_failed": true}, {"psu_failed": true},
  // {"drive_failing": true}, {"link_down": true}. An error names what it did not take.
  Error Apply(const Json& change);
  OrderedJson State() const;
  const SimHealthOptions& options() const { return options_; }

 private:
  struct Faults {
    std::optional<double> cpu_celsius;
    bool fan_failed = false;
    bool psu_failed = false;
    bool drive_failing = false;
    bool link_down = false;
    uint64_t reads = 0;
  };
  bool Deprecated() const { return options_.schema != HealthSchema::kCurrent; }
  bool Current() const { return options_.schema != HealthSchema::kDeprecated; }
  std::optional<OrderedJson> ChassisPart(const std::string& rest, bool host_on, Faults* s) const;
  std::optional<OrderedJson> SystemPart(const std::string& rest, Faults* s) const;

  const SimHealthOptions options_;
  const std::string chassis_;  // its path
  const std::string system_;
  mutable std::mutex mu_;
  Faults state_;
};

// Replaces, down to `levels`, every link object of `body` (outside "Links", actions and
// annotations) by the resource `resolve` gives for it, as a service answering $expand does.
void ExpandLinks(OrderedJson* body, int levels,
                 const std::function<std::optional<OrderedJson>(const std::string&)>& resolve);
// The $levels of an $expand query (1 when it names none), at most 6.
int ExpandLevelsOf(const std::string& query);

}  // namespace vardel::fleetsim
