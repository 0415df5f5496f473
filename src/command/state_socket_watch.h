#pragma once

// The state socket's path, looked at periodically: a socket removed while the agent runs
// (its folder cleaned up by a tmpfiles run, a package script, an operator) would leave the
// console commands failing until a restart.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vardel::command {

class StateSocketWatch {
 public:
  // Every `period`, once a socket has been seen at `path`: when the path is gone, an error
  // line is written, its missing folders are made again (with the mode the socket's folder
  // had at the first look) and `recreate` runs, which must listen at `path` again. While it
  // stays missing, every look tries again; the error line comes once per loss.
  StateSocketWatch(std::string path, std::chrono::milliseconds period,
                   std::function<void()> recreate);
  // Stops looking; waits for a `recreate` in progress.
  ~StateSocketWatch();
  StateSocketWatch(const StateSocketWatch&) = delete;
  StateSocketWatch& operator=(const StateSocketWatch&) = delete;

  // One look, as the background thread makes it (for tests).
  void Look();

  static constexpr std::chrono::milliseconds kFirstLook{100};

 private:
  void Run();

  const std::string path_;
  const std::chrono::milliseconds period_;
  const std::function<void()> recreate_;
  std::mutex look_mu_;  // one look at a time; guards what follows up to mu_
  mode_t folder_mode_ = 0755;
  bool folder_mode_known_ = false;
  std::atomic<bool> seen_{false};  // also read by the thread that times the looks
  bool lost_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vardel::command
