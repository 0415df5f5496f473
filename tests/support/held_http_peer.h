#pragma once

// An HTTP/1.1 peer on 127.0.0.1 that holds every answer until the test releases it (or for
// ever, as a BMC that hangs), on ONE thread with keep-alive connections: many requests can be
// waiting at once, which shows how many a client keeps in flight. GET only; the body of
// each answer comes from `body` for the request's path; a path that starts with "/now" is
// answered at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel::testing {

class HeldHttpPeer {
 public:
  explicit HeldHttpPeer(std::function<std::string(const std::string& path)> body);
  ~HeldHttpPeer();
  HeldHttpPeer(const HeldHttpPeer&) = delete;
  HeldHttpPeer& operator=(const HeldHttpPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers every request held so far and every later one at once.
  void Release();
  // Answers the request held longest.
  void ReleaseOne();
  // The paths of every request read, in the order they came.
  std::vector<std::string> Paths();
  // True once `n` requests are held unanswered at the same time; false after `limit`.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit);
  // Connections open now, and accepted since the start.
  size_t Connections();
  size_t Accepted();

 private:
  void Serve();

  std::function<std::string(const std::string&)> body_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t release_one_ = 0;
  std::vector<std::string> paths_;
  bool stop_ = false;
  size_t held_ = 0;
  size_t connections_ = 0;
  size_t accepted_ = 0;
  std::thread thread_;
};

// Threads of this process now (/proc/self/task).
size_t ThreadCount();
// Makes sure the BMC event loop's thread runs (it starts with the first request).
void StartBmcLoop();

}  // namespace vardel::testing
