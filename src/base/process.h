#pragma once

// Runs a program directly (argument vector, no shell), captures its standard output and
// bounds the run by a time limit; standard error is discarded unless asked for.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vardel {

// Bounds how many child processes run at the same time; a run waits for a free slot.
class ProcessSlots {
 public:
  explicit ProcessSlots(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void Acquire();
  void Release();
  size_t capacity() const { return capacity_; }
  // The most runs seen at the same time.
  size_t Peak();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t in_use_ = 0;
  size_t peak_ = 0;
};

struct ProcessOptions {
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Zero: no limit. A run that outlives the limit is killed (with its process group).
  std::chrono::milliseconds timeout{0};
  // Standard output beyond this is dropped (the run still completes).
  size_t max_output_bytes = size_t{16} * 1024 * 1024;
  // Zero: standard error goes nowhere. Otherwise its first bytes, up to this many, are kept.
  size_t max_error_bytes = 0;
  // Once the program has exited, how long its pipes may stay open (held by something it
  // started and left running); then its process group is ended and the run is over.
  std::chrono::milliseconds pipe_grace{250};
  // When set, the run waits for a slot before it starts; the time-out counts from the start.
  ProcessSlots* slots = nullptr;
};

struct ProcessRun {
  std::string output;        // standard output as collected
  std::string error_output;  // standard error, when max_error_bytes asked for it
  // Why the run did not succeed: "fork/exec PATH: REASON" when it could not start,
  // "exit status N", "signal: NAME", or "PATH timed out after Ns" when it was killed.
  // Empty after exit status 0. A start that failed for lack of descriptors, memory or
  // processes is marked out_of_resources().
  Error err;
  int exit_status = -1;
  bool timed_out = false;
};

// The child gets standard input, output and error only; no other descriptor of the
// process reaches it.
ProcessRun RunProcess(const std::string& path, const std::vector<std::string>& args,
                      const ProcessOptions& options = {});

// Raises the soft limit on open descriptors to the hard limit, so that many connections
// and BMC sessions at once do not run out of descriptors at a low default.
Error RaiseOpenFileLimit();

// Sets close-on-exec on every open descriptor past standard error. For those a library opens
// without it: libcurl's multi handles (one inside every easy handle that has run a transfer)
// each keep a socket pair for waking up that it opens without the flag.
void MarkDescriptorsCloseOnExec();

}  // namespace vardel
