#include "bmc/redfish_retry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace vardel::bmc {

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty() || value.size() > 64) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past ten digits is longer than any time-out anyway.
    if (value.size() > 10) return std::chrono::seconds(std::numeric_limits<int32_t>::max());
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

std::optional<std::chrono::seconds> RetryDelayInBody(std::string_view body) {
  std::string text(body.substr(0, 4096));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto in_words = [&](size_t i) {
    return i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == ' ');
  };
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = text.find("retry"); i != std::string::npos; i = text.find("retry", i + 1)) {
    // A few words ("in", "the operation after"), then the number and its unit.
    size_t digits = i + 5;
    const size_t words_end = std::min(text.size(), digits + 32);
    while (digits < words_end && in_words(digits)) ++digits;
    size_t unit = digits;
    while (digit(unit)) ++unit;
    if (unit == digits || unit - digits > 6) continue;
    const int64_t value = std::stoll(text.substr(digits, unit - digits));
    while (unit < text.size() && text[unit] == ' ') ++unit;
    if (text.compare(unit, 3, "sec") == 0) return std::chrono::seconds(value);
  }
  return std::nullopt;
}

std::chrono::seconds BusyRest(const net::HttpResponse& answer,
                              std::chrono::system_clock::time_point now) {
  const auto asked = ParseRetryAfter(answer.Header("Retry-After"), now);
  return std::clamp<std::chrono::seconds>(asked.value_or(std::chrono::seconds(0)), kBusyPauseMin,
                                          kBusyPauseMax);
}

BusyStep NextBusyStep(const net::HttpResponse& answer, int retries,
                      std::optional<std::chrono::milliseconds> left,
                      std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  BusyStep step;
  if (answer.status != 503 || retries >= kBusyRetries) return step;
  step.asked = ParseRetryAfter(answer.Header("Retry-After"), now);
  milliseconds pause = step.asked ? milliseconds(*step.asked) : kRetryPause;
  // Room is left for the answer itself.
  const auto fits = [&](milliseconds p) { return !left || p + milliseconds(500) < *left; };
  // A delay named only in words is a hint: taken where it fits, else the short pause. A BMC
  // that names one needs time (a controller restarting): its last try goes as late as the
  // time-out allows, a second before its end.
  if (auto named = step.asked ? std::nullopt : RetryDelayInBody(answer.body)) {
    if (fits(*named)) pause = *named;
    if (retries + 1 == kBusyRetries && left) pause = std::max(pause, *left - milliseconds(1000));
  }
  if (!fits(pause)) return step;
  step.again = true;
  step.pause = pause;
  return step;
}

RestChoice OnResting(bool serves_order, std::chrono::milliseconds rest_left,
                     std::optional<std::chrono::milliseconds> left) {
  if (rest_left.count() <= 0) return RestChoice::kGo;
  if (serves_order && (!left || rest_left + std::chrono::seconds(1) < *left)) {
    return RestChoice::kWait;
  }
  return RestChoice::kRefuse;
}

std::optional<std::chrono::milliseconds> ResendPause(const net::HttpResponse& refused,
                                                     std::chrono::milliseconds rest_left,
                                                     std::chrono::system_clock::time_point now) {
  if (refused.status != 503) return std::nullopt;
  std::optional<std::chrono::seconds> asked = ParseRetryAfter(refused.Header("Retry-After"), now);
  if (!asked) asked = RetryDelayInBody(refused.body);
  const std::chrono::milliseconds pause =
      std::max<std::chrono::milliseconds>(asked.value_or(std::chrono::seconds(0)), rest_left);
  return std::min<std::chrono::milliseconds>(pause, kBusyPauseMax);
}

}  // namespace vardel::bmc
