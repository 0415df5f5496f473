#pragma once

// Time texts used on the wire and in logs.

#include <chrono>
#include <functional>
#include <string>

namespace vardel {

using SysTime = std::chrono::system_clock::time_point;
// Injected wherever behaviour depends on the current time, so tests can set it.
using ClockFn = std::function<SysTime()>;
SysTime SystemNow();

// Local time in the classic Unix date form: "Mon Jan  2 15:04:05 MST 2006".
std::string UnixDate(SysTime t);
// UTC rounded to the nearest whole hour (half-way rounds up): "2024-03-05T09:00".
std::string HourStamp(SysTime t);
// The instant rounded to the nearest whole hour in UTC.
SysTime RoundToHour(SysTime t);
// RFC 3339 with whole seconds and the local offset ("Z" for a zero offset).
std::string Rfc3339Local(SysTime t);
// Local "2024-03-05 07:08:09".
std::string LocalDateTime(SysTime t);
// The HTTP "Date" header form, in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(SysTime t);

}  // namespace vardel
