/*
 * Appends the metrics text for all servers, their firmware and the sweep itself to the caller's
 * string. RenderHealthMetrics first builds one Row per server with its label values escaped, then
 * takes the metric families one at a time and goes through the rows inside each, because the text
 * format wants a family's samples together under its head. Rows point into the health records and
 * keep their labels at the same index as the items they describe, so the input must stay unchanged
 * during the call. Rfc3339Seconds supplies the number for the newest critical log entry.
 */
#include "worker/health_metrics.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace vardel::worker {

namespace {

using bmc::HealthLevel;
using Label = std::pair<std::string_view, std::string_view>;

// A label value as the text format wants it: bounded and valid (LabelValue), then escaped.
std::string Escaped(std::string_view raw) {
  // The value is bounded before escaping because a cut made afterwards could split a pair such as
  // backslash and quote, leaving a lone backslash that swallows the label's closing quote.
  const std::string v = metrics::LabelValue(raw);
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // Each input character is looked at once and the result goes to a second string, so the
    // backslashes added here are not escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// NaN and the infinities are spelled out by hand because to_chars writes them as "nan" and "inf",
// while the text format has "NaN", "+Inf" and "-Inf".
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Whole numbers (timestamps, counts, watts) as such rather than in exponent form.
    const bool whole = std::abs(v) < 1e15 && v == std::trunc(v);
    // Without the integer branch 125000000 would come out as 1.25e+08, since to_chars picks the
    // shorter form. The 1e15 bound also keeps the cast to int64_t in range. Other values get the
    // shortest digits that read back as the same double.
    auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(v))
                           : std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

// Writes one family after the other; labels are given already escaped.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Must come before the family's samples, which reuse the name kept here. Only a view is kept, so
  // the name's characters have to outlive those calls, as string literals do. The head is written
  // even when no sample follows.
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Writes one line such as name{server="a",scope="system"} 0. Label values go out as given, so
  // text from a BMC has to pass through Escaped first. An empty label list leaves out the braces,
  // as the sweep-wide series need.
  void Sample(std::initializer_list<Label> labels, double value) {
    out_ += name_;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += v;
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    AppendNumber(out_, value);
    out_ += '\n';
  }

 private:
  std::string& out_;
  std::string_view name_;
};

// The enumerator's own value becomes the sample, so the numbering of HealthLevel is part of what
// the metrics mean. Missing and kUnknown both give nothing; a number for unknown would be mistaken
// for a level by a comparison such as "at least 1".
std::optional<double> LevelValue(std::optional<HealthLevel> level) {
  if (!level || *level == HealthLevel::kUnknown) return std::nullopt;
  return static_cast<double>(*level);
}

// One server's escaped label values, computed once for every family.
struct Row {
  std::string server;
  // Raw pointers into the input's records; the map passed in keeps them alive while the rows
  // exist.
  const ServerHealth* h = nullptr;
  const bmc::HealthReport* r = nullptr;  // null before the first good sweep
  const SensorTable* t = nullptr;        // its sensors
  // Per record of the report: chassis and id/name, escaped.
  std::vector<std::array<std::string, 3>> sensors, supplies, drives, nics;
  // Entry i belongs to item i of the report's `power` and `chassis` lists.
  std::vector<std::string> power_chassis, chassis_ids;
};

// Indexed by the severity's enum value, so the order must follow HealthLevel.
const char* kSeverities[] = {"ok", "warning", "critical", "unknown"};

// Matches exact spellings, the last being the UCUM form; a fan with another unit gets no RPM
// sample.
bool IsRpm(std::string_view unit) { return unit == "RPM" || unit == "rpm" || unit == "{rev}/min"; }

}  // namespace

