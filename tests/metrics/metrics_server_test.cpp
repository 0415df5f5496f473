// The metrics listener: GET /metrics and nothing else, and scrapers that never read or come
// by the thousand cannot make it hold renderings without bound.

#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "support/loopback.h"
#include "support/test_util.h"

namespace vardel::metrics {
namespace {

// Makes a single attempt, so a partial write counts as failure; the requests here are short.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The status line of the answer on `fd` (waiting at most `limit`), or "".
std::string StatusLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string got;
  // Fixed once, so the limit covers the whole line and not each byte.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    char c = 0;
    // Reading byte by byte leaves the rest of the answer in the socket. A peer that closes before
    // the line is complete also gives "".
    if (recv(fd, &c, 1, 0) != 1) return "";
    got.push_back(c);
  }
  return got.substr(0, got.find("\r\n"));
}

Result<net::HttpResponse> Fetch(int port, const std::string& method, const std::string& path) {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(20);
  net::HttpClient client(options);
  net::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  return client.Do(req);
}

TEST(MetricsServerTest, AnswersOnlyGetMetrics) {
  Metrics m;
  m.SetServers({{"node-1", "dell"}});
  MetricsServer server(m);
  // Start returns an error that tests true on failure. Port 0 lets the system choose a free port,
  // which port() then reports.
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  ASSERT_GT(server.port(), 0);

  auto [res, err] = Fetch(server.port(), "GET", "/metrics");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(
      res.body.find("vardel_bmc_consecutive_failures{driver=\"redfish\",server=\"node-1\"} 0"),
      std::string::npos)
      << res.body;

  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/metrics"},  {"HEAD", "/metrics"}, {"GET", "/"},
               {"GET", "/metrics/x"}, {"GET", "/health"},   {"DELETE", "/metrics"}};
  for (const Case& c : cases) {
    auto [r, e] = Fetch(server.port(), c.method, c.path);
    ASSERT_FALSE(e) << c.method << " " << c.path << ": " << e.message();
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
  }
}

// What a connection brings before the server closes or resets it (waiting at most `limit`
// for each piece), and whether it ended.
struct Drained {
  size_t bytes = 0;
  bool closed = false;
};
Drained Drain(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Drained out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes += static_cast<size_t>(n);
  }
}

// A fleet whose rendering is far larger than a connection's buffers (the listener fixes its
// send buffer), so that writing it waits for a reader that never comes.
struct LargeFleet {
  LargeFleet() {
    std::vector<ManagedServer> fleet;
    for (int i = 0; i < 8000; ++i) fleet.push_back({"server-" + std::to_string(i), "dell"});
    metrics.SetServers(fleet);
    answer_bytes = metrics.Render().size();
  }
  Metrics metrics;
  size_t answer_bytes = 0;
};

// A scrape that never reads its answer.
int Stall(int port) {
  int fd = vardel::testing::ConnectLoopback(port);
  if (fd < 0) return fd;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (!SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) {
    close(fd);
    return -1;
  }
  return fd;
}

// Scrapers that never read hold a few answers at most: each one more cuts the one written
// longest, whose room comes back once its connection has ended.
TEST(MetricsServerTest, ScrapersThatNeverReadHoldAtMostAFewAnswers) {
  LargeFleet large;
  // The kernel doubles the send buffer asked for; the reader's buffer is small.
  ASSERT_GT(large.answer_bytes, size_t{4} * MetricsServer::kSendBufferBytes);
  MetricsServer server(large.metrics, 64);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));

  constexpr size_t kMax = MetricsServer::kMaxAnswersInFlight;
  std::vector<int> first;
  for (size_t i = 0; i < kMax; ++i) {
    first.push_back(Stall(server.port()));
    ASSERT_GE(first.back(), 0);
  }
  ASSERT_TRUE(vardel::testing::PollUntil([&] { return server.answers_in_flight() == kMax; }));

  std::vector<int> second;
  for (size_t i = 0; i < kMax; ++i) {
    second.push_back(Stall(server.port()));
    ASSERT_GE(second.back(), 0);
    EXPECT_LE(server.answers_in_flight(), 2 * kMax);
  }
  // The first ones were cut before their answer was through.
  for (int fd : first) {
    Drained d = Drain(fd);
    EXPECT_TRUE(d.closed);
    EXPECT_LT(d.bytes, large.answer_bytes);
    close(fd);
  }
  EXPECT_TRUE(vardel::testing::PollUntil([&] { return server.answers_in_flight() <= kMax; }));
  for (int fd : second) close(fd);
  EXPECT_TRUE(vardel::testing::PollUntil([&] { return server.answers_in_flight() == 0; }));
}

