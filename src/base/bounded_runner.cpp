#include "base/bounded_runner.h"

#include <system_error>
#include <utility>

namespace vardel {

namespace {

// A task's exception must not end the thread that runs the others.
void RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}

}  // namespace

BoundedRunner::BoundedRunner(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BoundedRunner::~BoundedRunner() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Workers drain the queue before they leave; take the threads only once they are done
  // starting new ones (no new ones start after stop_).
  {
    std::lock_guard<std::mutex> guard(mu_);
    threads.swap(threads_);
    exited_.clear();
  }
  for (auto& [id, t] : threads) {
    if (t.joinable()) t.join();
  }
  // Anything left (no thread could ever be started) runs here.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    RunTask(task);
  }
}

size_t BoundedRunner::Threads() {
  std::lock_guard<std::mutex> guard(mu_);
  return threads_.size() - exited_.size();
}

void BoundedRunner::reapLocked(std::vector<std::thread>* out) {
  for (const std::thread::id& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out->push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
}

void BoundedRunner::Post(std::function<void()> task) {
  std::vector<std::thread> reaped;
  bool run_here = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    reapLocked(&reaped);
    tasks_.push_back(std::move(task));
    if (!stop_ && tasks_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        std::thread t([this] { workerLoop(); });
        ++idle_;  // counted as waiting until it takes a task
        threads_.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error&) {
        // Out of threads: the running ones take it, or this caller when there are none.
      }
    }
    if (threads_.empty()) {
      task = std::move(tasks_.back());
      tasks_.pop_back();
      run_here = true;
    }
  }
  cv_.notify_one();
  for (std::thread& t : reaped) t.join();
  if (run_here) RunTask(task);
}

void BoundedRunner::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    bool got = cv_.wait_for(lock, idle_timeout_, [&] { return stop_ || !tasks_.empty(); });
    if (!tasks_.empty()) {
      --idle_;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      RunTask(task);
      lock.lock();
      ++idle_;
      continue;
    }
    if (stop_) {
      --idle_;
      return;
    }
    if (!got) {
      --idle_;
      // Idle for too long: leave; the next caller joins this thread.
      exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

}  // namespace vardel
