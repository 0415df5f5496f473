/*
 * Paces the sweep without a thread of its own. tick() opens a sweep when one is due, and pump()
 * moves servers from due to ready to in flight under one mutex, then sets timers and calls drivers
 * after unlocking. A server passes through startReading, afterHealth, readLog and finishReading,
 * which frees its BMC's line and calls pump() again, until finishSweep closes the round. Reading
 * callbacks keep State alive through a shared pointer, timers hold it only weakly.
 */
#include "worker/health_sweep.h"

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include "logs/logs.h"

namespace vardel::worker {

namespace {

using Clock = WaitClock::Clock;

// A failure of the line or the BMC itself: the event log would only wait out the same.
bool BmcUnreachable(const Error& err) {
  return err.kind() == ErrorKind::kTimeout || err.kind() == ErrorKind::kRefused ||
         err.kind() == ErrorKind::kTls;
}

// A sweep with no servers (the list not pulled yet) is tried again this soon.
constexpr std::chrono::milliseconds kEmptyRetry{5000};

}  // namespace

// Kept apart from HealthSweep so that a reading ending after its owner is gone still has valid
// state to work on. The clock is held by reference and read by such late completions, so it has to
// outlive them too.
struct HealthSweep::State : std::enable_shared_from_this<State> {
  // A limit of 0 becomes 1: with no slot at all, no reading could start and the sweep would never
  // end.
  State(std::shared_ptr<HealthStore> s, Hooks h, WaitClock& c, size_t max)
      : store(std::move(s)), hooks(std::move(h)), clock(c), max_in_flight(max == 0 ? 1 : max) {}

  const std::shared_ptr<HealthStore> store;
  const Hooks hooks;
  WaitClock& clock;
  const size_t max_in_flight;

  // Guards the fields below. pump() calls hooks.power_busy and hooks.driver with it held, so those
  // hooks must not call back into the HealthSweep.
  mutable std::mutex mu;
  std::chrono::milliseconds period{0};
  bool stopped = false;
  Clock::time_point next_sweep_at{};
  Clock::time_point armed_at = Clock::time_point::max();  // the earliest timer pending

  // The sweep in progress.
  bool in_sweep = false;
  std::vector<SweepTarget> targets;
  size_t next = 0;  // the first server not yet due
  Clock::time_point started{};
  // The period as it was when the sweep started, so a SetPeriod midway does not shift the due
  // times.
  std::chrono::milliseconds sweep_period{0};
  // Indexes into `targets`, which therefore stays unchanged until finishSweep, when this list is
  // empty.
  std::list<size_t> ready;      // due, waiting for their BMC's line or a slot
  std::set<std::string> lines;  // BMCs with a sweep reading in flight
  // Servers between their two readings whose power reading came in meanwhile: the event
  // log waits for it.
  struct Parked {
    SweepTarget target;
    bmc::BMCManagerPtr driver;
    Clock::time_point t0;
    std::shared_ptr<Result<bmc::HealthReport>> health;
  };
  std::list<Parked> parked;
  // Counts a server from its start to finishReading, parked ones included, so 0 also means that
  // nothing is parked.
  size_t in_flight = 0;
  SweepPace current;
  SweepPace last;

  // Multiplying before dividing keeps the spread even: 4 servers over 10 ms are due at 0, 2, 5 and
  // 7 ms, not at 0, 2, 4 and 6. `targets` must not be empty here, as its size is the divisor.
  Clock::time_point dueOf(size_t i) const {
    return started + std::chrono::milliseconds(sweep_period.count() * static_cast<int64_t>(i) /
                                               static_cast<int64_t>(targets.size()));
  }

  // Locked: a timer for `at` unless one pending comes no later.
  void arm(Clock::time_point at, std::vector<Clock::time_point>* timers) {
    // Dropping a later time loses nothing: with a timer pending for second 10, a wish for second
    // 12 is made again by the pump() that runs at 10.
    if (at >= armed_at) return;
    armed_at = at;
    timers->push_back(at);
  }

  void setTimers(const std::vector<Clock::time_point>& timers) {
    for (Clock::time_point at : timers) {
      // Rounded up, since a timer firing a fraction of a millisecond early would find nothing due.
      const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - clock.Now());
      clock.After(delay, [weak = weak_from_this(), at] {
        if (auto self = weak.lock()) self->fired(at);
      });
    }
  }

