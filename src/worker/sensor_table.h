#pragma once

// A sweep's sensors as the health store keeps them: one fixed-size row per sensor and one
// text pool per server, each distinct text once (chassis ids, units, states and contexts
// repeat on every sensor). A server's forty sensors take a few KiB this way instead of
// the ~15 KiB of the reading's own records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/health.h"

namespace vardel::worker {

// One sensor as read back: views into the table's pool, valid while the table lives.
struct SensorView {
  bmc::SensorKind kind = bmc::SensorKind::kOther;
  std::string_view chassis;
  // What the series label it with: its name (its id when it has none), with its id added
  // when another sensor of the chassis has the same name. The id itself is not kept.
  std::string_view label;
  std::string_view unit;
  std::string_view physical_context;
  std::string_view state;
  std::optional<double> reading;
  std::optional<double> upper_critical;
  std::optional<double> upper_fatal;
  std::optional<double> lower_critical;
  std::optional<bmc::HealthLevel> health;
};

class SensorTable {
 public:
  SensorTable() = default;
  explicit SensorTable(const std::vector<bmc::SensorReading>& sensors);

  size_t size() const { return rows_.size(); }
  SensorView View(size_t i) const;

 private:
  enum Field { kChassis, kLabel, kUnit, kContext, kState, kFields };
  struct Row {
    double values[4];  // reading, upper critical, upper fatal, lower critical; NaN: none
    uint32_t at[kFields];
    uint16_t size[kFields];
    uint8_t kind = 0;
    uint8_t health = 0;  // bmc::HealthLevel + 1; 0: none
  };
  std::string_view text(const Row& r, Field f) const {
    return std::string_view(pool_).substr(r.at[f], r.size[f]);
  }

  std::vector<Row> rows_;
  std::string pool_;
};

}  // namespace vardel::worker
