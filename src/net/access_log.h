#pragma once

// The HTTP servers' access log: one line per answer, in the order the answers were
// written. Lines go through a bounded buffer, so a busy server writes and flushes once per
// burst rather than once per request; a background thread writes a burst within about a
// millisecond of its first line, so a line never waits for later traffic. An I/O thread
// never waits on the output: while it is blocked (a log pipe nobody reads) and the buffer
// is full, new lines are dropped and counted. Flush, and the destructor, write everything
// still buffered.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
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

  // Adds one line; `raw_path` is escaped so it cannot end the line. Never writes and never
  // waits: with kMaxPending bytes waiting for the output already, the line is dropped.
  void Add(int status, std::chrono::steady_clock::duration latency, std::string_view remote,
           std::string_view method, std::string_view raw_path);
  // Returns once every line added before the call has been written and flushed, or after
  // kFlushLimit when the output stays blocked (the lines then stay buffered).
  void Flush();
  // Flush of every access log alive, for a process about to end without unwinding; all of
  // them within kFlushLimit.
  static void FlushAll();
  // Lines dropped for a full buffer or refused by the output (also counted as lost lines of
  // standard output when that is the output).
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // How long a burst may gather before it is written, how much may wait for the output,
  // and how long Flush waits for a blocked output.
  static constexpr std::chrono::milliseconds kGather{1};
  static constexpr size_t kMaxPending = size_t{4} * 1024 * 1024;
  static constexpr std::chrono::milliseconds kFlushLimit{2000};

 private:
  void Run();
  // Takes the output lock (waiting up to `limit` for it when set), then mu_.
  void WriteOut(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void Lost(uint64_t lines);

  std::FILE* const out_;
  std::mutex mu_;  // guards pending_ and stop_
  std::condition_variable wake_;
  std::string pending_;
  bool stop_ = false;
  std::string writing_;  // guarded by the output lock; keeps its capacity between bursts
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace vardel::net
