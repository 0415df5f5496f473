#pragma once

// Where the BMC side's pauses are timed: the rest after a 503, a Retry-After, the polls of
// a settling system, a re-sent reset. The agent runs on RealWaitClock(); tests hand a
// ManualWaitClock to the code under test and step it, so a 30 s rest is a test step, not
// 30 s of a test's time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vardel {

class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Fn = std::function<void()>;

  virtual ~WaitClock() = default;
  virtual Clock::time_point Now() = 0;
  // Runs `fn` once, when `delay` has passed (at once for a delay of zero or less), on the
  // clock's own thread; `fn` must not block.
  virtual void After(std::chrono::milliseconds delay, Fn fn) = 0;
};

// The steady clock, with one timer thread for every pause of the process (started on first
// use, ended at exit; pauses still pending then are dropped).
WaitClock& RealWaitClock();

// A clock that moves only when told: After() keeps the call until Advance() reaches its time,
// then runs it on the thread that advanced the clock (in time order; a call added while
// advancing runs in the same Advance when it falls due within it).
class ManualWaitClock final : public WaitClock {
 public:
  explicit ManualWaitClock(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1))
      : now_(start) {}

  Clock::time_point Now() override;
  void After(std::chrono::milliseconds delay, Fn fn) override;
  void Advance(std::chrono::milliseconds by);
  // Calls waiting to run.
  size_t Pending();
  // Blocks until at least `n` calls are waiting, or `limit` of real time passed; whether they
  // are (for a test to step the clock only once the code under test has asked to wait).
  bool WaitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_;
  std::multimap<std::pair<Clock::time_point, uint64_t>, Fn> due_;
  uint64_t seq_ = 0;
};

}  // namespace vardel
