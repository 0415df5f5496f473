// The real executable in server mode under what a careless host does to a process: its
// standard streams closed at start, its log reader gone, its standard output blocked, a
// thousand idle scrapers. Throughout, the remote API answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/process.h"
#include "net/http_client.h"
#include "support/loopback.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::TempDir;

// vardel-agent -S started by `sh -c SCRIPT`, where SCRIPT ends with `exec "$0" "$@"` and
// the redirections under test; $LOG and $OUT name files in the test's folder.
class ShellAgent {
 public:
  // Retries with other ports when one chosen was taken meanwhile (tests run side by side).
  bool Start(const TempDir& dir, const std::string& script) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      AgentConfig cfg;
      cfg.vardel_api_host = "127.0.0.1:1";  // required; nothing answers there
      metrics_port_ = PickFreePort();
      cfg.extra = "metrics_listen: \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n";
      config_ = dir.WriteFile("config.yaml", cfg.Yaml());
      socket_ = dir.File("agent.sock");
      log_ = dir.File("agent.log");
      listen_ = "127.0.0.1:" + std::to_string(PickFreePort());
      vardel::testing::CommandOptions options;
      options.env = {{"LOG", log_}, {"OUT", dir.File("agent.out")}};
      process_ = std::make_unique<BackgroundProcess>();
      if (!process_
               ->Start("/bin/sh",
                       {"-c", script, VARDEL_AGENT_BIN, "-S", "-c", config_, "-l", listen_, "-e",
                        socket_},
                       options)
               .empty()) {
        return false;
      }
      auto up = [&] { return Healthy() && !Metrics().empty(); };
      PollUntil([&] { return up() || process_->Wait(0ms) != BackgroundProcess::kStillRunning; });
      if (up()) return true;
      process_.reset();
    }
    return false;
  }

  // /health answered 200 within `limit`.
  bool Healthy(std::chrono::milliseconds limit = 2s) const {
    return Get("http://" + listen_ + "/health", limit).status == 200;
  }
  bool SocketAnswers() const {
    net::HttpClientOptions options;
    options.timeout = 2s;
    options.unix_socket = socket_;
    net::HttpClient client(options);
    net::HttpRequest req;
    req.url = "http://unix/api/info";
    auto [res, err] = client.Do(req);
    return !err && res.status == 200;
  }
  std::string Metrics() const {
    return Get("http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics", 10s).body;
  }
  // The process: the shell has become the agent.
  int pid() const { return process_->pid(); }
  int api_port() const { return std::stoi(listen_.substr(listen_.rfind(':') + 1)); }
  int metrics_port() const { return metrics_port_; }
  const std::string& socket() const { return socket_; }
  std::string log() const { return vardel::testing::ReadFileOrEmpty(log_); }
  BackgroundProcess& process() { return *process_; }

 private:
  static net::HttpResponse Get(const std::string& url, std::chrono::milliseconds limit) {
    net::HttpClientOptions options;
    options.timeout = limit;
    net::HttpClient client(options);
    net::HttpRequest req;
    req.url = url;
    auto [res, err] = client.Do(req);
    return err ? net::HttpResponse{} : res;
  }

  int metrics_port_ = 0;
  std::string config_, socket_, log_, listen_;
  std::unique_ptr<BackgroundProcess> process_;
};

std::string FdTarget(int pid, int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

// The value of a series line "name{labels} value" in a metrics text, or -1.
double Series(const std::string& text, const std::string& name_and_labels) {
  size_t at = text.find("\n" + name_and_labels + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name_and_labels.size() + 2));
}

// A FIFO whose reader the test holds: never read (a blocked log pipe), or closed (a log
// reader gone).
struct LogFifo {
  explicit LogFifo(const std::string& path) : path(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
  }
  ~LogFifo() { CloseReader(); }
  void CloseReader() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  std::string path;
  int fd = -1;
};

