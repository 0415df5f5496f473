#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "base/ascii.h"

namespace vardel {

namespace {

// Keeps each variable at the place where its name first appeared, while the last value wins. With
// A=1, B=2 inherited and A=3 in extra_env, the result is A=3, B=2.
std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (!vars.contains(k)) order.push_back(k);
    vars[k] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.extra_env) {
    if (!vars.contains(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> env;
  env.reserve(order.size());
  for (const auto& k : order) env.push_back(k + "=" + vars[k]);
  return env;
}

// Never negative, so poll cannot mistake a passed deadline for an endless wait. Fractions are cut
// off: less than one millisecond left counts as 0.
long long RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

// Whether the child ends before the deadline; it is not reaped here.
bool EndsBefore(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // A pidfd becomes readable when the process ends, so poll wakes at once. Where the call fails,
  // the loop below checks at least every 10 ms instead.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child for the later waitpid. With WNOHANG a child still running also
    // returns 0, but si_pid stays 0, which is why info is cleared on every turn.
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0 || info.si_pid == pid) {
      ended = true;  // ended, or nothing left to wait for: the reaping wait reports it
      break;
    }
    long long left = RemainingMs(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(left, 10)) * 1000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

}  // namespace

void ProcessSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is checked again under the lock after each wake-up, so in_use_ never passes
  // capacity_.
  cv_.wait(lock, [&] { return in_use_ < capacity_; });
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
}

void ProcessSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
  }
  cv_.notify_one();
}

size_t ProcessSlots::Peak() {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

namespace {

// The code comes in as a parameter because pipe2 reports through errno while posix_spawn returns
// its error.
Error StartError(const std::string& path, int code) {
  std::string text = "fork/exec " + path + ": " + LowerFirst(std::strerror(code));
  return IsResourceErrno(code) ? Error::OutOfResources(text) : Error(text);
}

ProcessRun RunProcessInSlot(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options);

}  // namespace

ProcessRun RunProcess(const std::string& path, const std::vector<std::string>& args,
                      const ProcessOptions& options) {
  if (options.slots == nullptr) return RunProcessInSlot(path, args, options);
  options.slots->Acquire();
  // The destructor gives the slot back on every way out, exceptions included.
  struct Release {
    ProcessSlots* slots;
    ~Release() { slots->Release(); }
  } release{options.slots};
  return RunProcessInSlot(path, args, options);
}

namespace {

// One of the child's output pipes, read until its end into `into` (up to `limit` bytes).
struct Stream {
  int fd;
  std::string* into;
  size_t limit;
};

// Reads once from a readable stream; false at its end or on a failure (it is then closed).
bool ReadSome(Stream& s) {
  char buf[4096];
  ssize_t got = read(s.fd, buf, sizeof(buf));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) {
    close(s.fd);
    s.fd = -1;
    return false;
  }
  size_t room = s.limit > s.into->size() ? s.limit - s.into->size() : 0;
  s.into->append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
  return true;
}

// What is left in a pipe whose writers are gone (or killed), without waiting.
void DrainAndClose(Stream& s) {
  if (s.fd < 0) return;
  for (int i = 0; i < 4096; ++i) {  // 16 MiB at most: a pipe holds far less
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !ReadSome(s)) break;
  }
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 || info.si_pid == pid;
}

