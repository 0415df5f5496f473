#pragma once

// Lowers the soft descriptor limit to the lowest free descriptor, so that no new one can be
// opened, for the life of the object (single-threaded tests only).

#include <sys/resource.h>
#include <unistd.h>

namespace vardel::testing {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &before_);
    int probe = ::dup(0);
    if (probe < 0) return;
    ::close(probe);
    rlimit lowered = before_;
    lowered.rlim_cur = static_cast<rlim_t>(probe);
    active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &before_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  bool active() const { return active_; }

 private:
  rlimit before_{};
  bool active_ = false;
};

}  // namespace vardel::testing
