/*
 * Parses the text ipmitool prints about sensors, power, event log and firmware into the health
 * types, without keeping state between calls. Each parser walks its output through ForEachLine,
 * directly for tables split by "|" or through ForEachKeyValue for "key : value" text, and skips
 * lines that do not fit. The pieces are views into the caller's output, so it must outlive the
 * call; what is returned is copied into strings. Status columns and event words are mapped to
 * health levels by StatusLevel and SelSeverity.
 */
#include "bmc/ipmi_health.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "base/ascii.h"

namespace vardel::bmc {

namespace {

// What is kept of a sensor's or an event's words.
constexpr size_t kMaxWordBytes = 128;

// std::isspace is undefined for negative values other than EOF, hence the cast for bytes of 0x80
// and above.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Word(std::string_view s) { return std::string(Trim(s).substr(0, kMaxWordBytes)); }

// Calls `each(line)` for the lines of `output`, at most `max` of them.
template <class Each>
void ForEachLine(std::string_view output, size_t max, Each each) {
  // Blank lines count towards `max` as well. A final newline adds no empty line: "a\nb\n" gives
  // two calls.
  for (size_t n = 0; !output.empty() && n < max; ++n) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  }
}

// Returns at least one field, even for an empty line, so callers may read the first without a
// check. Empty columns keep their place, and whatever follows the 16th field is dropped.
std::vector<std::string_view> Fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  while (out.size() < 16) {
    const size_t at = line.find(sep);
    out.push_back(Trim(line.substr(0, at)));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The number at the start of `text` and what follows it.
std::optional<double> LeadingNumber(std::string_view text, std::string_view* rest) {
  // Trimmed first because std::from_chars does not skip leading blanks. "45 degrees C" gives 45
  // and leaves "degrees C" in `rest`.
  text = Trim(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // std::from_chars accepts "inf" and "nan", which are no readings. `rest` is not written when
  // nothing is returned.
  if (ec != std::errc() || end == text.data() || !std::isfinite(v)) return std::nullopt;
  *rest = Trim(text.substr(static_cast<size_t>(end - text.data())));
  return v;
}

// "ns" gives no level at all, while a word not listed here gives kUnknown, so the two cases stay
// apart for the reader of the sensor.
std::optional<HealthLevel> StatusLevel(std::string_view status) {
  const std::string s = ToLower(status);
  if (s == "ok") return HealthLevel::kOk;
  if (s == "nc" || s == "lnc" || s == "unc") return HealthLevel::kWarning;
  if (s == "cr" || s == "nr" || s == "lcr" || s == "ucr" || s == "lnr" || s == "unr") {
    return HealthLevel::kCritical;
  }
  if (s == "ns") return std::nullopt;
  return HealthLevel::kUnknown;
}

// The IPMI entity of "3.1" as the physical context a Redfish sensor would name.
std::string ContextOf(std::string_view entity) {
  // The instance after the dot is cut off and the id compared whole, so "3.1" and "3.2" are both
  // CPU but "30.1" is not.
  const std::string_view id = entity.substr(0, entity.find('.'));
  if (id == "3") return "CPU";
  if (id == "7") return "SystemBoard";
  if (id == "10") return "PowerSupply";
  if (id == "29") return "Fan";
  if (id == "32") return "Memory";
  if (id == "55" || id == "64") return "Intake";
  return "";
}

// "MM/DD/YYYY" and "HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS"; "" when they are not such.
std::string SelTime(std::string_view date, std::string_view time) {
  auto digits = [](std::string_view s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // Tests lengths, separators and digit positions, not whether the month or hour is in range. The
  // sizes checked here are what the fixed offsets below rely on.
  if (date.size() != 10 || !digits(date, 0, 2) || date[2] != '/' || !digits(date, 3, 2) ||
      date[5] != '/' || !digits(date, 6, 4) || time.size() != 8 || !digits(time, 0, 2) ||
      time[2] != ':' || !digits(time, 3, 2) || time[5] != ':' || !digits(time, 6, 2)) {
    return "";
  }
  return std::string(date.substr(6, 4)) + "-" + std::string(date.substr(0, 2)) + "-" +
         std::string(date.substr(3, 2)) + "T" + std::string(time);
}

// "Key : value" lines.
template <class Visit>
void ForEachKeyValue(std::string_view output, Visit visit) {
  ForEachLine(output, 4096, [&](std::string_view line) {
    // The first colon divides the line and later ones stay in the value, which is how a time like
    // 10:22:31 survives.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    visit(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  });
}

}  // namespace

SdrReadings ParseSdrElist(std::string_view output) {
  SdrReadings out;
  ForEachLine(output, kMaxSelLines, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line, '|');
    // The reading is the fifth column, so a shorter line has none; a line without a name is
    // skipped too.
    if (f.size() < 5 || f[0].empty()) return;
    // "45 degrees C", "0 Watts, Presence detected, Failure detected", "21.56 percent, ...".
    const std::vector<std::string_view> parts = Fields(f[4], ',');
    std::string_view unit_text;
    // Splitting at commas first leaves the unit alone in the rest: "0 Watts, Presence detected"
    // gives 0 and "Watts", which the exact comparisons below need.
    std::optional<double> value = LeadingNumber(parts[0], &unit_text);
    if (!value) return;
    const std::string unit = ToLower(unit_text);
    const std::string lower_name = ToLower(f[0]);
    SensorReading s;
    if (unit == "degrees c") {
      s.kind = SensorKind::kTemperature;
      s.unit = "Cel";
    } else if (unit == "rpm") {
      s.kind = SensorKind::kFan;
      s.unit = "RPM";
    } else if (unit == "percent" && Contains(lower_name, "fan")) {
      // A percentage is taken as a fan speed just when the sensor's name says fan; other
      // percentages fall through to the return below.
      s.kind = SensorKind::kFan;
      s.unit = "%";
    } else if (unit == "volts") {
      s.kind = SensorKind::kVoltage;
      s.unit = "V";
    } else if (unit == "amps") {
      s.kind = SensorKind::kCurrent;
      s.unit = "A";
    } else if (unit == "watts") {
      s.kind = SensorKind::kPower;
      s.unit = "W";
    } else {
      return;
    }
    // The limit is tested after the unit, so `dropped` counts sensors that would have been kept,
    // not discrete ones.
    if (out.sensors.size() == kMaxHealthSensors) {
      ++out.dropped;
      return;
    }
    s.id = Word(f[1]);
    s.name = Word(f[0]);
    s.reading = value;
    s.physical_context = ContextOf(f[3]);
    s.health = StatusLevel(f[2]);
    s.state = "Enabled";
    // Part 0 is the reading itself; the states follow it. With status "ok", "0 Watts, Presence
    // detected, Failure detected" starts as kOk and ends as kCritical.
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string words = ToLower(parts[i]);
      if (Contains(words, "predictive failure")) {
        // Raises kOk alone, so a prediction does not soften a critical status. It is tested before
        // "failure detected" so that text holding both phrases counts as a prediction.
        if (s.health == HealthLevel::kOk) s.health = HealthLevel::kWarning;
      } else if (Contains(words, "failure detected") || Contains(words, "ac lost")) {
        s.health = HealthLevel::kCritical;
      }
    }
    out.sensors.push_back(std::move(s));
  });
  return out;
}

std::optional<double> ParseDcmiPowerReading(std::string_view output) {
  std::optional<double> watts;
  ForEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    // The first usable reading wins. A matching line with a bad number or another unit leaves
    // `watts` empty, so a later one can still supply it; 0 watts is a valid reading.
    if (watts || ToLower(key) != "instantaneous power reading") return;
    std::string_view unit;
    std::optional<double> v = LeadingNumber(value, &unit);
    if (v && ToLower(unit) == "watts" && *v >= 0) watts = v;
  });
  return watts;
}

