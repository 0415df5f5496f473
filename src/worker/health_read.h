#pragma once

// One BMC's health read now, outside the sweep: its health reading and then its whole event
// log (from no watermark), one after the other, waited for by the calling thread (never an
// I/O thread). For the API's health route and the console's health command.

#include <chrono>
#include <cstddef>

#include "base/error.h"
#include "base/json.h"
#include "bmc/bmc_manager.h"

namespace vardel::worker {

struct HealthNow {
  Result<bmc::HealthReport> health;
  Result<bmc::EventLogReport> log;
};

// Each reading is given `limit` at most (the driver bounds its own requests by the BMC
// time-out; this bounds the whole sequence); one that takes longer fails (kTimeout).
HealthNow ReadHealthNow(bmc::BMCManager& driver, std::chrono::milliseconds limit);

// The answer: "health" (the report) or "health_error", and "event_log" (the newest
// `entries` entries, counts by severity, dropped) or "event_log_error".
OrderedJson ToJson(const HealthNow& now, size_t entries);

// The newest entries an answer shows.
inline constexpr size_t kShownLogEntries = 50;

}  // namespace vardel::worker