// Started with standard error, or standard output and error, closed: /dev/null stands in
// for each (no socket takes descriptor 1 or 2), the agent serves, and says so where it can.
TEST(ProcessFaultsTest, StartedWithStandardStreamsClosed) {
  struct Case {
    std::string redirections;
    std::vector<int> on_null;  // descriptors that must be /dev/null
    std::string stdout_line;   // what standard output (the test's pipe) must say, if anything
    std::string log_text;      // what the log file must hold, if anything
  };
  const Case cases[] = {
      {"2>&-",
       {2},
       "vardel-agent: started with standard error closed: /dev/null stands in, the log is lost",
       ""},
      {">&- 2>\"$LOG\"", {1}, "", "Started with standard output closed: /dev/null stands in"},
      {">&- 2>&-", {1, 2}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    TempDir dir;
    ShellAgent agent;
    ASSERT_TRUE(agent.Start(dir, "exec \"$0\" \"$@\" " + c.redirections));
    EXPECT_TRUE(agent.SocketAnswers());
    for (int fd : c.on_null) EXPECT_EQ(FdTarget(agent.pid(), fd), "/dev/null") << fd;
    if (!c.stdout_line.empty()) {
      EXPECT_TRUE(agent.process().WaitForLine(c.stdout_line, 20s));
    }
    if (!c.log_text.empty()) {
      EXPECT_NE(agent.log().find(c.log_text), std::string::npos) << agent.log();
    }
  }
}

// The reader of standard error goes away (a log shipper restarting): the agent lives on,
// and counts the lines it could not write.
TEST(ProcessFaultsTest, LogReaderGoneIsCountedNotFatal) {
  TempDir dir;
  LogFifo fifo(dir.File("stderr.fifo"));
  ShellAgent agent;
  // SIGPIPE as a service manager leaves it (the test's own process ignores it).
  ASSERT_TRUE(agent.Start(dir, "FIFO=" + fifo.path +
                                   "; exec env --default-signal=PIPE \"$0\" \"$@\" >/dev/null "
                                   "2>\"$FIFO\""));
  fifo.CloseReader();
  // Unsigned console requests: each refusal is a log line.
  net::HttpClientOptions options;
  options.timeout = 5s;
  net::HttpClient client(options);
  for (int i = 0; i < 5; ++i) {
    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(agent.api_port()) + "/vnc?host=x";
    (void)client.Do(req);
  }
  EXPECT_TRUE(agent.Healthy());
  EXPECT_TRUE(PollUntil([&] {
    return Series(agent.Metrics(), "vardel_log_lines_dropped_total{stream=\"stderr\"}") > 0;
  }));
  EXPECT_EQ(agent.process().Wait(0ms), BackgroundProcess::kStillRunning);
}

// Standard output on a pipe nobody reads: once the access lines fill it and the log's
// queue, lines are dropped and counted, and the remote API goes on answering.
TEST(ProcessFaultsTest, BlockedStandardOutputLeavesTheApiAnswering) {
  TempDir dir;
  LogFifo fifo(dir.File("stdout.fifo"));
  ShellAgent agent;
  ASSERT_TRUE(agent.Start(dir, "FIFO=" + fifo.path + "; exec \"$0\" \"$@\" >\"$FIFO\" 2>\"$LOG\""))
      << agent.log();
  // Long paths make long lines: the pipe and the queue (4 MiB) fill within a few hundred.
  const std::string request = "GET /" + std::string(8000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  int fd = vardel::testing::ConnectLoopback(agent.api_port());
  ASSERT_GE(fd, 0);
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      break;
    }
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (answer.find("404 page not found") == std::string::npos && poll(&p, 1, 10000) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.find("404 page not found") == std::string::npos) break;
    ++answered;
  }
  close(fd);
  EXPECT_EQ(answered, 1000);
  EXPECT_TRUE(agent.Healthy(10s));
  EXPECT_GT(Series(agent.Metrics(), "vardel_log_lines_dropped_total{stream=\"stdout\"}"), 0);
  // And it still stops on a signal, as the signal would end it.
  EXPECT_EQ(agent.process().Stop(SIGTERM, 20s), -SIGTERM);
}

// A thousand connections that ask for /metrics and never read, at an open-file limit of
// 1024: the metrics listener holds a few, and /health and the state socket answer.
TEST(ProcessFaultsTest, MetricsFloodLeavesTheRestServed) {
  ASSERT_FALSE(RaiseOpenFileLimit());
  TempDir dir;
  ShellAgent agent;
  ASSERT_TRUE(agent.Start(dir, "ulimit -n 1024 && exec \"$0\" \"$@\" >/dev/null 2>\"$LOG\""));
  constexpr int kFlood = 1000;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = vardel::testing::ConnectLoopback(agent.metrics_port());
    if (fd < 0) break;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    static constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)send(fd, kScrape.data(), kScrape.size(), MSG_NOSIGNAL);
    flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), static_cast<size_t>(kFlood));
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent.Healthy(5s)) << "request " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_TRUE(agent.SocketAnswers());
  std::error_code ec;
  size_t fds = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  EXPECT_LT(fds, 512u);
  std::printf("metrics flood of %d: agent descriptors %zu, slowest /health %.1f ms\n", kFlood, fds,
              std::chrono::duration<double, std::milli>(slowest).count());
  for (int fd : flood) close(fd);
}

}  // namespace
}  // namespace vardel::integration