SelInfo ParseSelInfo(std::string_view output) {
  SelInfo info;
  ForEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    const std::string k = ToLower(key);
    if (k == "entries") {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number, else `entries` stays unset. That differs from 0:
      // CollectEventLog skips the listing for 0 but asks for it when the count is unknown.
      if (ec == std::errc() && end == value.data() + value.size()) info.entries = n;
    } else if (k == "last add time") {
      // "03/14/2023 10:22:31"; the key's own colon split the line before the time.
      const size_t space = value.find(' ');
      if (space != std::string_view::npos) {
        // Text that is no date, such as "Not available", also has a space and gets here, but
        // SelTime turns it into "".
        info.last_add = SelTime(value.substr(0, space), Trim(value.substr(space + 1)));
      }
    } else if (k == "overflow") {
      info.overflow = ToLower(value) == "true";
    }
  });
  return info;
}

HealthLevel SelSeverity(std::string_view event, std::string_view direction) {
  const std::string e = ToLower(event);
  // An event that has gone away is ok whatever its words say, so this comes before the word lists.
  if (ToLower(direction) == "deasserted") return HealthLevel::kOk;
  static constexpr std::string_view kWarnings[] = {
      "non-critical",    "predictive failure", "redundancy degraded",
      "redundancy lost", "correctable ecc",    "correctable memory error"};
  static constexpr std::string_view kCriticals[] = {
      "non-recoverable", "critical going", "failure detected", "uncorrectable",
      "fault",           "ierr",           "thermal trip",     "power supply ac lost",
      "machine check",   "bus fatal"};
  // The warnings first: "non-critical going" is no critical crossing, "correctable" no
  // uncorrectable error.
  for (std::string_view w : kWarnings) {
    // "uncorrectable ecc" contains "correctable ecc", so the second test passes it over and the
    // critical list below picks it up by "uncorrectable".
    if (Contains(e, w) && !(w.starts_with("correctable") && Contains(e, "uncorrectable"))) {
      return HealthLevel::kWarning;
    }
  }
  for (std::string_view c : kCriticals) {
    if (Contains(e, c)) return HealthLevel::kCritical;
  }
  return HealthLevel::kUnknown;
}

