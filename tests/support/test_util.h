#pragma once

// Small helpers for tests: temporary directories and running programs with captured
// output and a time limit.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vardel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes `content` to File(name) and returns that path.
  std::string WriteFile(const std::string& name, const std::string& content,
                        unsigned mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);

// Sets an environment variable (for example SSL_CERT_FILE, the trusted roots) for the life
// of the guard, then puts back what was there before, or removes it.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::string& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void Set(const std::string& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The "ENDPOINT name url" lines fleet-sim prints before READY, by name.
std::map<std::string, std::string> SimEndpoints(const std::vector<std::string>& lines);

// Asks `ready` every `every` until it holds (true) or `limit` has passed (false). It is asked
// once more at the end, so a late success on a loaded machine still counts.
bool PollUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

struct CommandOptions {
  // Added to (or replacing in) the inherited environment; an empty value still sets it.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  std::string stdin_data;  // written to the program's standard input, which then closes
  std::string cwd;         // empty: inherit
  std::chrono::milliseconds timeout{60000};
};

struct CommandResult {
  int exit_status = -1;  // -1 when killed by a signal or never started
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;  // why it could not start; empty when it ran
};

// Runs `path` with `args` (no shell). A run that outlives the time limit is killed with its
// process group, and timed_out is set.
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const CommandOptions& options = {});

// A program running in the background (for example a simulator the test talks to). Its
// standard output is collected line by line; standard error goes to the test's own.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  // Sends SIGTERM, waits up to 5 s, then SIGKILL, and reaps.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts the program; its standard input stays open until CloseStdin. Returns "" or why
  // it could not start.
  std::string Start(const std::string& path, const std::vector<std::string>& args,
                    const CommandOptions& options = {});
  // Reads standard output until a line equal to `line` arrives (true) or the time limit
  // or end of output is reached (false). All lines read so far stay in lines().
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  const std::vector<std::string>& lines() const { return lines_; }
  void CloseStdin();
  // Signals the process and waits for it; returns the exit status (or -signal).
  int Stop(int signal_number, std::chrono::milliseconds timeout);
  // Waits for the process to end on its own; returns the exit status (or -signal), or
  // kStillRunning after the time limit.
  static constexpr int kStillRunning = -1000;
  int Wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vardel::testing
