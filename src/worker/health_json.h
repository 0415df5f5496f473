#pragma once

// The JSON forms of health readings, for the state listing (-D), the API's health route and
// the console's health command. Absent readings are left out, never written as 0.

#include <cstddef>
#include <vector>

#include "base/json.h"
#include "bmc/health.h"
#include "worker/health_store.h"

namespace vardel::worker {

OrderedJson ToJson(const bmc::StatusHealth& status);
OrderedJson ToJson(const bmc::HealthReport& report);
OrderedJson ToJson(const bmc::LogEntry& entry);
// The newest `limit` entries, newest last.
OrderedJson NewestEntries(const std::vector<bmc::LogEntry>& entries, size_t limit);
// One server's record: its level, its components (how many, how many failing), the last
// sweep and the event log's counts and newest critical entries.
OrderedJson ToJson(const ServerHealth& health);
// Every record by server name.
OrderedJson ToJson(const HealthMap& all);

}  // namespace vardel::worker
