#pragma once

// Threads for the registry's scans. A scan runs one task per server, all at the same time,
// and waits for all of them. Threads are kept between scans (until idle for a while), so a
// scan every minute does not pay for starting hundreds of threads; the pool grows whenever
// a task would otherwise wait, so there is no cap that could make one slow BMC delay another.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel::worker {

class ScanPool {
 public:
  explicit ScanPool(std::chrono::milliseconds idle_timeout = std::chrono::minutes(5));
  // Waits for running tasks and joins every thread.
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Runs fn(0) ... fn(n-1), each on its own thread at the same time, and returns when all
  // have finished. Safe to call from several threads at once.
  void RunAll(size_t n, const std::function<void(size_t)>& fn);

  // Threads currently alive (idle or busy).
  size_t Threads();

 private:
  void workerLoop();
  void reapLocked(std::vector<std::thread>* out);

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;      // waiting for a task
  size_t starting_ = 0;  // started, not yet waiting
  bool stop_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // ended on their own; joined by the next caller
};

}  // namespace vardel::worker
