/*
 * Keeps one immutable record per listed server and replaces it whole on a change: a writer copies
 * the record under mu_, edits the copy and swaps the pointer in, so a reader holding the old
 * pointer is undisturbed. Power readings come in through SetSystem and sweeps through RecordSweep;
 * both are dropped for a name that SetServers has not listed. Both compare the shown level before
 * and after the edit, and log only once the lock is released. Marks hands the watermarks stored by
 * one sweep to the next event-log read.
 */
#include "worker/health_store.h"

#include <utility>

#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::worker {

std::optional<bmc::HealthLevel> RollupOf(const bmc::StatusHealth& status) {
  if (status.rollup) return status.rollup;
  return status.health;
}

const char* HealthWord(bmc::HealthLevel level) {
  switch (level) {
    case bmc::HealthLevel::kOk:
      return "ok";
    case bmc::HealthLevel::kWarning:
      return "warning";
    case bmc::HealthLevel::kCritical:
      return "critical";
    case bmc::HealthLevel::kUnknown:
      break;
  }
  return "unknown";
}

std::string SweepFailureKind(const Error& err) {
  if (err.kind() == ErrorKind::kUnsupported) return "unsupported";
  return std::string(metrics::CauseName(metrics::CauseOf(err)));
}

namespace {

// The power reading's status wins even over a newer sweep report; the report decides only when
// that status is absent or carries neither a rollup nor a health.
std::optional<bmc::HealthLevel> LevelOf(const ServerHealth& h) {
  if (h.system) {
    if (auto level = RollupOf(*h.system)) return level;
  }
  if (h.report) return RollupOf(h.report->system);
  return std::nullopt;
}

// One line when a server's level changes; a server seen first at ok says nothing.
void LogLevelChange(const std::string& name, std::optional<bmc::HealthLevel> was,
                    std::optional<bmc::HealthLevel> now) {
  // A level that vanishes is silent as well; if the server then turns to warning, the line says
  // "was not known".
  if (was == now || !now) return;
  if (!was && *now == bmc::HealthLevel::kOk) return;
  const char* from = was ? HealthWord(*was) : "not known";
  if (*now == bmc::HealthLevel::kWarning || *now == bmc::HealthLevel::kCritical) {
    logs::Errorf("Physical server %s health is %s (was %s)", name, HealthWord(*now), from);
  } else {
    logs::Infof("Physical server %s health is %s (was %s)", name, HealthWord(*now), from);
  }
}

}  // namespace

HealthStore::HealthStore(SystemClock now)
    : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// `change` runs with mu_ held, so it must not call back into the store. When it returns false the
// copy is thrown away, yet the result is still true, because the result tells only whether the
// server is listed.
template <class Change>
bool HealthStore::update(const std::string& name, Change change) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return false;
  auto next = std::make_shared<ServerHealth>(*it->second);
  if (!change(*next)) return true;
  it->second = std::move(next);
  return true;
}

void HealthStore::SetServers(const std::set<std::string>& names) {
  std::lock_guard<std::mutex> guard(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    it = names.contains(it->first) ? std::next(it) : records_.erase(it);
  }
  // New servers share this one empty record, which works because writers copy a record before
  // changing it. try_emplace leaves the history of servers already known alone.
  static const auto kEmpty = std::make_shared<const ServerHealth>();
  for (const std::string& name : names) records_.try_emplace(name, kEmpty);
}

void HealthStore::SetSystem(const std::string& name, std::optional<bmc::StatusHealth> status) {
  if (!status) return;
  std::optional<bmc::HealthLevel> was;
  std::optional<bmc::HealthLevel> now;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = records_.find(name);
    // Most readings find the status as it was: nothing to copy then.
    if (it == records_.end() || it->second->system == status) return;
    auto next = std::make_shared<ServerHealth>(*it->second);
    was = LevelOf(*next);
    next->system = std::move(status);
    now = LevelOf(*next);
    it->second = std::move(next);
  }
  LogLevelChange(name, was, now);
}

void HealthStore::RecordSweep(const std::string& name, const Result<bmc::HealthReport>& health,
                              const Result<bmc::EventLogReport>& log,
                              std::chrono::milliseconds took) {
  // Read before update() takes mu_, so the injected clock does not run under the lock.
  const auto at = now_();
  std::optional<bmc::HealthLevel> was;
  std::optional<bmc::HealthLevel> now;
  std::vector<bmc::LogEntry> fresh_critical;
  uint64_t critical_not_logged = 0;
  const bool listed = update(name, [&](ServerHealth& h) {
    was = LevelOf(h);
    h.swept = true;
    h.last_sweep = at;
    h.last_duration = took;
    // These fields describe this sweep alone and start afresh; the log counters further down add
    // up over sweeps.
    h.last_requests = 0;
    h.last_failure.clear();
    h.last_error.clear();
    // The first failure wins: when both readings fail, the kind and message kept are those of the
    // health reading.
    auto fail = [&h](const char* what, const Error& err) {
      if (!h.last_failure.empty()) return;
      h.last_failure = SweepFailureKind(err);
      h.last_error = std::string(what) + ": " + err.message();
    };
    // After a failed health reading the previous report, its sensors and report_at stay, so
    // readers still see the last good one with its age.
    if (health.err) {
      fail("health", health.err);
    } else {
      auto report = std::make_shared<bmc::HealthReport>(health.value);
      h.sensors = std::make_shared<const SensorTable>(report->sensors);
      std::vector<bmc::SensorReading>().swap(report->sensors);  // its memory too
      h.report = std::move(report);
      h.report_at = at;
      h.last_requests += health.value.requests;
    }
    if (log.err) {
      fail("event log", log.err);
    } else {
      const bmc::EventLogReport& r = log.value;
      h.last_requests += r.requests;
      h.marks = r.marks;
      h.log_dropped += r.dropped;
      if (r.reset_seen) ++h.log_resets;
      for (const bmc::LogEntry& e : r.new_entries) {
        // The severity is the index, so the enum's values have to stay within the array's four
        // slots.
        ++h.log_entries[static_cast<size_t>(e.severity)];
        if (e.severity != bmc::HealthLevel::kCritical) continue;
        h.critical.push_back(e);
        // The two bounds cut opposite ends. With a limit of N and N+3 new critical entries, the
        // record drops from the front and ends with the last N, while the first N get a log line
        // each and the other 3 are only counted.
        if (h.critical.size() > bmc::kMaxKeptCriticalEntries) h.critical.pop_front();
        if (fresh_critical.size() < bmc::kMaxKeptCriticalEntries) {
          fresh_critical.push_back(e);
        } else {
          ++critical_not_logged;
        }
      }
    }
    now = LevelOf(h);
    return true;
  });
  if (!listed) return;
  LogLevelChange(name, was, now);
  for (const bmc::LogEntry& e : fresh_critical) {
    logs::Errorf("Physical server %s event log: critical entry %s at %s: %s %s", name, e.id,
                 e.created, e.message_id, e.message);
  }
  if (critical_not_logged > 0) {
    logs::Errorf("Physical server %s event log: %d more critical entries in this sweep", name,
                 critical_not_logged);
  }
}

bmc::LogWatermarks HealthStore::Marks(const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? bmc::LogWatermarks{} : it->second->marks;
}

HealthMap HealthStore::Snapshot() {
  std::lock_guard<std::mutex> guard(mu_);
  return records_;
}

std::shared_ptr<const ServerHealth> HealthStore::Get(const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : it->second;
}

}  // namespace vardel::worker
