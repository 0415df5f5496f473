/*
 * One thread repeats three steps: wait until something is pending, wait out the pause, send. Stop
 * interrupts either wait but lets a running send finish.
 */
#include "worker/retry_task.h"

#include <utility>

namespace vardel::worker {

RetryTask::RetryTask(WaitClock& clock, std::chrono::milliseconds pause, std::function<void()> send)
    : clock_(clock), pause_(pause), send_(std::move(send)) {
  thread_ = std::thread([this] { run(); });
}

RetryTask::~RetryTask() { Stop(); }

void RetryTask::SetPending(bool pending) {
  {
    std::lock_guard<std::mutex> guard(signal_->mu);
    signal_->pending = pending;
  }
  signal_->cv.notify_all();
}

void RetryTask::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(signal_->mu);
    signal_->stop = true;
    // Moved out under the lock, so only one caller gets a thread to join.
    thread = std::move(thread_);
  }
  signal_->cv.notify_all();
  if (thread.joinable()) thread.join();
}

void RetryTask::run() {
  const std::shared_ptr<Signal> sig = signal_;
  std::unique_lock<std::mutex> lock(sig->mu);
  for (;;) {
    sig->cv.wait(lock, [&] { return sig->stop || sig->pending; });
    if (sig->stop) return;
    sig->due = false;
    // Captures sig by value, keeping the mutex and flags alive if the callback fires late.
    clock_.After(pause_, [sig] {
      {
        std::lock_guard<std::mutex> guard(sig->mu);
        sig->due = true;
      }
      sig->cv.notify_all();
    });
    sig->cv.wait(lock, [&] { return sig->stop || sig->due; });
    if (sig->stop) return;
    // send_ may call SetPending, which locks this same mutex.
    lock.unlock();
    send_();
    lock.lock();
  }
}

}  // namespace vardel::worker
