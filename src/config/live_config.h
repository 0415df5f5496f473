#pragma once

// The configuration a running agent may change on SIGHUP: readers on any thread take a
// snapshot per request, a reload swaps the whole snapshot at once, so no reader ever sees
// half of an old configuration and half of a new one.

#include <memory>
#include <mutex>

#include "config/config.h"

namespace vardel::config {

class LiveConfig {
 public:
  explicit LiveConfig(Config cfg) : cfg_(std::make_shared<const Config>(std::move(cfg))) {}

  // The snapshot in effect; it stays valid for as long as the caller holds it.
  std::shared_ptr<const Config> Get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  void Set(Config cfg) {
    auto next = std::make_shared<const Config>(std::move(cfg));
    std::lock_guard lock(mu_);
    cfg_.swap(next);  // the old snapshot is freed outside the lock, by `next`
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;
};

}  // namespace vardel::config