// Checks the date and time at fixed positions, then an optional fraction, then the zone, which
// must end the text. For "2024-05-01T10:00:00+02:00" the date is day 19844, or 1714521600 s;
// adding 36000 s for the time and taking off 7200 s for the offset gives 1714550400.
std::optional<double> Rfc3339Seconds(std::string_view t) {
  // Reads exactly `len` digits. It refuses to run past the end and leaves `out` alone on failure,
  // so signs, blanks and short fields are rejected.
  auto num = [&t](size_t pos, size_t len, int* out) {
    if (pos + len > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0;
  int mo = 0;
  int d = 0;
  int h = 0;
  int mi = 0;
  int s = 0;
  // The shortest valid text has 19 characters of date and time plus a "Z". The length test has to
  // stay first, because the direct accesses to `t` after it rely on it.
  if (t.size() < 20 || !num(0, 4, &y) || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' ||
      !num(8, 2, &d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !num(11, 2, &h) ||
      t[13] != ':' || !num(14, 2, &mi) || t[16] != ':' || !num(17, 2, &s)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // Days are only checked roughly here; the calendar check further down knows the month's length.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t pos = 19;
  double frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    double scale = 0.1;
    ++pos;
    const size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. A point
      // without digits is rejected below.
      frac += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z') && pos + 1 == t.size()) {
    offset = 0;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    int oh = 0;
    int om = 0;
    if (!num(pos + 1, 2, &oh) || !num(pos + 4, 2, &om) || oh > 23 || om > 59) return std::nullopt;
    // The sign is that of local time against UTC, so the offset is subtracted at the end: "-05:00"
    // gives -18000 and thus moves the result five hours later.
    offset = (oh * 60 + om) * 60 * (t[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Catches dates that pass the range test but do not exist, such as 30 February, or 29 February
  // in 2023.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return static_cast<double>(days) * 86400 + h * 3600 + mi * 60 + s - offset + frac;
}

void RenderHealthMetrics(const HealthMetricsInput& in, std::string& out) {
  Writer w(out);
  std::vector<Row> rows;
  // Without a health map there are no rows, and the per-server families below consist of their
  // heads alone.
  if (in.health != nullptr) {
    rows.reserve(in.health->size());
    for (const auto& [name, rec] : *in.health) {
      Row& row = rows.emplace_back();
      row.server = Escaped(name);
      row.h = rec.get();
      row.r = rec->report.get();
      // A server without a report keeps its row, since its system status and log counts may still
      // be written. Its sensor table pointer stays null too, so loops that test `t` never index
      // the empty label list.
      if (row.r == nullptr) continue;
      row.t = rec->sensors.get();
      for (size_t i = 0; row.t != nullptr && i < row.t->size(); ++i) {
        const SensorView v = row.t->View(i);
        // The third slot is unused for sensors; the array type is shared with the other
        // components.
        row.sensors.push_back({Escaped(v.chassis), Escaped(v.label), ""});
      }
      for (const auto& p : row.r->power_supplies) {
        row.supplies.push_back({Escaped(p.chassis), Escaped(p.id), Escaped(p.name)});
      }
      for (const auto& d : row.r->drives) {
        row.drives.push_back({Escaped(d.id), Escaped(d.name), Escaped(d.model)});
      }
      for (const auto& n : row.r->nics) {
        row.nics.push_back({Escaped(n.id), Escaped(n.name), Escaped(n.mac_address)});
      }
      for (const auto& p : row.r->power) row.power_chassis.push_back(Escaped(p.chassis));
      for (const auto& c : row.r->chassis) row.chassis_ids.push_back(Escaped(c.id));
    }
  }

  // The system's status: the power reading's, else the one the sweep read.
  auto system_of = [](const Row& row) -> const bmc::StatusHealth* {
    // Both pointers refer into the record. Null means that neither source exists, and the callers
    // then skip the server.
    if (row.h->system) return &*row.h->system;
    return row.r != nullptr ? &row.r->system : nullptr;
  };
  w.Head("vardel_server_health", "gauge",
         "Health of the server's system (scope system: its own; rollup: with its parts): 0 ok, "
         "1 warning, 2 critical; absent when the BMC gave no standard word.");
  for (const Row& row : rows) {
    const bmc::StatusHealth* st = system_of(row);
    if (st == nullptr) continue;
    if (auto v = LevelValue(st->health))
      w.Sample({{"server", row.server}, {"scope", "system"}}, *v);
    if (auto v = LevelValue(st->rollup))
      w.Sample({{"server", row.server}, {"scope", "rollup"}}, *v);
  }
  w.Head("vardel_chassis_health", "gauge",
         "Health of a chassis of the server (its rollup, else its own): 0 ok, 1 warning, 2 "
         "critical.");
  for (const Row& row : rows) {
    if (row.r == nullptr) continue;
    for (size_t i = 0; i < row.r->chassis.size(); ++i) {
      // The level is taken from RollupOf rather than from either field directly; a chassis without
      // a usable level gets no series.
      if (auto v = LevelValue(RollupOf(row.r->chassis[i].status))) {
        w.Sample({{"server", row.server}, {"chassis", row.chassis_ids[i]}}, *v);
      }
    }
  }
  w.Head("vardel_server_health_conditions", "gauge",
         "Conditions the BMC lists on the server's system, by severity.");
  for (const Row& row : rows) {
    const bmc::StatusHealth* st = system_of(row);
    if (st == nullptr || st->conditions.empty()) continue;
    // One slot per severity value. Two warnings and one critical give {0, 2, 1, 0}, and only the
    // two filled slots become samples.
    std::array<size_t, 4> n{};
    for (const auto& c : st->conditions) ++n[static_cast<size_t>(c.severity)];
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i] > 0) w.Sample({{"server", row.server}, {"severity", kSeverities[i]}}, double(n[i]));
    }
  }

  // Sensors, one family per kind and value.
  struct SensorFamily {
    const char* name;
    const char* help;
    bmc::SensorKind kind;
    std::optional<double> (*value)(const SensorView&);
  };
  static const SensorFamily kSensorFamilies[] = {
      {"vardel_temperature_celsius", "A temperature sensor's reading.",
       bmc::SensorKind::kTemperature, [](const SensorView& s) { return s.reading; }},
      {"vardel_temperature_upper_critical_celsius",
       "The BMC's upper critical threshold of a temperature sensor.", bmc::SensorKind::kTemperature,
       [](const SensorView& s) { return s.upper_critical; }},
      {"vardel_temperature_upper_fatal_celsius",
       "The BMC's upper fatal threshold of a temperature sensor.", bmc::SensorKind::kTemperature,
       [](const SensorView& s) { return s.upper_fatal; }},
      {"vardel_fan_speed_rpm", "A fan's speed, where the BMC gives it in RPM.",
       bmc::SensorKind::kFan,
       [](const SensorView& s) { return IsRpm(s.unit) ? s.reading : std::optional<double>(); }},
      {"vardel_fan_speed_ratio", "A fan's speed as a share of its full speed (0 to 1).",
       bmc::SensorKind::kFan,
       [](const SensorView& s) {
         // A reading of 45 percent becomes 0.45. The unit decides between this family and the RPM
         // one, so a fan appears in at most one of them.
         return s.unit == "%" && s.reading ? std::optional<double>(*s.reading / 100)
                                           : std::optional<double>();
       }},
      {"vardel_voltage_volts", "A voltage sensor's reading.", bmc::SensorKind::kVoltage,
       [](const SensorView& s) { return s.reading; }},
      {"vardel_current_amperes", "A current sensor's reading.", bmc::SensorKind::kCurrent,
       [](const SensorView& s) { return s.reading; }},
      {"vardel_power_sensor_watts", "A power sensor's reading.", bmc::SensorKind::kPower,
       [](const SensorView& s) { return s.reading; }},
  };
  for (const SensorFamily& f : kSensorFamilies) {
    w.Head(f.name, "gauge", f.help);
    // The physical context on the temperature reading only: the thresholds join it by sensor.
    const bool with_context = std::string_view(f.name) == "vardel_temperature_celsius";
    for (const Row& row : rows) {
      if (row.t == nullptr) continue;
      for (size_t i = 0; i < row.t->size(); ++i) {
        const SensorView s = row.t->View(i);
        if (s.kind != f.kind) continue;
        auto v = f.value(s);
        if (!v) continue;
        // Labels were stored in the table's order, so the same index fits both.
        const auto& l = row.sensors[i];
        if (with_context) {
          const std::string ctx = Escaped(s.physical_context);
          w.Sample({{"server", row.server}, {"chassis", l[0]}, {"sensor", l[1]}, {"context", ctx}},
                   *v);
        } else {
          w.Sample({{"server", row.server}, {"chassis", l[0]}, {"sensor", l[1]}}, *v);
        }
      }
    }
  }
  w.Head("vardel_sensor_health", "gauge",
         "Health of a sensor or fan as the BMC states it: 0 ok, 1 warning, 2 critical. Sensors "
         "of a powered-off host that are offline or absent are left out.");
  // Indexed by the kind's enum value, so the order must follow SensorKind. Kind "other" has no
  // reading family above and shows up only in this one.
  static const char* kKinds[] = {"temperature", "fan", "voltage", "current", "power", "other"};
  for (const Row& row : rows) {
    if (row.t == nullptr) continue;
    for (size_t i = 0; i < row.t->size(); ++i) {
      const SensorView s = row.t->View(i);
      // Only this family looks at the state. The reading families above write whatever value the
      // sensor gives.
      if (s.state == "Absent" || s.state == "StandbyOffline" || s.state == "UnavailableOffline") {
        continue;
      }
      auto v = LevelValue(s.health);
      if (!v) continue;
      const auto& l = row.sensors[i];
      w.Sample({{"server", row.server},
                {"chassis", l[0]},
                {"sensor", l[1]},
                {"kind", kKinds[static_cast<size_t>(s.kind)]}},
               *v);
    }
  }

  // Same scheme as the sensor families, without a kind: each supply is offered to each family.
  struct SupplyFamily {
    const char* name;
    const char* help;
    std::optional<double> (*value)(const bmc::PowerSupplyHealth&);
  };
  static const SupplyFamily kSupplyFamilies[] = {
      {"vardel_power_supply_health", "A power supply's health: 0 ok, 1 warning, 2 critical.",
       [](const bmc::PowerSupplyHealth& p) {
         // An empty bay must not show up as a failing supply. The watt families do not test the
         // state and depend on the value being there.
         return p.state == "Absent" ? std::optional<double>() : LevelValue(p.health);
       }},
      {"vardel_power_supply_input_watts", "A power supply's input power.",
       [](const bmc::PowerSupplyHealth& p) { return p.input_watts; }},
      {"vardel_power_supply_output_watts", "A power supply's output power.",
       [](const bmc::PowerSupplyHealth& p) { return p.output_watts; }},
      {"vardel_power_supply_capacity_watts", "A power supply's rated capacity.",
       [](const bmc::PowerSupplyHealth& p) { return p.capacity_watts; }},
  };
  for (const SupplyFamily& f : kSupplyFamilies) {
    w.Head(f.name, "gauge", f.help);
    for (const Row& row : rows) {
      if (row.r == nullptr) continue;
      for (size_t i = 0; i < row.r->power_supplies.size(); ++i) {
        auto v = f.value(row.r->power_supplies[i]);
        if (!v) continue;
        const auto& l = row.supplies[i];
        w.Sample({{"server", row.server}, {"chassis", l[0]}, {"psu", l[1]}, {"name", l[2]}}, *v);
      }
    }
  }
  // Two passes over the rows, first for consumption and then for the limit, because writing both
  // values in one pass would mix samples of two families.
  for (int limit = 0; limit < 2; ++limit) {
    if (limit == 0) {
      w.Head("vardel_chassis_power_consumed_watts", "gauge", "A chassis' power draw.");
    } else {
      w.Head("vardel_chassis_power_limit_watts", "gauge", "A chassis' power limit.");
    }
    for (const Row& row : rows) {
      if (row.r == nullptr) continue;
      for (size_t i = 0; i < row.r->power.size(); ++i) {
        const auto& p = row.r->power[i];
        auto v = limit == 0 ? p.consumed_watts : p.limit_watts;
        if (v) w.Sample({{"server", row.server}, {"chassis", row.power_chassis[i]}}, *v);
      }
    }
  }

  struct DriveFamily {
    const char* name;
    const char* help;
    std::optional<double> (*value)(const bmc::DriveHealth&);
  };
  static const DriveFamily kDriveFamilies[] = {
      {"vardel_drive_health", "A drive's health: 0 ok, 1 warning, 2 critical.",
       [](const bmc::DriveHealth& d) {
         // As with supplies, an absent drive has no health sample, whatever level the BMC gives
         // for it.
         return d.state == "Absent" ? std::optional<double>() : LevelValue(d.health);
       }},
      {"vardel_drive_life_left_ratio", "A drive's predicted media life left (0 to 1).",
       [](const bmc::DriveHealth& d) {
         // The percentage becomes a share: 87 gives 0.87.
         return d.life_left_percent ? std::optional<double>(*d.life_left_percent / 100)
                                    : std::optional<double>();
       }},
      {"vardel_drive_failure_predicted", "1 when the drive predicts its failure, else 0.",
       [](const bmc::DriveHealth& d) {
         // Three outcomes: 1 for predicted, 0 for a stated no, and no sample when the drive says
         // nothing.
         return d.failure_predicted ? std::optional<double>(*d.failure_predicted ? 1 : 0)
                                    : std::optional<double>();
       }},
  };
  for (const DriveFamily& f : kDriveFamilies) {
    w.Head(f.name, "gauge", f.help);
    for (const Row& row : rows) {
      if (row.r == nullptr) continue;
      for (size_t i = 0; i < row.r->drives.size(); ++i) {
        auto v = f.value(row.r->drives[i]);
        if (!v) continue;
        const auto& l = row.drives[i];
        w.Sample({{"server", row.server}, {"drive", l[0]}, {"name", l[1]}, {"model", l[2]}}, *v);
      }
    }
  }
  w.Head("vardel_nic_link_up", "gauge", "1 when the network interface's link is up, else 0.");
  for (const Row& row : rows) {
    if (row.r == nullptr) continue;
    for (size_t i = 0; i < row.r->nics.size(); ++i) {
      const std::string& status = row.r->nics[i].link_status;
      // An empty status means the link state is not known, which must not read as down. Every
      // other word than "LinkUp" gives 0.
      if (status.empty()) continue;
      const auto& l = row.nics[i];
      w.Sample({{"server", row.server}, {"nic", l[0]}, {"name", l[1]}, {"mac", l[2]}},
               status == "LinkUp" ? 1 : 0);
    }
  }
  w.Head("vardel_nic_speed_bytes", "gauge",
         "A network interface's link speed in bytes per second.");
  for (const Row& row : rows) {
    if (row.r == nullptr) continue;
    for (size_t i = 0; i < row.r->nics.size(); ++i) {
      auto speed = row.r->nics[i].speed_mbps;
      if (!speed) continue;
      const auto& l = row.nics[i];
      // Megabits per second to bytes per second: 1000 gives 125000000.
      w.Sample({{"server", row.server}, {"nic", l[0]}, {"name", l[1]}, {"mac", l[2]}},
               *speed * 1e6 / 8);
    }
  }

  // The event log: counts only, never a label per message.
  w.Head("vardel_event_log_entries_total", "counter",
         "Event-log entries the agent read since it started, by severity.");
  for (const Row& row : rows) {
    // Counters start to appear after the first sweep, with zeros included, so that a severity's
    // first entry later shows as an increase from 0 rather than as a new series.
    if (!row.h->swept) continue;
    for (size_t i = 0; i < row.h->log_entries.size(); ++i) {
      w.Sample({{"server", row.server}, {"severity", kSeverities[i]}},
               double(row.h->log_entries[i]));
    }
  }
  w.Head("vardel_event_log_dropped_total", "counter",
         "Event-log entries past the bound of one sweep, never read.");
  for (const Row& row : rows) {
    if (row.h->swept) w.Sample({{"server", row.server}}, double(row.h->log_dropped));
  }
  w.Head("vardel_event_log_last_critical_timestamp_seconds", "gauge",
         "Creation time of the newest critical event-log entry the agent read.");
  for (const Row& row : rows) {
    if (row.h->critical.empty()) continue;
    // The last element is taken as the newest. When its creation time does not parse, the sample
    // is left out instead of falling back to an older entry.
    if (auto t = Rfc3339Seconds(row.h->critical.back().created)) {
      w.Sample({{"server", row.server}}, *t);
    }
  }
  w.Head("vardel_server_health_sweep_timestamp_seconds", "gauge",
         "When the server's last health sweep ended.");
  for (const Row& row : rows) {
    if (!row.h->swept) continue;
    w.Sample({{"server", row.server}},
             std::chrono::duration<double>(row.h->last_sweep.time_since_epoch()).count());
  }
  w.Head("vardel_server_health_sweep_success", "gauge",
         "1 when the server's last health sweep read both its health and its event log.");
  for (const Row& row : rows) {
    // A failed sweep gives 0, while a server not swept yet has no sample, so the two can be told
    // apart.
    if (row.h->swept) w.Sample({{"server", row.server}}, row.h->last_failure.empty() ? 1 : 0);
  }

  if (in.inventories != nullptr) {
    // The facts are in the labels and the value is constant, so a firmware update ends one series
    // and starts another with the new version label.
    w.Head("vardel_firmware_info", "gauge",
           "A firmware component of the server and its version, from the last inventory; always "
           "1.");
    for (const auto& [name, info] : *in.inventories) {
      if (info.Firmware.empty()) continue;
      const std::string server = Escaped(name);
      for (const bmc::FirmwareInfo& f : info.Firmware) {
        const std::string component = Escaped(f.Name);
        const std::string version = Escaped(f.Version);
        w.Sample({{"server", server},
                  {"component", component},
                  {"version", version},
                  {"updateable", f.Updateable ? "true" : "false"}},
                 1);
      }
    }
  }

  // The period is written as soon as one is set, even before the first sweep has ended. After a
  // finished sweep it is written even when it is 0.
  if (in.period.count() > 0 || (in.pace != nullptr && in.pace->done)) {
    w.Head("vardel_health_sweep_period_seconds", "gauge", "The health sweep's period.");
    w.Sample({}, std::chrono::duration<double>(in.period).count());
  }
  if (in.pace != nullptr && in.pace->done) {
    const SweepPace& p = *in.pace;
    w.Head("vardel_health_sweep_duration_seconds", "gauge", "How long the last health sweep took.");
    w.Sample({}, std::chrono::duration<double>(p.took).count());
    w.Head("vardel_health_sweep_end_timestamp_seconds", "gauge",
           "When the last health sweep ended.");
    w.Sample({}, std::chrono::duration<double>(p.ended.time_since_epoch()).count());
    w.Head("vardel_health_sweep_servers", "gauge",
           "Servers of the last health sweep, by result (read, failed, skipped: no driver yet).");
    w.Sample({{"result", "read"}}, double(p.read));
    // Failures are derived, not counted: 10 servers with 8 read give 2 failed. Skipped servers are
    // not subtracted, so `servers` has to leave them out.
    w.Sample({{"result", "failed"}}, double(p.servers - p.read));
    w.Sample({{"result", "skipped"}}, double(p.skipped));
    w.Head("vardel_health_sweep_failures", "gauge",
           "Servers whose last health sweep reading failed, by kind.");
    for (const auto& [kind, n] : p.failures) w.Sample({{"kind", kind}}, double(n));
    w.Head("vardel_health_sweep_requests", "gauge",
           "Requests (or tool runs) the last health sweep sent.");
    w.Sample({}, double(p.requests));
  }
}

}  // namespace vardel::worker
