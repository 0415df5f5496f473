#pragma once

// The Redfish event logs: the LogServices of the system and of the managers that manage it,
// those whose entries are SEL or Event records, read incrementally against the marks of the
// last read (bmc/log_marks.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bmc/health.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_task.h"
#include "bmc/redfish_walk.h"

namespace vardel::bmc {

// Pages followed per log: event logs page in tens of entries, so more than a collection's.
inline constexpr size_t kMaxLogPages = 256;
// Managers followed from the system (Links.ManagedBy).
inline constexpr size_t kMaxLogManagers = 4;
// Log services read per collection.
inline constexpr size_t kMaxLogServices = 16;
// Entries looked at per log and read: more than any SEL holds.
inline constexpr size_t kMaxLogEntriesListed = 65536;
// What is kept of an entry's texts (cut on a character boundary).
inline constexpr size_t kMaxLogMessageBytes = 512;
inline constexpr size_t kMaxLogIdBytes = 128;

// Whether a LogService's entries are read: of type SEL, Event or Multiple (or untyped), and
// not switched off.
bool ReadsLogService(const Json& service);
// The entry of a listed LogEntry, or nothing for one of another type (EntryType Oem, ...)
// or without a usable Id. Its texts are bounded.
std::optional<LogEntry> LogEntryFrom(const Json& member);

// A log read: its LogService's path (its name in the marks) and its entries' path.
struct LogSource {
  std::string log;
  std::string entries;
  bool operator==(const LogSource&) const = default;
};

// The logs of the system and of its managers (Links.ManagedBy) that are read; the GETs it
// took are added to `requests`.
Task<Result<std::vector<LogSource>>> DiscoverLogs(RedfishClient& client, ServiceSystem system,
                                                  uint32_t* requests);
// The entries `sources` gained since `marks`, and the marks for the next read. On an error
// the report holds no entries, only the requests it took.
Task<Result<EventLogReport>> ReadLogEntries(RedfishClient& client, std::vector<LogSource> sources,
                                            LogWatermarks marks);
// Both: what the system's logs gained since `marks`.
Task<Result<EventLogReport>> ReadEventLogs(RedfishClient& client, ServiceSystem system,
                                           LogWatermarks marks);

}  // namespace vardel::bmc
