#pragma once

// The standard process metrics (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds) of this process, read from /proc at each scrape.

#include <prometheus/metric_family.h>

#include <vector>

namespace vardel::metrics {

std::vector<prometheus::MetricFamily> CollectProcess();

}  // namespace vardel::metrics
