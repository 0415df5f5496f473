#include "worker/worker.h"

#include <cstdio>
#include <utility>

#include "base/format.h"

namespace vardel::worker {

Worker::Worker(Duration period, std::shared_ptr<WorkerHandler> handler)
    : period_(period > Duration::zero() ? period : Duration(1)), handler_(std::move(handler)) {}

Worker::~Worker() { Stop(); }

void Worker::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void Worker::InstantCall() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (trigger_ || stop_) return;  // one run is already pending, or the loop is ending
    trigger_ = true;
  }
  cv_.notify_one();
}

void Worker::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Moving the thread out under the lock leaves a second Stop nothing to join, and lets the join
    // happen without mu_, which the loop needs to finish.
    thread = std::move(thread_);
  }
  cv_.notify_one();
  if (thread.joinable()) thread.join();
}

void Worker::run() {
  Ticker ticker(Ticker::Clock::now(), period_);
  std::unique_lock<std::mutex> lock(mu_);
  running_ = true;
  for (;;) {
    cv_.wait_until(lock, ticker.Next(),
                   [&] { return trigger_ || stop_ || Ticker::Clock::now() >= ticker.Next(); });
    // Tested before stop_, so a request still pending at Stop gets its run.
    if (trigger_) {
      trigger_ = false;
    } else if (stop_) {
      break;
    } else if (!ticker.Take(Ticker::Clock::now())) {
      continue;
    }
    // Released during the run so that InstantCall and Stop can set their flags without waiting for
    // the handler.
    lock.unlock();
    handler_->Handle();
    lock.lock();
  }
  lock.unlock();
  std::fputs("Stop worker\n", stdout);
  std::fflush(stdout);
}

std::unique_ptr<Worker> NewWorker(Worker::Duration period, std::shared_ptr<WorkerHandler> handler) {
  auto w = std::make_unique<Worker>(period, std::move(handler));
  w->Start();
  return w;
}

std::string NameList(const std::vector<std::string>& names, size_t limit) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > limit) out += Sprintf(" and %d more", names.size() - limit);
  return out;
}

}  // namespace vardel::worker
