#include "base/wait_clock.h"

#include <algorithm>
#include <vector>

namespace vardel {

namespace {

class RealClock final : public WaitClock {
 public:
  RealClock() : thread_([this] { run(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  Clock::time_point Now() override { return Clock::now(); }

  void After(std::chrono::milliseconds delay, Fn fn) override {
    {
      std::lock_guard lock(mu_);
      due_.emplace(std::make_pair(Clock::now() + delay, seq_++), std::move(fn));
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first.first > Clock::now()) {
        wake_.wait_until(lock, first->first.first);
        continue;
      }
      Fn fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::pair<Clock::time_point, uint64_t>, Fn> due_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

WaitClock& RealWaitClock() {
  static RealClock clock;
  return clock;
}

WaitClock::Clock::time_point ManualWaitClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualWaitClock::After(std::chrono::milliseconds delay, Fn fn) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(std::make_pair(now_ + std::max(delay, std::chrono::milliseconds(0)), seq_++),
                 std::move(fn));
  }
  changed_.notify_all();
}

void ManualWaitClock::Advance(std::chrono::milliseconds by) {
  std::unique_lock lock(mu_);
  const Clock::time_point target = now_ + by;
  for (;;) {
    auto first = due_.begin();
    if (first == due_.end() || first->first.first > target) break;
    now_ = std::max(now_, first->first.first);
    Fn fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

size_t ManualWaitClock::Pending() {
  std::lock_guard lock(mu_);
  return due_.size();
}

bool ManualWaitClock::WaitForPending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return due_.size() >= n; });
}

}  // namespace vardel
