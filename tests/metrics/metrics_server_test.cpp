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

bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The status line of the answer on `fd` (waiting at most `limit`), or "".
std::string StatusLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    char c = 0;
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

TEST(MetricsServerTest, ScrapersThatNeverReadHoldAtMostAFewAnswers) {
  // A rendering far larger than what the socket buffers take, so that its writing waits
  // for a reader that never comes.
  Metrics m;
  std::vector<ManagedServer> fleet;
  for (int i = 0; i < 20000; ++i) fleet.push_back({"server-" + std::to_string(i), "dell"});
  m.SetServers(fleet);
  MetricsServer server(m);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));

  std::vector<int> idle;
  for (size_t i = 0; i < MetricsServer::kMaxAnswersInFlight; ++i) {
    int fd = vardel::testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    idle.push_back(fd);
  }
  // Once those are being written, one more scrape is refused at once, not rendered.
  ASSERT_TRUE(vardel::testing::PollUntil([&] {
    int fd = vardel::testing::ConnectLoopback(server.port());
    bool refused = SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") &&
                   StatusLine(fd) == "HTTP/1.1 503 Service Unavailable";
    close(fd);
    return refused;
  }));

  // Scrapers that go away give their room back.
  for (int fd : idle) close(fd);
  ASSERT_TRUE(vardel::testing::PollUntil([&] {
    auto [res, err] = Fetch(server.port(), "GET", "/metrics");
    return !err && res.status == 200;
  }));
}

TEST(MetricsServerTest, AThousandScrapesAtOnceAllGetAnAnswer) {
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
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    fds.push_back(fd);
  }
  int ok = 0;
  int busy = 0;
  for (int fd : fds) {
    std::string status = StatusLine(fd);
    if (status == "HTTP/1.1 200 OK") ++ok;
    if (status == "HTTP/1.1 503 Service Unavailable") ++busy;
    close(fd);
  }
  EXPECT_EQ(ok + busy, kScrapes);
  EXPECT_GT(ok, 0);
  // And the listener is still there for the next one.
  auto [res, err] = Fetch(server.port(), "GET", "/metrics");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace vardel::metrics
