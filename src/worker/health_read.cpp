/*
 * Reads one server's health and event log on demand while the caller waits, and turns the outcome
 * into JSON. Await makes a blocking call out of each callback-style reading, and ReadHealthNow
 * runs the two in sequence, so their time limits add up. Each half carries its own error, so one
 * can fail without losing the other.
 */
#include "worker/health_read.h"

#include <array>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "worker/health_json.h"
#include "worker/health_store.h"

namespace vardel::worker {

namespace {

// Starts one reading through `start` and waits at most `limit` for its result.
template <class R, class Start>
R Await(Start start, std::chrono::milliseconds limit, const char* what) {
  // Shared with the callback because the driver may answer after a timeout has already ended this
  // function. The flag lets only the first answer through, since a second set_value would throw.
  auto promise = std::make_shared<std::promise<R>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::future<R> result = promise->get_future();
  auto done = [promise, once](R r) {
    if (!once->exchange(true)) promise->set_value(std::move(r));
  };
  try {
    start(done);
  } catch (const std::exception& e) {
    done(R{{}, Error(std::string("cannot start the ") + what + " reading: " + e.what())});
  }
  // A timeout does not cancel the reading; its late result is dropped.
  if (result.wait_for(limit) != std::future_status::ready) {
    return R{
        {},
        Error::Of(ErrorKind::kTimeout, std::string("the ") + what + " reading took longer than " +
                                           std::to_string(limit.count()) + " ms")};
  }
  return result.get();
}

}  // namespace

HealthNow ReadHealthNow(bmc::BMCManager& driver, std::chrono::milliseconds limit) {
  HealthNow now;
  now.health = Await<Result<bmc::HealthReport>>(
      [&driver](bmc::BMCManager::HealthDone done) { driver.CollectHealthAsync(std::move(done)); },
      limit, "health");
  now.log = Await<Result<bmc::EventLogReport>>(
      [&driver](bmc::BMCManager::EventLogDone done) {
        driver.CollectEventLogAsync({}, std::move(done));
      },
      limit, "event-log");
  return now;
}

OrderedJson ToJson(const HealthNow& now, size_t entries) {
  OrderedJson j = OrderedJson::object();
  if (now.health.err) {
    j["health_error"] = now.health.err.message();
  } else {
    j["health"] = ToJson(now.health.value);
  }
  if (now.log.err) {
    j["event_log_error"] = now.log.err.message();
  } else {
    const bmc::EventLogReport& r = now.log.value;
    OrderedJson log = OrderedJson::object();
    std::array<uint64_t, 4> counts{};
    // Counts cover all entries read, while `entries` bounds only the "newest" list: 500 entries
    // with a bound of 20 give counts adding up to 500.
    for (const bmc::LogEntry& e : r.new_entries) ++counts[static_cast<size_t>(e.severity)];
    OrderedJson by = OrderedJson::object();
    for (size_t i = 0; i < counts.size(); ++i) {
      by[HealthWord(static_cast<bmc::HealthLevel>(i))] = counts[i];
    }
    log["entries_by_severity"] = std::move(by);
    if (r.dropped > 0) log["dropped"] = r.dropped;
    log["newest"] = NewestEntries(r.new_entries, entries);
    log["requests"] = r.requests;
    j["event_log"] = std::move(log);
  }
  return j;
}

}  // namespace vardel::worker
