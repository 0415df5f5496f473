#pragma once

// A periodic ticker that keeps at most one undelivered tick: ticks fall due at
// start + k * period, and all ticks that fell due since the last one taken count as one.
// The periodic workers and the watchdog loop both run on it.

#include <chrono>

namespace vardel {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, Clock::duration period);

  // When the next tick falls due.
  Clock::time_point Next() const { return next_; }
  // True when a tick is due at `now`; taking it moves the next one past `now`.
  bool Take(Clock::time_point now);

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace vardel
