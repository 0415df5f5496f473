#pragma once

// Runs posted tasks on at most `max_threads` threads. Threads start when tasks wait and
// leave once the queue has been empty for `idle_timeout`, so an idle runner holds no thread.
// Used where many slow, blocking jobs (building BMC drivers, running ipmitool) must overlap
// without one thread (or one process) per job.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel {

class BoundedRunner {
 public:
  explicit BoundedRunner(size_t max_threads,
                         std::chrono::milliseconds idle_timeout = std::chrono::seconds(2));
  // Runs every task still queued, then joins every thread.
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Queues the task. When no thread can be started at all, it runs in the caller.
  void Post(std::function<void()> task);

  // Threads currently alive.
  size_t Threads();
  size_t max_threads() const { return max_threads_; }

 private:
  void workerLoop();
  void reapLocked(std::vector<std::thread>* out);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // left on their own; joined by the next caller
};

}  // namespace vardel