std::vector<LogEntry> ParseSelElist(std::string_view output) {
  std::vector<LogEntry> out;
  ForEachLine(output, kMaxSelLines, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line, '|');
    // The direction is an optional sixth column; the first five are required.
    if (f.size() < 5) return;
    uint64_t record = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), record, 16);
    // The id must be hexadecimal to its last character, which drops headings and messages. "1a"
    // becomes the id "26".
    if (ec != std::errc() || end != f[0].data() + f[0].size()) return;
    LogEntry e;
    e.log = kSelLog;
    e.id = std::to_string(record);
    // "Pre-Init |0000000009|": a time before the BMC's clock was set, not a date.
    e.created = SelTime(f[1], f[2]);
    const std::string_view sensor = f[3];
    const std::string_view event = f[4];
    const std::string_view direction = f.size() > 5 ? f[5] : std::string_view();
    // Judged on the full event text, before the message is cut to 256 bytes, so a long sensor name
    // cannot hide the words that matter.
    e.severity = SelSeverity(event, direction);
    std::string message = std::string(sensor) + ": " + std::string(event);
    if (!direction.empty()) message += " (" + std::string(direction) + ")";
    e.message = message.substr(0, 2 * kMaxWordBytes);
    out.push_back(std::move(e));
  });
  return out;
}

std::string ParseMcFirmwareRevision(std::string_view output) {
  std::string revision;
  ForEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    // The key is compared with its exact case, unlike in the other parsers. The first non-empty
    // value is kept, trimmed and limited by Word.
    if (revision.empty() && key == "Firmware Revision") revision = Word(value);
  });
  return revision;
}

}  // namespace vardel::bmc