// Reads the streams until they end, the deadline passes (*timed_out) or the child has
// exited `grace` ago with a stream still open. Returns true in that last case: something
// the child left behind holds its pipes. The child is not reaped here.
bool ReadUntilEnd(pid_t pid, std::span<Stream> streams, bool limited,
                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace,
                  bool* timed_out) {
  using Clock = std::chrono::steady_clock;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  std::optional<Clock::time_point> grace_end;
  bool held = false;
  for (;;) {
    pollfd p[3];
    nfds_t count = 0;
    for (const Stream& s : streams) {
      if (s.fd >= 0) p[count++] = pollfd{s.fd, POLLIN, 0};
    }
    if (count == 0) break;
    const nfds_t stream_fds = count;
    if (!grace_end && pidfd >= 0) p[count++] = pollfd{pidfd, POLLIN, 0};
    long long wait_ms = limited ? RemainingMs(deadline) : -1;
    if (grace_end) {
      long long left = RemainingMs(*grace_end);
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    } else if (pidfd < 0) {
      wait_ms = wait_ms < 0 ? 50 : std::min<long long>(wait_ms, 50);  // no pidfd: look often
    }
    int n = poll(p, count, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!grace_end && (pidfd < 0 || p[stream_fds].revents != 0) && HasExited(pid)) {
      grace_end = Clock::now() + grace;
    }
    if (n == 0 || (grace_end && Clock::now() >= *grace_end)) {
      if (grace_end && Clock::now() >= *grace_end) {
        held = true;
        break;
      }
      if (limited && RemainingMs(deadline) == 0) {
        *timed_out = true;
        break;
      }
      continue;
    }
    for (nfds_t k = 0; k < stream_fds; ++k) {
      if (p[k].revents == 0) continue;
      ReadSome(streams[0].fd == p[k].fd ? streams[0] : streams[1]);  // an error ends that one
    }
  }
  if (pidfd >= 0) close(pidfd);
  return held;
}

ProcessRun RunProcessInSlot(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options) {
  ProcessRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.err = StartError(path, errno);
    return run;
  }
  const bool keep_errors = options.max_error_bytes > 0;
  int efds[2] = {-1, -1};
  if (keep_errors && pipe2(efds, O_CLOEXEC) != 0) {
    run.err = StartError(path, errno);
    close(fds[0]);
    close(fds[1]);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (keep_errors) {
    posix_spawn_file_actions_adddup2(&actions, efds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The tool gets standard input, output and error only: a listening socket or connection
  // it inherited would outlive the agent in an orphaned child (close_range in the child).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out can kill whatever the tool started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = BuildEnv(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (keep_errors) close(efds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (keep_errors) close(efds[0]);
    run.err = StartError(path, rc);
    return run;
  }

  bool limited = options.timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Standard output and, when kept, standard error, each read until its end.
  Stream streams[2] = {{fds[0], &run.output, options.max_output_bytes},
                       {efds[0], &run.error_output, options.max_error_bytes}};
  const size_t stream_count = keep_errors ? 2 : 1;
  // A tool that exits while something it started still holds its pipes (a wrapper that
  // backgrounds a helper) is done: the pipes get a short grace, then its group is ended.
  const bool held = ReadUntilEnd(pid, std::span(streams, stream_count), limited, deadline,
                                 options.pipe_grace, &run.timed_out);
  if (held) {
    kill(-pid, SIGKILL);
    for (Stream& s : std::span(streams, stream_count)) DrainAndClose(s);
  }
  for (size_t i = 0; i < stream_count; ++i) {
    if (streams[i].fd >= 0) close(streams[i].fd);
  }

  // A program can close its output and keep running: the limit holds until it ends.
  if (limited && !run.timed_out && !held && !EndsBefore(pid, deadline)) run.timed_out = true;
  if (run.timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (run.timed_out) {
    long long ms = options.timeout.count();
    std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    run.err = Error(path + " timed out after " + limit + " and was killed");
    return run;
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    if (run.exit_status != 0) run.err = Error("exit status " + std::to_string(run.exit_status));
  } else if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    run.err = Error(std::string("signal: ") + (name != nullptr ? name : "unknown"));
  }
  return run;
}

}  // namespace

void MarkDescriptorsCloseOnExec() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the three standard streams, and the descriptor of
    // this listing itself, which closedir releases.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own || fd > INT_MAX) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      (void)fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  closedir(dir);
}

Error RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error("getrlimit: " + LowerFirst(std::strerror(errno)));
  }
  // A process may raise its soft limit as far as the hard one without privileges; when they are
  // equal there is nothing to set.
  if (limit.rlim_cur == limit.rlim_max) return Error();
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error("setrlimit: " + LowerFirst(std::strerror(errno)));
  }
  return Error();
}

}  // namespace vardel
