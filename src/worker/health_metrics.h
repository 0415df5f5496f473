#pragma once

// The health series, rendered at scrape time from the health store's records in the text
// exposition format: no series object per sensor, so that thousands of servers with dozens
// of sensors each render in a fraction of a second, and a reading the BMC did not give is an
// absent series, never 0. Health values are 0 ok, 1 warning, 2 critical; a health word
// outside the standard's is no sample at all.

#include <map>
#include <optional>
#include <string>

#include "bmc/server_info.h"
#include "worker/health_store.h"
#include "worker/health_sweep.h"

namespace vardel::worker {

struct HealthMetricsInput {
  const HealthMap* health = nullptr;
  // The inventories held now (for the firmware series); may be null.
  const std::map<std::string, bmc::ServerInfo>* inventories = nullptr;
  // The sweep's pace and period; no pace series while `pace` is null or no sweep has ended.
  const SweepPace* pace = nullptr;
  std::chrono::milliseconds period{0};
};

// Appends the series to `out`.
void RenderHealthMetrics(const HealthMetricsInput& in, std::string& out);

// Seconds since the epoch of an RFC 3339 time ("2024-05-01T10:00:00Z", with a fraction or an
// offset), or nothing when the text is not one.
std::optional<double> Rfc3339Seconds(std::string_view text);

}  // namespace vardel::worker
