#include "net/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_helpers.h"
#include "net/http_server.h"

namespace vardel::net {
namespace {

using namespace http_test;

// A pipe whose write end is a stdio stream, as standard output is.
struct LogPipe {
  LogPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    out = fdopen(fds[1], "w");
  }
  ~LogPipe() {
    if (out != nullptr) fclose(out);
    close(read_fd);
  }
  // Reads until `lines` lines have arrived, or kWait passes.
  std::string ReadLines(size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{read_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  int read_fd = -1;
  std::FILE* out = nullptr;
  std::string text;
};

std::vector<std::string> LoggedPaths(const std::string& log) {
  std::vector<std::string> paths;
  size_t pos = 0;
  while ((pos = log.find(" \"", pos)) != std::string::npos) {
    size_t end = log.find('"', pos + 2);
    paths.push_back(log.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return paths;
}

// Each answered request gets its line, in the order of the answers, and the lines reach
// the output by themselves: no later request is needed to push them out.
TEST(HttpServerTest, AccessLogLinesAppearInOrderWithoutLaterTraffic) {
  LogPipe pipe;
  HttpServerOptions options;
  options.access_log_stream = pipe.out;
  HttpServer server(SampleRouter(), options);
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.Start());

  constexpr int kRequests = 12;
  std::vector<std::string> expected;
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kRequests; ++i) {
    expected.push_back("/r" + std::to_string(i));
    std::string request = "GET " + expected.back() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    while (answer.find("404 page not found") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  // The connection stays open and idle: nothing else happens on the server.
  std::string log = pipe.ReadLines(kRequests);
  EXPECT_EQ(LoggedPaths(log), expected) << log;
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  close(fd);
}

// Lines still buffered are written by Flush and at destruction, never dropped.
TEST(AccessLogTest, BufferedLinesAreWrittenByFlushAndAtDestruction) {
  LogPipe pipe;
  auto log = std::make_unique<AccessLog>(pipe.out);
  constexpr int kLines = 500;
  std::vector<std::string> expected;
  for (int i = 0; i < kLines / 2; ++i) {
    expected.push_back("/p" + std::to_string(i));
    log->Add(200, 1ms, "127.0.0.1:1", "GET", expected.back());
  }
  log->Flush();
  // Flush returned: everything is in the pipe already, without waiting.
  pollfd p{pipe.read_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  for (int i = kLines / 2; i < kLines; ++i) {
    expected.push_back("/p" + std::to_string(i));
    log->Add(200, 1ms, "127.0.0.1:1", "GET", expected.back());
  }
  log.reset();
  fclose(pipe.out);
  pipe.out = nullptr;
  std::string text = pipe.ReadLines(kLines + 1);  // up to end of file
  EXPECT_EQ(LoggedPaths(text), expected);
}

// An output nobody reads (a full log pipe) never holds up the caller: lines beyond the
// buffer are dropped and counted, Flush gives up after its limit, and once the output is
// read again every line is either written or counted, none both.
TEST(AccessLogTest, ABlockedOutputDropsLinesInsteadOfBlocking) {
  LogPipe pipe;
  auto log = std::make_unique<AccessLog>(pipe.out);
  const std::string path(1000, 'p');
  // Far more than the pipe and the buffer hold together.
  const size_t lines = 2 * AccessLog::kMaxPending / path.size();
  auto adding = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < lines; ++i) log->Add(200, 1ms, "127.0.0.1:1", "GET", path);
    log->Flush();
  });
  ASSERT_EQ(adding.wait_for(60s), std::future_status::ready);
  EXPECT_GT(log->dropped(), 0u);

  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(pipe.read_fd, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
  });
  const uint64_t dropped = log->dropped();
  log.reset();
  fclose(pipe.out);
  pipe.out = nullptr;
  reader.join();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + dropped, lines);
}

// The access log shows control characters of a path escaped: a path cannot end the line.
TEST(HttpServerTest, AccessLogEscapesControlCharacters) {
  HttpServer server(SampleRouter(), HttpServerOptions{.access_log = true});
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.Start());
  ::testing::internal::CaptureStdout();
  std::string answer = Exchange(
      server.port(), "",
      "GET /a%0d%0a[HTTP]%20forged%09%1b%7f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  AccessLog::FlushAll();  // the line is buffered until the log's writer runs
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"/a\\x0d\\x0a[HTTP] forged\\x09\\x1b\\x7f\"\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardel::net
