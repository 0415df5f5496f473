#pragma once

// The background task of a report that keeps what the control plane has not taken yet:
// while something is pending, it sends again once every pause (timed on an injected clock).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/wait_clock.h"

namespace vardel::worker {

class RetryTask {
 public:
  // Starts the task's thread; `send` runs on it, never two at once.
  RetryTask(WaitClock& clock, std::chrono::milliseconds pause, std::function<void()> send);
  // Stops it (Stop).
  ~RetryTask();
  RetryTask(const RetryTask&) = delete;
  RetryTask& operator=(const RetryTask&) = delete;

  // Whether anything waits to be sent again.
  void SetPending(bool pending);
  // Ends the task and waits for a send in progress; later calls do nothing.
  void Stop();

 private:
  // What the task waits on; shared with the clock's callbacks, which may outlive the task.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool due = false;
    bool pending = false;
  };
  void run();

  WaitClock& clock_;
  const std::chrono::milliseconds pause_;
  const std::function<void()> send_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::thread thread_;
};

}  // namespace vardel::worker
