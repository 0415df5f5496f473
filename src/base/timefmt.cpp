/*
 * Turns a system-clock instant into the text forms declared in the header. The formatters break
 * the instant into calendar fields through the C library, in local time or UTC, and print them
 * into a stack buffer. The local forms drop the fraction of a second first, while the hour stamp
 * rounds to the hour and then prints in UTC. Nothing but constant name tables is kept between
 * calls.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace vardel {

namespace {

std::tm LocalTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::tm UtcTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// Whole seconds, rounded down even before the epoch.
SysTime FloorSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

SysTime SystemNow() { return std::chrono::system_clock::now(); }

std::string UnixDate(SysTime t) {
  // Fixed English names keep the text independent of the process locale. Both tables are indexed
  // straight from the zero-based fields, so Sunday and January must come first.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = LocalTm(FloorSeconds(t));
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s %s %2d %02d:%02d:%02d %s %04d", kDays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_zone != nullptr ? tm.tm_zone : "UTC", tm.tm_year + 1900);
  return buf;
}

SysTime RoundToHour(SysTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto hours_down = floor<hours>(since);
  // The floor goes down before the epoch too, so the rest stays within 0 to under 60 minutes.
  // 08:29:59 leaves 29:59 and gives 08:00; 08:30:00 leaves 30:00 and gives 09:00.
  auto rest = since - hours_down;
  if (rest >= minutes(30)) hours_down += hours(1);
  return SysTime(duration_cast<SysTime::duration>(hours_down));
}

std::string HourStamp(SysTime t) {
  std::tm tm = UtcTm(RoundToHour(t));
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string Rfc3339Local(SysTime t) {
  std::tm tm = LocalTm(FloorSeconds(t));
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first because division would otherwise leave it on both hours and
  // minutes. An offset of -12600 becomes 12600, then 3 hours and 1800 / 60 = 30 minutes: "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string LocalDateTime(SysTime t) {
  std::tm tm = LocalTm(FloorSeconds(t));
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string HttpDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace vardel
