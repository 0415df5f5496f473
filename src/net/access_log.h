#pragma once

// The HTTP servers' access log: one line per answer, in the order the answers were
// written. Lines go through a buffer, so a busy server writes and flushes once per burst
// rather than once per request; a background thread writes a burst within about a
// millisecond of its first line, so a line never waits for later traffic. Flush, and the
// destructor, write everything still buffered.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vardel::net {

class AccessLog {
 public:
  // `out` must stay open for the life of the object (standard output in production).
  explicit AccessLog(std::FILE* out);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Adds one line; `raw_path` is escaped so it cannot end the line. Never writes itself,
  // unless the output has fallen far behind (then it waits for room rather than drop).
  void Add(int status, std::chrono::steady_clock::duration latency, std::string_view remote,
           std::string_view method, std::string_view raw_path);
  // Returns once every line added before the call has been written and flushed.
  void Flush();
  // Flush of every access log alive, for a process about to end without unwinding.
  static void FlushAll();

  // How long a burst may gather before it is written, and how much may wait for the
  // output before Add waits.
  static constexpr std::chrono::milliseconds kGather{1};
  static constexpr size_t kMaxPending = size_t{4} * 1024 * 1024;

 private:
  void Run();
  void WriteOut();  // takes the output lock, then mu_

  std::FILE* const out_;
  std::mutex mu_;  // guards pending_ and stop_
  std::condition_variable wake_;
  std::condition_variable room_;
  std::string pending_;
  bool stop_ = false;
  std::string writing_;  // guarded by the output lock; keeps its capacity between bursts
  std::thread writer_;
};

}  // namespace vardel::net
