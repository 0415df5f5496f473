/*
 * Runs n indexed calls on pooled threads and blocks the caller until the last one has finished.
 * Tasks pass through one queue guarded by mu_, together with the counts of idle and starting
 * threads that decide how many to add. A thread idle for too long lists its id in exited_ and
 * ends; a later RunAll or the destructor joins it.
 */
#include "worker/scan_pool.h"

#include <system_error>
#include <utility>

namespace vardel::worker {

ScanPool::ScanPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

ScanPool::~ScanPool() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
    // With the map emptied, a worker that times out now no longer lists itself in exited_; its
    // handle is joined below, outside the lock it needs to leave.
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) {
    if (t.joinable()) t.join();
  }
}

size_t ScanPool::Threads() {
  std::lock_guard<std::mutex> guard(mu_);
  // Threads that have ended but are not yet joined are still in the map, so 8 entries with 3
  // exited give 5.
  return threads_.size() - exited_.size();
}

void ScanPool::reapLocked(std::vector<std::thread>* out) {
  for (const std::thread::id& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out->push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
}

void ScanPool::RunAll(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t remaining = n;
  auto finish = [&] {
    // Notifying under the lock keeps the caller from returning and destroying done_cv, which is on
    // its stack, during the call.
    std::lock_guard<std::mutex> g(done_mu);
    if (--remaining == 0) done_cv.notify_all();
  };

  std::vector<std::thread> reaped;
  bool run_here = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    reapLocked(&reaped);
    for (size_t i = 0; i < n; ++i) {
      tasks_.push_back([&fn, &finish, i] {
        fn(i);
        finish();
      });
    }
    // Start enough threads that no queued task waits for another to finish.
    while (!stop_ && tasks_.size() > idle_ + starting_) {
      try {
        std::thread t([this] { workerLoop(); });
        // The new thread needs mu_ to lower this count, so it cannot do so first. 5 queued tasks
        // and 2 idle threads start 3 more.
        ++starting_;
        threads_.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error&) {
        break;  // out of threads: the existing ones (or this caller) take the rest
      }
    }
    run_here = stop_ || (idle_ + starting_ == 0);
  }
  cv_.notify_all();
  for (std::thread& t : reaped) t.join();

  if (run_here) {
    // No thread can take the tasks: drain them here.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> guard(mu_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::unique_lock<std::mutex> g(done_mu);
  done_cv.wait(g, [&] { return remaining == 0; });
}

void ScanPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, idle_timeout_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    // Checked before the stop flag and the time-out, so tasks already queued still run.
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stop_) return;
    if (!got) {
      // Idle for too long: leave, and let the next caller join this thread.
      if (threads_.count(std::this_thread::get_id()) != 0) {
        exited_.push_back(std::this_thread::get_id());
      }
      return;
    }
  }
}

}  // namespace vardel::worker
