/*
 * Runs child programs with their streams on pipes, and adds helpers for temporary directories,
 * environment variables and waiting. RunCommand and BackgroundProcess both start through Spawn,
 * which on success returns only after the exec, so a bad path is an immediate error instead of an
 * odd exit status. RunCommand then feeds and drains the pipes until a deadline, while
 * BackgroundProcess reads output only inside WaitForLine. Each child leads a process group, so a
 * forced kill can also reach what it started.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vardel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Makes a write to a child that has closed its input fail with EPIPE instead of ending the test
// program. The setting is process-wide, and children inherit it, since an ignored signal stays
// ignored across execve.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Drops inherited entries first and appends the new values last, so an old value never sits beside
// its replacement, and a name in both unset_env and env ends up set.
std::vector<std::string> BuildEnv(const CommandOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    for (const auto& [k, v] : options.env) drop = drop || k == name;
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// execve does no PATH search, so it is done here, before the fork and with the test's own PATH,
// not one from the options. An empty entry means the current directory, and a name not found is
// returned unchanged for execve to try.
std::string ResolvePath(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  const char* search = std::getenv("PATH");
  std::stringstream dirs(search != nullptr ? search : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + path;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return path;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged while they
// are used; execve needs the null at the end.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;  // -1 when inherited
  std::string error;
};

// Starts the program in its own process group. Everything the child needs is prepared
// before fork, so the child only calls async-signal-safe functions.
Spawned Spawn(const std::string& path, const std::vector<std::string>& args,
              const CommandOptions& options, bool capture_stderr) {
  IgnoreSigpipe();
  Spawned s;
  std::string resolved = ResolvePath(path);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = BuildEnv(options);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  int in[2], out[2], err[2] = {-1, -1}, status_pipe[2];
  // Close-on-exec keeps these descriptors out of started programs, where a stray copy of a write
  // end would hold back end of file. The dup2 copies below don't carry the flag, so 0, 1 and 2
  // survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      (capture_stderr && pipe2(err, O_CLOEXEC) != 0) || pipe2(status_pipe, O_CLOEXEC) != 0) {
    s.error = std::string("pipe: ") + std::strerror(errno);
    return s;
  }
  pid_t pid = fork();
  if (pid < 0) {
    s.error = std::string("fork: ") + std::strerror(errno);
    return s;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (capture_stderr) dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      int e = errno;
      (void)!write(status_pipe[1], &e, sizeof e);
      _exit(127);
    }
    execve(resolved.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: an open out[1] would keep the output from
  // ever ending, and an open status_pipe[1] would block the read below for good.
  close(in[0]);
  close(out[1]);
  if (capture_stderr) close(err[1]);
  close(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  // A successful exec closes the pipe and the read gives 0; a failed chdir or exec delivers its
  // errno, for example ENOENT for a missing program.
  do {
    n = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    close(in[1]);
    close(out[0]);
    if (capture_stderr) close(err[0]);
    s.error = "exec " + path + ": " + std::strerror(child_errno);
    return s;
  }
  s.pid = pid;
  s.stdin_fd = in[1];
  s.stdout_fd = out[0];
  s.stderr_fd = capture_stderr ? err[0] : -1;
  return s;
}

void DecodeStatus(int status, int* exit_status, int* signal_number) {
  if (WIFEXITED(status)) {
    *exit_status = WEXITSTATUS(status);
    *signal_number = 0;
  } else if (WIFSIGNALED(status)) {
    *exit_status = -1;
    *signal_number = WTERMSIG(status);
  }
}

// Waits for `pid` until `deadline`; true when reaped.
bool WaitUntil(int pid, Clock::time_point deadline, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling an external process
  }
}

// Clamped at 0 because poll takes a negative timeout as no limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::WriteFile(const std::string& name, const std::string& content,
                               unsigned mode) const {
  std::string path = File(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set after the stream has closed, so a read-only mode cannot get in the way of the write, and
  // explicitly, so the umask has no say.
  chmod(path.c_str(), mode);
  return path;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

EnvGuard::EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
  // Read before Set overwrites it. An empty old value is kept apart from an unset one: the
  // destructor restores the first and removes the variable for the second.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(value);
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void EnvGuard::Set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }

std::map<std::string, std::string> SimEndpoints(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> endpoints;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word, name, url;
    if (in >> word >> name >> url && word == "ENDPOINT") endpoints[name] = url;
  }
  return endpoints;
}

bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const CommandOptions& options) {
  CommandResult result;
  Spawned s = Spawn(path, args, options, true);
  if (s.pid < 0) {
    result.start_error = s.error;
    return result;
  }
  const auto deadline = Clock::now() + options.timeout;
  // POLLOUT promises only some room. A blocking write of large input could stall while the child
  // is itself stuck on a full output pipe that nobody drains.
  fcntl(s.stdin_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.stdin_data.empty()) {
    close(s.stdin_fd);
    s.stdin_fd = -1;
  }
  char buf[16384];
  // Runs until both outputs end, which also takes any descendants holding them open to let go; the
  // exit itself is awaited afterwards.
  while (s.stdout_fd >= 0 || s.stderr_fd >= 0) {
    std::vector<pollfd> fds;
    if (s.stdout_fd >= 0) fds.push_back({s.stdout_fd, POLLIN, 0});
    if (s.stderr_fd >= 0) fds.push_back({s.stderr_fd, POLLIN, 0});
    if (s.stdin_fd >= 0) fds.push_back({s.stdin_fd, POLLOUT, 0});
    int wait_ms = RemainingMs(deadline);
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 && Clock::now() >= deadline) {
      result.timed_out = true;
      kill(-s.pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s.stdin_fd) {
        ssize_t n = write(s.stdin_fd, options.stdin_data.data() + written,
                          options.stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A child that stops reading its input is no error: the rest is given up and its output is
        // still collected.
        if (n < 0 && errno != EAGAIN) written = options.stdin_data.size();
        if (written >= options.stdin_data.size()) {
          close(s.stdin_fd);
          s.stdin_fd = -1;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == s.stdout_fd ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        int& fd = p.fd == s.stdout_fd ? s.stdout_fd : s.stderr_fd;
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {s.stdin_fd, s.stdout_fd, s.stderr_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  // After a kill the old deadline has passed, so reaping gets five seconds of its own; otherwise
  // the exit shares the deadline with the output.
  if (!WaitUntil(s.pid, result.timed_out ? Clock::now() + std::chrono::seconds(5) : deadline,
                 &status)) {
    result.timed_out = true;
    kill(-s.pid, SIGKILL);
    waitpid(s.pid, &status, 0);
  }
  DecodeStatus(status, &result.exit_status, &result.signal);
  return result;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) Stop(SIGTERM, std::chrono::seconds(5));
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string BackgroundProcess::Start(const std::string& path, const std::vector<std::string>& args,
                                     const CommandOptions& options) {
  // Of the options only env, unset_env and cwd matter here; stdin_data and timeout are not used.
  Spawned s = Spawn(path, args, options, false);
  if (s.pid < 0) return s.error;
  pid_ = s.pid;
  stdin_fd_ = s.stdin_fd;
  stdout_fd_ = s.stdout_fd;
  return "";
}

bool BackgroundProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Starts at the first stored line on each call, so a line read by an earlier call still matches.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked] == line) return true;
    }
    if (stdout_fd_ < 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      // A last line without a newline still counts, and the next pass checks it before the closed
      // descriptor ends the wait.
      if (!pending_.empty()) lines_.push_back(std::move(pending_));
      pending_.clear();
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Chunks needn't match lines: "REA" and then "DY\nx" store "READY" and leave "x" pending.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
}

void BackgroundProcess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

int BackgroundProcess::Stop(int signal_number, std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !reaped_) {
    // This signal goes to the process alone; only the SIGKILL after the time limit goes to the
    // group.
    kill(pid_, signal_number);
    if (!WaitUntil(pid_, Clock::now() + timeout, &status_)) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    reaped_ = true;
  }
  int exit_status = -1, sig = 0;
  DecodeStatus(status_, &exit_status, &sig);
  // Exit status 3 comes back as 3, an end by SIGTERM as -15. The saved status serves later calls,
  // as a reaped process can't be waited for again.
  return sig != 0 ? -sig : exit_status;
}

int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !reaped_) {
    // Leaves the process running and unreaped, so Wait or Stop can be called again; -1000 lies
    // outside both 0 to 255 and the negated signal numbers.
    if (!WaitUntil(pid_, Clock::now() + timeout, &status_)) return kStillRunning;
    reaped_ = true;
  }
  int exit_status = -1, sig = 0;
  DecodeStatus(status_, &exit_status, &sig);
  return sig != 0 ? -sig : exit_status;
}

}  // namespace vardel::testing
