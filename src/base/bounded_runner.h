#pragma once

// Runs posted tasks on threads that start when tasks wait and leave once the queue has been
// empty for `idle_timeout`, so an idle runner holds no thread. A task starts a thread of its
// own whenever every thread is busy, up to `max_threads` (or without a cap); past the cap it
// waits in the queue, and the caller may drop it while it waits (Cancel).
// Used where many slow, blocking jobs (building BMC drivers, running ipmitool, the HTTP
// servers' handlers) must overlap without one thread (or one process) per job.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vardel {

class BoundedRunner {
 public:
  // `max_threads` for a runner that starts a thread for every task no thread is free for.
  static constexpr size_t kNoCap = 0;
  // What becomes of a task when no thread can be started for it (the system is out of
  // threads) and none is running to take it.
  enum class NoThread {
    kRunInCaller,  // the caller runs it: jobs whose callers may block
    kWait,         // it waits for a thread like a task past the cap: callers that must never block
  };

  explicit BoundedRunner(size_t max_threads,
                         std::chrono::milliseconds idle_timeout = std::chrono::seconds(2),
                         NoThread no_thread = NoThread::kRunInCaller);
  // Join.
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Queues the task. Returns 0 when a thread takes it at once (or the caller ran it);
  // otherwise it waits for a thread, and the returned ticket lets the caller drop it while
  // it still waits. A task's exception ends that task only.
  uint64_t Submit(std::function<void()> task);
  void Post(std::function<void()> task) { Submit(std::move(task)); }
  // Drops the waiting task; false when a thread has taken it already (it then runs).
  bool Cancel(uint64_t ticket);
  // Runs every task still queued (in the caller those no thread could be started for), then
  // joins every thread.
  void Join();

  // Threads currently alive.
  size_t Threads();
  size_t max_threads() const { return max_threads_; }

 private:
  void Run();
  // Starts a thread, counted idle until it takes a task; false when none can be made.
  // Caller holds mu_.
  bool StartThreadLocked();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const NoThread no_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> tasks_;
  uint64_t next_ticket_ = 0;
  size_t idle_ = 0;  // threads waiting for a task, or started and not there yet
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // left on their own; joined by the next caller
};

}  // namespace vardel
