#pragma once

// How the Redfish client treats a busy BMC (503): when a read is asked again, how long the
// BMC is then left alone, how long an order waits before it sends a refused action again.
// Pure functions of the answer, the tries made and the time left, so that each rule is read
// (and tested) on its own; the client only carries their choices out.

#include <chrono>
#include <optional>
#include <string_view>

#include "net/http_client.h"

namespace vardel::bmc {

// After a 503 that its retry did not cure, a client asks its BMC nothing for this long at
// least (or as long as the BMC's Retry-After asks, up to the most below): a scan of the
// fleet does not ask a busy BMC again, the next scan (a minute later) does.
inline constexpr std::chrono::seconds kBusyPauseMin{5};
inline constexpr std::chrono::seconds kBusyPauseMax{50};
// Without a Retry-After, a read answered 503 is asked again after this pause (if it fits),
// or after the delay its body names when the time-out holds that.
inline constexpr std::chrono::milliseconds kRetryPause{1000};
// How many more times a read answered 503 is asked, each only where the time-out holds the
// pause: a controller that restarts answers 503 for several seconds.
inline constexpr int kBusyRetries = 2;

// The delay a Retry-After value asks for: whole seconds or an HTTP date (against `now`);
// nothing for an empty or malformed value. Dates in the past ask for no delay.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);
// The delay that a 503's body names in words ("Retry in 10 seconds", "retry the operation
// after 30 seconds"), looked for in its first 4 KiB; nothing when it names none.
std::optional<std::chrono::seconds> RetryDelayInBody(std::string_view body);

// How long a BMC that answered 503 is left alone: its Retry-After, within
// [kBusyPauseMin, kBusyPauseMax].
std::chrono::seconds BusyRest(const net::HttpResponse& answer,
                              std::chrono::system_clock::time_point now);

// What a read answered 503 does next. `retries` is how many times it was asked again
// already; `left` what remains of its time-out (nothing: it has none).
struct BusyStep {
  bool again = false;                         // asked again after `pause`; else the 503 stands
  std::chrono::milliseconds pause{0};         // with `again`
  std::optional<std::chrono::seconds> asked;  // the Retry-After, for the log line
};
BusyStep NextBusyStep(const net::HttpResponse& answer, int retries,
                      std::optional<std::chrono::milliseconds> left,
                      std::chrono::system_clock::time_point now);

// What a request does that finds its BMC resting until `rest_left` from now.
enum class RestChoice {
  kGo,      // not resting: sent now
  kWait,    // an order whose time-out outlasts the rest by a second: sent when it ends
  kRefuse,  // failed at once, nothing sent
};
RestChoice OnResting(bool serves_order, std::chrono::milliseconds rest_left,
                     std::optional<std::chrono::milliseconds> left);

// How long an order waits before it sends again an action refused with 503: what the
// answer asks (Retry-After, else the delay its body names), no less than `rest_left` (the
// rest the client keeps from this BMC), at most kBusyPauseMax. Nothing for another status.
std::optional<std::chrono::milliseconds> ResendPause(const net::HttpResponse& refused,
                                                     std::chrono::milliseconds rest_left,
                                                     std::chrono::system_clock::time_point now);

}  // namespace vardel::bmc
