#include "base/ticker.h"

namespace vardel {

// A period of zero or less would divide by zero below; it counts as one clock tick.
Ticker::Ticker(Clock::time_point start, Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)) {
  next_ = start + period_;
}

bool Ticker::Take(Clock::time_point now) {
  if (now < next_) return false;
  // Ticks that fell due while nobody took them are dropped, all but this one.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace vardel
