/*
 * Packs sensor readings into fixed-size rows whose texts are offsets and lengths into one shared
 * string, and unpacks a row on request. The constructor does all the writing; View only reads, so
 * the pool never moves under a view while the table is left in place and not assigned to.
 */
#include "worker/sensor_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace vardel::worker {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A reading that is itself NaN is stored as absent too.
double Stored(const std::optional<double>& v) { return v && !std::isnan(*v) ? *v : kNone; }

std::optional<double> Loaded(double v) {
  if (std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace

SensorTable::SensorTable(const std::vector<bmc::SensorReading>& sensors) {
  // Texts are bounded like the series' label values; each distinct one is kept once.
  std::map<std::string, std::pair<uint32_t, uint16_t>, std::less<>> interned;
  auto intern = [&](Row& r, Field f, std::string_view s) {
    // Cut before the lookup, so texts that agree in their first 1024 bytes share one entry, and
    // the length fits the 16-bit field.
    s = s.substr(0, std::min<size_t>(s.size(), 1024));
    auto it = interned.find(s);
    if (it == interned.end()) {
      // The offset is the pool's size before the append: "abc" then "de" in an empty pool get
      // offsets 0 and 3.
      it = interned
               .emplace(std::string(s), std::pair{static_cast<uint32_t>(pool_.size()),
                                                  static_cast<uint16_t>(s.size())})
               .first;
      pool_.append(s);
    }
    r.at[f] = it->second.first;
    r.size[f] = it->second.second;
  };
  std::set<std::pair<std::string, std::string>> seen;  // chassis, label
  rows_.reserve(sensors.size());
  for (const bmc::SensorReading& s : sensors) {
    Row r{};
    r.values[0] = Stored(s.reading);
    r.values[1] = Stored(s.upper_critical);
    r.values[2] = Stored(s.upper_fatal);
    r.values[3] = Stored(s.lower_critical);
    r.kind = static_cast<uint8_t>(s.kind);
    // Shifted by one to keep 0 free for "none"; View subtracts it again.
    r.health = s.health ? static_cast<uint8_t>(static_cast<int>(*s.health) + 1) : 0;
    intern(r, kChassis, s.chassis);
    intern(r, kUnit, s.unit);
    intern(r, kContext, s.physical_context);
    intern(r, kState, s.state);
    const std::string& label = s.name.empty() ? s.id : s.name;
    // Two sensors named "Fan" in one chassis, with ids "1" and "2", become "Fan" and "Fan (2)":
    // the first keeps its plain name.
    const bool again = !seen.emplace(s.chassis, label).second;
    intern(r, kLabel, again ? label + " (" + s.id + ")" : label);
    rows_.push_back(r);
  }
  pool_.shrink_to_fit();
}

// The index is not checked; it must be below size().
SensorView SensorTable::View(size_t i) const {
  const Row& r = rows_[i];
  SensorView v;
  v.kind = static_cast<bmc::SensorKind>(r.kind);
  v.chassis = text(r, kChassis);
  v.label = text(r, kLabel);
  v.unit = text(r, kUnit);
  v.physical_context = text(r, kContext);
  v.state = text(r, kState);
  v.reading = Loaded(r.values[0]);
  v.upper_critical = Loaded(r.values[1]);
  v.upper_fatal = Loaded(r.values[2]);
  v.lower_critical = Loaded(r.values[3]);
  if (r.health > 0) v.health = static_cast<bmc::HealthLevel>(r.health - 1);
  return v;
}

}  // namespace vardel::worker
