/*
 * Runs tasks on threads made on demand, with the queue, idle count and thread table guarded by one
 * mutex. Submit wakes an idle worker, starts a new one or leaves the task queued under its ticket.
 * A worker cannot join itself, so on leaving Run it moves its own handle to finished_, where a
 * later Submit or Join picks it up.
 */
#include "net/handler_pool.h"

#include <system_error>

namespace vardel {

bool HandlerPool::Spawn() {
  try {
    std::thread worker([this] { Run(); });
    auto id = worker.get_id();
    // The new thread blocks on mu_, held by the caller, so its entry is in the map before Run can
    // look for it.
    threads_.emplace(id, std::move(worker));
    return true;
  } catch (const std::system_error&) {
    return false;  // out of threads: the task waits for a worker that is already there
  }
}

uint64_t HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_);
    ticket = ++next_ticket_;
    tasks_.emplace_back(ticket, std::move(task));
    // A worker that was notified but has not run yet still counts in idle_, so the queue length is
    // compared: with two idle, a second queued task fits and a third needs a new thread.
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      ticket = 0;
    } else if ((max_threads_ == 0 || threads_.size() < max_threads_) && Spawn()) {
      ticket = 0;
    }
  }
  for (auto& t : finished) t.join();  // already past their last statement
  return ticket;
}

bool HandlerPool::Cancel(uint64_t ticket) {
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

size_t HandlerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void HandlerPool::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // A task queued with no worker left to run it (none could be started) runs here.
    if (threads_.empty() && !tasks_.empty()) Spawn();
  }
  cv_.notify_all();
  // Repeats because a running task may submit more and start another worker. The joins happen
  // without mu_, which workers need to finish.
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
  }
}

void HandlerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woke =
          cv_.wait_for(lock, idle_timeout_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (tasks_.empty()) break;
    std::function<void()> task = std::move(tasks_.front().second);
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

}  // namespace vardel
