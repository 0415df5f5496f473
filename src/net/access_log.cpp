#include "net/access_log.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/lost_lines.h"

namespace vardel::net {

namespace {

// Bursts are written whole under this lock, so two logs on the same stream never mix
// parts of lines, and a burst taken from the buffer is written before the next one.
// Who writes to the shared output now. A flag under a condition variable rather than a
// timed mutex: a writer blocked on the output must let the others give up after a while,
// and ThreadSanitizer does not follow a timed mutex's timed lock.
struct OutputGate {
  std::mutex mu;
  std::condition_variable free;
  bool busy = false;

  // Takes the output, waiting at most `limit` when one is given; false when it did not.
  bool Take(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mu);
    if (!limit) {
      free.wait(lock, [this] { return !busy; });
    } else if (!free.wait_for(lock, *limit, [this] { return !busy; })) {
      return false;
    }
    busy = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mu);
      busy = false;
    }
    free.notify_one();
  }
};

OutputGate& Output() {
  static OutputGate gate;
  return gate;
}

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::set<AccessLog*>& Registry() {
  static std::set<AccessLog*> logs;
  return logs;
}

// The local time of the line, formatted once per second and thread.
const char* Now() {
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  std::time_t t = std::time(nullptr);
  if (t != cached) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    cached = t;
  }
  return text;
}

}  // namespace

AccessLog::AccessLog(std::FILE* out) : out_(out) {
  writer_ = std::thread([this] { Run(); });
  std::lock_guard lock(RegistryMutex());
  Registry().insert(this);
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(RegistryMutex());
    Registry().erase(this);
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
  WriteOut();
}

void AccessLog::Add(int status, std::chrono::steady_clock::duration latency,
                    std::string_view remote, std::string_view method, std::string_view raw_path) {
  const std::string path = EscapeForLog(raw_path);
  const std::string remote_text(remote);
  const std::string method_text(method);
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  const char* when = Now();
  constexpr const char* kFormat = "[HTTP] %s | %3d | %12.3fms | %15s | %-7s \"%s\"\n";
  int size = std::snprintf(nullptr, 0, kFormat, when, status, ms, remote_text.c_str(),
                           method_text.c_str(), path.c_str());
  if (size <= 0) return;
  std::string line(static_cast<size_t>(size), '\0');
  std::snprintf(line.data(), line.size() + 1, kFormat, when, status, ms, remote_text.c_str(),
                method_text.c_str(), path.c_str());

  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() > kMaxPending) {
      Lost(1);
      return;
    }
    first = pending_.empty();
    pending_ += line;
  }
  if (first) wake_.notify_one();
}

void AccessLog::Flush() { WriteOut(kFlushLimit); }

void AccessLog::Lost(uint64_t lines) {
  dropped_.fetch_add(lines, std::memory_order_relaxed);
  if (out_ == stdout) CountLostLines(StdStream::kOut, lines);
}

void AccessLog::FlushAll() {
  // One limit for all of them: they share the output, and its lock.
  const auto until = std::chrono::steady_clock::now() + kFlushLimit;
  std::lock_guard lock(RegistryMutex());
  for (AccessLog* log : Registry()) {
    log->WriteOut(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(0)));
  }
}

void AccessLog::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !pending_.empty() || stop_; });
    if (pending_.empty()) return;  // stopping, nothing left
    // Let the burst gather, so that one write carries many lines.
    if (!stop_) wake_.wait_for(lock, kGather, [this] { return stop_; });
    lock.unlock();
    WriteOut();
    lock.lock();
  }
}

void AccessLog::WriteOut(std::optional<std::chrono::milliseconds> limit) {
  if (!Output().Take(limit))
    return;  // the writer is stuck on a blocked output: the caller must not be
  struct Given {
    ~Given() { Output().Give(); }
  } given;
  {
    std::lock_guard lock(mu_);
    writing_.swap(pending_);
  }
  if (writing_.empty()) return;
  const bool written = std::fwrite(writing_.data(), 1, writing_.size(), out_) == writing_.size();
  if (std::fflush(out_) != 0 || !written) {
    // A reader gone (EPIPE): the burst is lost, and the stream may take the next one.
    std::clearerr(out_);
    Lost(static_cast<uint64_t>(std::count(writing_.begin(), writing_.end(), '\n')));
  }
  writing_.clear();
}

}  // namespace vardel::net
