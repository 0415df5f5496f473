#pragma once

// What the agent knows of every managed server's health, in memory: the system's status as
// the last power reading saw it, the last health sweep's reading, the event log's counts,
// its newest critical entries and the watermarks the next sweep reads on from. The metrics,
// the state listing and the API answer from here, never from a BMC.
//
// Each server's record is published whole (copy on write, the sweep's reading shared by the
// copies): a reader copies the map of records under a short lock and walks it without one,
// so a scrape of thousands of servers never holds up a completion on a BMC's thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "bmc/health.h"
#include "worker/sensor_table.h"

namespace vardel::worker {

// The level a server is shown at: the system's rollup, else its own health; nothing when
// the BMC gave neither.
std::optional<bmc::HealthLevel> RollupOf(const bmc::StatusHealth& status);

// "ok", "warning", "critical", "unknown".
const char* HealthWord(bmc::HealthLevel level);

// A failed sweep reading's kind, for the metrics and the listing: "timeout", "refused",
// "tls", "http_status", "auth", "decode", "unsupported" or "other".
std::string SweepFailureKind(const Error& err);

struct ServerHealth {
  // From the power reading (no request of its own); kept when a reading carried none.
  std::optional<bmc::StatusHealth> system;
  // The last sweep whose health reading succeeded (shared between the record's copies);
  // its sensors are kept in `sensors`, not in the report.
  std::shared_ptr<const bmc::HealthReport> report;
  std::shared_ptr<const SensorTable> sensors;
  std::chrono::system_clock::time_point report_at{};

  // Event-log entries counted since the agent started, by bmc::HealthLevel.
  std::array<uint64_t, 4> log_entries{};
  uint64_t log_dropped = 0;  // entries past the per-sweep bound, never seen
  uint64_t log_resets = 0;   // clears and wraps noticed
  // The newest critical entries, oldest first, at most bmc::kMaxKeptCriticalEntries.
  std::deque<bmc::LogEntry> critical;
  // Where the next event-log read goes on from.
  bmc::LogWatermarks marks;

  // The last sweep of this server: when it ended, how long it took, how many requests it
  // sent, and what failed ("" when both readings succeeded).
  bool swept = false;
  std::chrono::system_clock::time_point last_sweep{};
  std::chrono::milliseconds last_duration{0};
  uint32_t last_requests = 0;
  std::string last_failure;  // a SweepFailureKind
  std::string last_error;    // its message
};

using HealthMap = std::map<std::string, std::shared_ptr<const ServerHealth>>;

class HealthStore {
 public:
  using SystemClock = std::function<std::chrono::system_clock::time_point()>;
  explicit HealthStore(SystemClock now = nullptr);

  // The managed servers now: records of the others go, new ones start empty. Records are
  // kept only for listed servers, so a reading that ends after its server left is dropped.
  void SetServers(const std::set<std::string>& names);

  // The system's status after a power reading; nothing leaves the last one in place. A change
  // of the server's level is one log line.
  void SetSystem(const std::string& name, std::optional<bmc::StatusHealth> status);

  // One server's sweep: its health and event-log readings (either may have failed; a failed
  // event-log read keeps the watermarks, so the next sweep reads the same entries again),
  // what it took and the requests it sent. Each new critical entry is one log line.
  void RecordSweep(const std::string& name, const Result<bmc::HealthReport>& health,
                   const Result<bmc::EventLogReport>& log, std::chrono::milliseconds took);

  // The watermarks for the server's next event-log read (empty for a server not seen yet).
  bmc::LogWatermarks Marks(const std::string& name);

  // Every record as it is now; the records never change once published.
  HealthMap Snapshot();
  std::shared_ptr<const ServerHealth> Get(const std::string& name);

 private:
  // Publishes a changed copy of the server's record; false when the server is not listed.
  template <class Change>
  bool update(const std::string& name, Change change);

  SystemClock now_;
  std::mutex mu_;
  HealthMap records_;
};

}  // namespace vardel::worker
