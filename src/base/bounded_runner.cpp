#include "base/bounded_runner.h"

#include <system_error>

namespace vardel {

namespace {

// A task's exception must not end the thread that runs the others.
void RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
  task = nullptr;  // its captures go before the caller takes the lock again
}

}  // namespace

BoundedRunner::BoundedRunner(size_t max_threads, std::chrono::milliseconds idle_timeout,
                             NoThread no_thread)
    : max_threads_(max_threads), idle_timeout_(idle_timeout), no_thread_(no_thread) {}

BoundedRunner::~BoundedRunner() { Join(); }

bool BoundedRunner::StartThreadLocked() {
  try {
    std::thread worker([this] { Run(); });
    ++idle_;
    auto id = worker.get_id();
    threads_.emplace(id, std::move(worker));
    return true;
  } catch (const std::system_error&) {
    return false;  // out of threads: the running ones take the task, or the policy decides
  }
}

uint64_t BoundedRunner::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  uint64_t ticket = 0;
  bool run_here = false;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_);
    ticket = ++next_ticket_;
    tasks_.emplace_back(ticket, std::move(task));
    // A waiting thread takes it, or one started for it.
    bool taken =
        tasks_.size() <= idle_ ||
        ((max_threads_ == kNoCap || threads_.size() < max_threads_) && StartThreadLocked());
    if (!taken && threads_.empty() && no_thread_ == NoThread::kRunInCaller) {
      task = std::move(tasks_.back().second);
      tasks_.pop_back();
      run_here = taken = true;
    }
    if (taken) ticket = 0;
  }
  cv_.notify_one();
  for (auto& t : finished) t.join();  // already past their last statement
  if (run_here) RunTask(task);
  return ticket;
}

bool BoundedRunner::Cancel(uint64_t ticket) {
  std::function<void()> dropped;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first != ticket) continue;
      dropped = std::move(it->second);
      tasks_.erase(it);
      break;
    }
  }
  return static_cast<bool>(dropped);
}

size_t BoundedRunner::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BoundedRunner::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Threads drain the queue before they leave; a task may start another thread meanwhile.
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) break;
    for (auto& t : all) t.join();
  }
  // Anything left had no thread to run it (none could be started): it runs here.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front().second);
      tasks_.pop_front();
    }
    RunTask(task);
  }
}

void BoundedRunner::Run() {
  std::unique_lock lock(mu_);
  for (;;) {  // counted idle by whoever started this thread
    cv_.wait_for(lock, idle_timeout_, [this] { return !tasks_.empty() || stopping_; });
    // Idle for too long, or the runner is stopping and the queue is drained.
    if (tasks_.empty()) break;
    --idle_;
    std::function<void()> task = std::move(tasks_.front().second);
    tasks_.pop_front();
    lock.unlock();
    RunTask(task);
    lock.lock();
    ++idle_;
  }
  --idle_;
  // Left on its own: the next caller joins it (Join, when it has taken the thread already).
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

}  // namespace vardel