// Clients that ask and never read keep out no scraper that reads: it gets the whole answer
// at once, not a 503 until their write deadline.
TEST(MetricsServerTest, ScrapersThatNeverReadKeepOutNoneThatReads) {
  LargeFleet large;
  MetricsServer server(large.metrics);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  std::vector<int> stalled;
  for (size_t i = 0; i < MetricsServer::kMaxAnswersInFlight; ++i) {
    stalled.push_back(Stall(server.port()));
    ASSERT_GE(stalled.back(), 0);
  }
  ASSERT_TRUE(vardel::testing::PollUntil(
      [&] { return server.answers_in_flight() == MetricsServer::kMaxAnswersInFlight; }));
  for (int round = 0; round < 3; ++round) {
    auto [res, err] = Fetch(server.port(), "GET", "/metrics");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, 200) << "round " << round;
    // Whole: the first and the last server, and the end of the text.
    EXPECT_NE(res.body.find("server=\"server-0\""), std::string::npos) << "round " << round;
    EXPECT_NE(res.body.find("server=\"server-7999\""), std::string::npos) << "round " << round;
    EXPECT_TRUE(res.body.ends_with("\n")) << "round " << round;
  }
  for (int fd : stalled) close(fd);
}

// Connections beyond the cap are closed as soon as they are accepted, with or without a
// request; once one goes, the next is served.
TEST(MetricsServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Metrics m;
  m.SetServers({{"node-1", "dell"}});
  constexpr size_t kCap = 3;
  MetricsServer server(m, kCap);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  std::vector<int> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(vardel::testing::ConnectLoopback(server.port()));
    ASSERT_GE(held.back(), 0);
  }
  // Each held one is served: a request on it is answered, and it stays open.
  for (int fd : held) {
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(fd), "HTTP/1.1 200 OK");
  }
  int extra = vardel::testing::ConnectLoopback(server.port());
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  Drained d = Drain(extra);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.bytes, 0u);
  close(extra);

  close(held.back());
  held.pop_back();
  EXPECT_TRUE(vardel::testing::PollUntil([&] {
    auto [res, err] = Fetch(server.port(), "GET", "/metrics");
    return !err && res.status == 200;
  }));
  for (int fd : held) close(fd);
}

// A burst far beyond the cap: every connection is answered or closed at once, none hangs,
// and the listener is there for the next scrape.
TEST(MetricsServerTest, AThousandScrapesAtOnceNeitherHangNorStopTheListener) {
  ASSERT_FALSE(RaiseOpenFileLimit());
  Metrics m;
  m.SetServers({{"node-1", "dell"}, {"node-2", "ipmi"}});
  MetricsServer server(m);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));

  constexpr int kScrapes = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kScrapes; ++i) {
    int fd = vardel::testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    // A connection the server has already closed may refuse the request: that is an end.
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  int ok = 0;
  int ended = 0;
  for (int fd : fds) {
    std::string status = StatusLine(fd);
    if (status == "HTTP/1.1 200 OK") ++ok;
    if (status.empty() && Drain(fd).closed) ++ended;
    close(fd);
  }
  EXPECT_EQ(ok + ended, kScrapes);
  EXPECT_GT(ok, 0);
  auto [res, err] = Fetch(server.port(), "GET", "/metrics");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace vardel::metrics