  void fired(Clock::time_point at) {
    {
      std::lock_guard<std::mutex> guard(mu);
      if (stopped) return;
      // An earlier timer may have replaced this one as the next pending; then armed_at belongs to
      // another time and must stay.
      if (armed_at == at) armed_at = Clock::time_point::max();
    }
    tick();
  }

  void tick() {
    bool start = false;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (stopped) return;
      start = !in_sweep && period.count() > 0 && clock.Now() >= next_sweep_at;
    }
    if (start) {
      // The hook runs unlocked, so the state may have moved on meanwhile: the checks are repeated,
      // and the list is dropped if another tick has begun a sweep or the period is now 0.
      std::vector<SweepTarget> list = hooks.targets ? hooks.targets() : std::vector<SweepTarget>{};
      std::lock_guard<std::mutex> guard(mu);
      if (stopped || in_sweep || period.count() <= 0) return;
      const auto now = clock.Now();
      if (list.empty()) {
        // Nothing to read is a sweep that ended (no line for it): looked at again soon.
        last = SweepPace{};
        last.done = true;
        last.ended = std::chrono::system_clock::now();
        // A period of 2 s is retried after 2 s, one of 60 s after 5 s.
        next_sweep_at = now + std::min(period, kEmptyRetry);
      } else {
        in_sweep = true;
        targets = std::move(list);
        next = 0;
        started = now;
        sweep_period = period;
        current = SweepPace{};
      }
    }
    pump();
  }

  // Starts what may start now and sets the timers for the rest.
  void pump() {
    // Collected under the lock and acted on after it: a driver that calls back at once would
    // otherwise lock mu a second time in finishReading.
    std::vector<std::pair<SweepTarget, bmc::BMCManagerPtr>> starts;
    std::vector<Parked> resumes;
    std::vector<Clock::time_point> timers;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (stopped) return;
      const auto now = clock.Now();
      if (!in_sweep) {
        if (period.count() > 0) arm(next_sweep_at, &timers);
      } else {
        while (next < targets.size() && dueOf(next) <= now) ready.push_back(next++);
        bool held_by_power = false;
        // No check of slots or lines here: a parked server has held both since its health reading
        // began.
        for (auto it = parked.begin(); it != parked.end();) {
          if (hooks.power_busy && hooks.power_busy(it->target.name)) {
            held_by_power = true;
            ++it;
            continue;
          }
          resumes.push_back(std::move(*it));
          it = parked.erase(it);
        }
        for (auto it = ready.begin(); it != ready.end() && in_flight < max_in_flight;) {
          const SweepTarget& t = targets[*it];
          // A blocked server is stepped over so that others can start. It needs no timer, because
          // the reading that holds the line calls pump() when it ends.
          if (lines.contains(t.bmc)) {
            ++it;
            continue;
          }
          if (hooks.power_busy && hooks.power_busy(t.name)) {
            // Nothing here is told when a power reading ends, so this case needs the recheck timer
            // set below.
            held_by_power = true;
            ++it;
            continue;
          }
          bmc::BMCManagerPtr driver = hooks.driver ? hooks.driver(t.name) : nullptr;
          if (!driver) {
            // Counted and taken off the list: a server without a driver waits for the next sweep.
            ++current.skipped;
          } else {
            lines.insert(t.bmc);
            ++in_flight;
            starts.emplace_back(t, std::move(driver));
          }
          it = ready.erase(it);
        }
        if (next == targets.size() && ready.empty() && in_flight == 0) {
          finishSweep(now);
          if (period.count() > 0) arm(next_sweep_at, &timers);
        } else {
          if (next < targets.size()) arm(dueOf(next), &timers);
          if (held_by_power) arm(now + kRecheck, &timers);
        }
      }
    }
    setTimers(timers);
    for (Parked& p : resumes) readLog(p.target, p.driver, p.t0, p.health);
    for (auto& [target, driver] : starts) startReading(target, driver);
  }

  // Locked.
  void finishSweep(Clock::time_point now) {
    in_sweep = false;
    current.done = true;
    current.ended = std::chrono::system_clock::now();
    current.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
    last = current;
    targets.clear();
    // The next one a period after this one started; at once when this one took longer.
    next_sweep_at = std::max(now, started + sweep_period);
    logs::Infof("Health sweep of %d servers took %d ms: %d read, %d failed, %d without a driver",
                last.servers + last.skipped, last.took.count(), last.read, last.servers - last.read,
                last.skipped);
  }

  void startReading(const SweepTarget& target, const bmc::BMCManagerPtr& driver) {
    const auto t0 = clock.Now();
    auto self = shared_from_this();
    // A driver might call back and then throw as well. Only the first outcome may count, or
    // in_flight would be taken down twice for one start.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto health_done = [self, target, driver, t0, once](Result<bmc::HealthReport> health) {
      if (once->exchange(true)) return;
      self->afterHealth(target, driver, t0, std::move(health));
    };
    try {
      driver->CollectHealthAsync(health_done);
    } catch (const std::exception& e) {
      health_done({{}, Error(std::string("cannot start the health reading: ") + e.what())});
    }
  }

  void afterHealth(const SweepTarget& target, const bmc::BMCManagerPtr& driver,
                   Clock::time_point t0, Result<bmc::HealthReport> health) {
    if (health.err && BmcUnreachable(health.err)) {
      Result<bmc::EventLogReport> log{{}, Error("not read: the health reading failed")};
      return finishReading(target, t0, health, log);
    }
    auto kept = std::make_shared<Result<bmc::HealthReport>>(std::move(health));
    if (hooks.power_busy && hooks.power_busy(target.name)) {
      {
        std::lock_guard<std::mutex> guard(mu);
        if (stopped) return;
        // The server keeps its slot and its BMC's line while parked, so no other server behind
        // that BMC starts in between.
        parked.push_back({target, driver, t0, std::move(kept)});
      }
      return pump();  // sets the timer that looks at it again
    }
    readLog(target, driver, t0, kept);
  }

  void readLog(const SweepTarget& target, const bmc::BMCManagerPtr& driver, Clock::time_point t0,
               const std::shared_ptr<Result<bmc::HealthReport>>& kept) {
    auto self = shared_from_this();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto log_done = [self, target, t0, kept, once](const Result<bmc::EventLogReport>& log) {
      if (once->exchange(true)) return;
      self->finishReading(target, t0, *kept, log);
    };
    try {
      driver->CollectEventLogAsync(store->Marks(target.name), log_done);
    } catch (const std::exception& e) {
      log_done({{}, Error(std::string("cannot start the event-log reading: ") + e.what())});
    }
  }

  void finishReading(const SweepTarget& target, Clock::time_point t0,
                     const Result<bmc::HealthReport>& health,
                     const Result<bmc::EventLogReport>& log) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0);
    // Stored before the line is freed, so the next event-log read of this server starts from the
    // new watermarks.
    store->RecordSweep(target.name, health, log, took);
    {
      std::lock_guard<std::mutex> guard(mu);
      --in_flight;
      lines.erase(target.bmc);
      ++current.servers;
      if (!health.err) current.requests += health.value.requests;
      if (!log.err) current.requests += log.value.requests;
      if (!health.err && !log.err) {
        ++current.read;
      } else {
        // One failure per server, the health error before the log's, the same choice as
        // RecordSweep makes.
        ++current.failures[SweepFailureKind(health.err ? health.err : log.err)];
      }
    }
    pump();
  }
};

HealthSweep::HealthSweep(std::shared_ptr<HealthStore> store, Hooks hooks, WaitClock& clock,
                         size_t max_in_flight)
    : state_(std::make_shared<State>(std::move(store), std::move(hooks), clock, max_in_flight)) {}

HealthSweep::~HealthSweep() { Stop(); }

void HealthSweep::SetPeriod(std::chrono::milliseconds period) {
  bool kick = false;
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    if (state_->stopped) return;
    // Only a change from 0 to a positive period with no sweep going starts one. From 60 s to 30 s
    // while idle, the time already set for the next sweep stands.
    kick = state_->period.count() <= 0 && period.count() > 0 && !state_->in_sweep;
    state_->period = period;
    if (kick) state_->next_sweep_at = state_->clock.Now();
  }
  if (kick) state_->tick();
}

std::chrono::milliseconds HealthSweep::Period() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->period;
}

// Sets the flag and returns without waiting for readings in flight; timers and pump() check it
// before doing anything more.
void HealthSweep::Stop() {
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->stopped = true;
}

SweepPace HealthSweep::LastPace() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->last;
}

size_t HealthSweep::InFlight() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->in_flight;
}

}  // namespace vardel::worker
