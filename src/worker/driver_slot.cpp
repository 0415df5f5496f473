/*
 * Hands a driver built elsewhere to blocking, peeking and callback users: the first Set settles
 * the result for good, null included, then wakes waiters, runs queued callbacks and carries out an
 * earlier Close.
 */
#include "worker/driver_slot.h"

#include <utility>

namespace vardel::worker {

bmc::BMCManagerPtr DriverSlot::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_; });
  return driver_;
}

bmc::BMCManagerPtr DriverSlot::Peek() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_ ? driver_ : nullptr;
}

void DriverSlot::Then(Ready fn) {
  bmc::BMCManagerPtr driver;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!set_) {
      waiters_.push_back(std::move(fn));
      return;
    }
    driver = driver_;
  }
  // Runs without the mutex, so the callback may use this slot again without deadlock.
  fn(driver);
}

void DriverSlot::Set(bmc::BMCManagerPtr driver) {
  std::vector<Ready> waiters;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return;
    driver_ = std::move(driver);
    set_ = true;
    close_now = close_requested_;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  // driver_ can be read unlocked here because nothing writes it once set_ is true.
  for (Ready& fn : waiters) fn(driver_);
  if (close_now && driver_) (void)driver_->Close();
}

void DriverSlot::Close() {
  bmc::BMCManagerPtr driver;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (close_requested_) return;
    close_requested_ = true;
    if (!set_) return;  // Set closes it
    driver = driver_;
  }
  if (driver) (void)driver->Close();
}

}  // namespace vardel::worker
