#pragma once

// Periodic work: a `Worker` runs one handler's `Handle` in its own thread once per period and
// once more whenever `InstantCall` asks for it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ticker.h"

namespace vardel::worker {

class WorkerHandler {
 public:
  virtual ~WorkerHandler() = default;
  // One run; the handler logs its own failures.
  virtual void Handle() = 0;
};

using Ticker = ::vardel::Ticker;

class Worker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Does not start the loop; `NewWorker` does.
  Worker(Duration period, std::shared_ptr<WorkerHandler> handler);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the loop in a new thread and returns at once; a second call does nothing.
  void Start();
  // Asks for one run now without waiting. Requests made while one is pending coalesce.
  void InstantCall();
  // Ends the loop and waits for it. A run already asked for by `InstantCall` is done first;
  // a run in progress is not interrupted. Safe to call more than once.
  void Stop();

  Duration Period() const { return period_; }

 private:
  void run();

  const Duration period_;
  const std::shared_ptr<WorkerHandler> handler_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool trigger_ = false;  // the one pending immediate run
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

// Makes a worker and starts it: its first tick comes one period from now.
std::unique_ptr<Worker> NewWorker(Worker::Duration period, std::shared_ptr<WorkerHandler> handler);

// "a, b, c" for the first `limit` names, then " and N more": for lines that name servers.
std::string NameList(const std::vector<std::string>& names, size_t limit = 20);

}  // namespace vardel::worker
