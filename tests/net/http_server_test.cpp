#include "net/http_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http_test_helpers.h"
#include "net/http_accept.h"
#include "net/http_client.h"
#include "net/http_hijack.h"
#include "net/http_loop.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::net {
namespace {

using namespace http_test;
using testing::TempDir;

// ---- server over TCP ----

TEST(HttpServerTest, ServesRoutesOverTcpAndRecovers) {
  auto running = StartTcp(SampleRouter());

  HttpResponse r = Fetch("GET", running->Url("/echo?q=a%20b"), "", {{"X-Probe", "p1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo q=a b h=p1 remote=set");

  r = Fetch("POST", running->Url("/echo"), "{\"k\":1}");
  EXPECT_EQ(r.body, "body={\"k\":1}");

  r = Fetch("DELETE", running->Url("/echo"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  r = Fetch("GET", running->Url("/panic"));
  EXPECT_EQ(r.status, 500);
  r = Fetch("GET", running->Url("/health"));  // still serving after the failure
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpServerTest, BodyOverLimitIsRefused) {
  HttpServerOptions options;
  options.body_limit = 1024;
  auto running = StartTcp(SampleRouter(), options);

  HttpResponse r = Fetch("POST", running->Url("/echo"), std::string(1024, 'a'));
  EXPECT_EQ(r.status, 200);

  // Sent whole before the answer is read, so the refusal cannot be lost to a reset.
  const std::string big = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                          std::string(64 * 1024, 'b');
  EXPECT_EQ(RawExchange(running->server.port(), big).substr(0, 12), "HTTP/1.1 413");

  // Chunked bodies are bounded too.
  std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "800\r\n" +
      std::string(0x800, 'c') + "\r\n0\r\n\r\n";
  EXPECT_EQ(RawExchange(running->server.port(), chunked).substr(0, 12), "HTTP/1.1 413");

  EXPECT_EQ(Fetch("GET", running->Url("/health")).status, 200);
}

TEST(HttpServerTest, MalformedOrAbandonedRequestsLeaveServerServing) {
  auto running = StartTcp(SampleRouter());
  int port = running->server.port();
  struct Case {
    std::string bytes;
    std::string want_prefix;  // "" : the server just closes
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400"},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nContent-Le", ""},                      // cut short
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},  // body cut short
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(port, c.bytes, /*half_close=*/true);
    EXPECT_EQ(answer.substr(0, c.want_prefix.size()), c.want_prefix) << c.bytes;
    if (c.want_prefix.empty()) {
      EXPECT_EQ(answer, "") << c.bytes;
    }
  }
  EXPECT_EQ(Fetch("GET", running->Url("/health")).status, 200);
}

TEST(HttpServerTest, KeepAliveAndPipelinedRequests) {
  auto running = StartTcp(SampleRouter());
  std::string answer = RawExchange(running->server.port(),
                                   "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
  EXPECT_NE(answer.find("404 page not found"), std::string::npos);
}

// Handlers that block must not hold up other requests, whatever their number.
TEST(HttpServerTest, BlockedHandlersDoNotDelayOtherRequests) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  auto router = SampleRouter();
  router->Handle("GET", "/slow", [&](const ServerRequest&, ServerResponse& r) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    bool released = cv.wait_for(lock, kWait, [&] { return release; });
    r.SetText(200, released ? "released" : "timed out");
  });
  HttpServerOptions options;
  options.io_threads = 1;
  auto running = StartTcp(router, options);

  constexpr int kSlow = 24;  // well above any fixed pool size one might pick
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return Fetch("GET", running->Url("/slow")); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered == kSlow; }));
  }
  // Every slow handler is blocked right now; these must still be answered.
  EXPECT_EQ(Fetch("GET", running->Url("/health")).status, 200);
  EXPECT_EQ(Fetch("POST", running->Url("/echo"), "x").body, "body=x");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "released");
}

TEST(HttpServerTest, ServeReturnsAfterShutdownFromHandler) {
  auto router = std::make_shared<Router>();
  HttpServer* self = nullptr;
  router->Handle("POST", "/quit", [&](const ServerRequest&, ServerResponse& r) {
    self->Shutdown();
    r.SetText(200, "bye");
  });
  HttpServer server(router, HttpServerOptions{.access_log = false});
  self = &server;
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  int port = server.port();
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  RawExchange(port, "POST /quit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(served.get());
  EXPECT_EQ(RawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), "");  // closed
}

TEST(HttpServerTest, ListenErrors) {
  HttpServer first(SampleRouter());
  ASSERT_FALSE(first.ListenTcp("127.0.0.1:0"));
  std::string taken = "127.0.0.1:" + std::to_string(first.port());

  HttpServer second(SampleRouter());
  Error err = second.ListenTcp(taken);
  EXPECT_EQ(err.message(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(second.ListenTcp("no-port").message(), "listen tcp no-port: missing port in address");
  // Ports outside the range are refused, not wrapped into it (89286 would listen on 23750).
  for (std::string port : {"89286", "65536", "-1", "+80", "1e3", "0x50", "123456"}) {
    EXPECT_EQ(second.ListenTcp("127.0.0.1:" + port).message(),
              "listen tcp 127.0.0.1:" + port + ": invalid port " + port);
  }
  EXPECT_TRUE(second.Start());  // nothing to serve
  EXPECT_EQ(second.port(), 0);
}

// A handler can take the connection over (as a WebSocket upgrade does).
TEST(HttpServerTest, TakeoverHandsConnectionToHook) {
  auto router = std::make_shared<Router>();
  std::promise<std::string> seen;
  router->Handle("GET", "/upgrade", [&](const ServerRequest&, ServerResponse& r) {
    r.takeover = [&seen](std::shared_ptr<HijackedConnection> conn) {
      seen.set_value(std::string(conn->request.target()));
      static constexpr std::string_view kRaw = "HTTP/1.1 101 Switching Protocols\r\n\r\nhi";
      auto& stream = std::get<HijackedConnection::TcpStream>(conn->stream);
      boost::system::error_code ec;
      boost::asio::write(stream.socket(), boost::asio::buffer(kRaw), ec);
    };  // conn goes out of scope: the connection closes
  });
  auto running = StartTcp(router);
  std::string answer =
      RawExchange(running->server.port(), "GET /upgrade?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n\r\nhi");
  EXPECT_EQ(seen.get_future().get(), "/upgrade?x=1");
}

// A field the header container cannot hold (64 KiB or more), in the head or in a chunked
// trailer, is refused on every kind of listener, and the server goes on serving.
TEST(HttpServerTest, OversizedHeaderFieldsAreRefused) {
  TempDir dir;
  std::string path = dir.File("state.socket");
  HttpServer server(SampleRouter(), HttpServerOptions{.access_log = false});
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.ListenUnix(path));
  ASSERT_FALSE(server.Start());
  const std::string big(64 * 1024, 'v');
  struct Case {
    std::string what, bytes;
  } cases[] = {
      {"value", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"name", "GET /health HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n"},
      {"trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\nX-Trailer: " +
           big + "\r\n\r\n"},
  };
  for (const std::string& unix_path : {std::string(), path}) {
    for (const auto& c : cases) {
      std::string answer = Exchange(server.port(), unix_path, c.bytes);
      if (!answer.empty()) {
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << c.what << " " << unix_path;
      }
      std::string health = Exchange(server.port(), unix_path,
                                    "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(health.substr(0, 12), "HTTP/1.1 200") << "after " << c.what << " " << unix_path;
    }
  }
  // A field just below the limit is served.
  std::string fits = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Probe: " +
                     std::string(60 * 1024, 'p') + "\r\n\r\n";
  EXPECT_EQ(Exchange(server.port(), "", fits).substr(0, 12), "HTTP/1.1 200");
}

// The server's timers close stalled sockets, TCP and Unix alike (which deadline applies
// when is the connection loop's test); a connection taken over by a handler is not subject
// to them.
TEST(HttpServerTest, ReadDeadlinesCloseStalledConnections) {
  TempDir dir;
  std::string path = dir.File("state.socket");
  std::mutex mu;
  std::vector<std::shared_ptr<HijackedConnection>> kept;
  auto router = SampleRouter();
  router->Handle("GET", "/upgrade", [&](const ServerRequest&, ServerResponse& r) {
    r.takeover = [&](std::shared_ptr<HijackedConnection> conn) {
      std::lock_guard lock(mu);
      kept.push_back(std::move(conn));
    };
  });
  HttpServerOptions options{.access_log = false};
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.transfer_timeout = 300ms;
  HttpServer server(router, options);
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.ListenUnix(path));
  ASSERT_FALSE(server.Start());

  for (const std::string& unix_path : {std::string(), path}) {
    int fd = Connect(server.port(), unix_path);
    ASSERT_GE(fd, 0);
    std::string received;
    EXPECT_TRUE(ServerCloses(fd, &received)) << unix_path;
    EXPECT_EQ(received, "") << unix_path;
    close(fd);
  }

  // After the upgrade the connection belongs to its new owner, however quiet it stays.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  std::string upgrade = "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  timeval quick{1, 0};  // three deadlines
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), -1);  // still open: the read times out on our side
  EXPECT_EQ(errno, EAGAIN);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 1u);
    auto& stream = std::get<HijackedConnection::TcpStream>(kept[0]->stream);
    boost::system::error_code ec;
    boost::asio::write(stream.socket(), boost::asio::buffer(std::string_view("alive")), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  char buf[5];
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), 5);
  close(fd);
  std::lock_guard lock(mu);
  kept.clear();
}

// Routes that never block are answered on the I/O thread itself: with a single I/O thread
// and every pool thread held, they still answer, on that very thread (the one a takeover
// hook is called on), while a continuation and pool routes run elsewhere.
TEST(HttpServerTest, IoThreadRoutesAnswerWhilePoolThreadsAreBlocked) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  std::set<std::thread::id> pool_threads;
  std::thread::id io_thread, fast_thread, rest_thread;
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/slow", [&](const ServerRequest&, ServerResponse& r) {
    std::unique_lock lock(mu);
    ++entered;
    pool_threads.insert(std::this_thread::get_id());
    cv.notify_all();
    bool released = cv.wait_for(lock, kWait, [&] { return release; });
    r.SetText(200, released ? "released" : "timed out");
  });
  router->Handle("GET", "/upgrade", [&](const ServerRequest&, ServerResponse& r) {
    r.takeover = [&](std::shared_ptr<HijackedConnection>) {
      std::lock_guard lock(mu);
      io_thread = std::this_thread::get_id();
    };  // dropping the connection closes it
  });
  router->Handle(
      "GET", "/fast",
      [&](const ServerRequest&, ServerResponse& r) {
        std::lock_guard lock(mu);
        fast_thread = std::this_thread::get_id();
        r.SetText(200, "fast");
      },
      RunOn::kIoThread);
  router->Handle(
      "GET", "/split",
      [&](const ServerRequest&, ServerResponse& r) {
        r.continue_on_pool = [&](ServerResponse& rr) {
          std::lock_guard lock(mu);
          rest_thread = std::this_thread::get_id();
          rr.SetText(200, "rest");
        };
      },
      RunOn::kIoThread);
  HttpServerOptions options;
  options.io_threads = 1;
  auto running = StartTcp(router, options);
  EXPECT_EQ(Exchange(running->server.port(), "", "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  constexpr int kSlow = 8;
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return Fetch("GET", running->Url("/slow")); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered == kSlow; }));
  }
  EXPECT_EQ(Fetch("GET", running->Url("/fast")).body, "fast");
  EXPECT_EQ(Fetch("GET", running->Url("/split")).body, "rest");
  {
    std::lock_guard lock(mu);
    EXPECT_NE(io_thread, std::thread::id());
    EXPECT_EQ(fast_thread, io_thread);
    EXPECT_NE(rest_thread, io_thread);
    EXPECT_EQ(pool_threads.count(io_thread), 0u);
    EXPECT_EQ(pool_threads.count(rest_thread), 0u);  // they are all still held
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "released");
}

// One wake-up of an accept loop takes every connection waiting in the queue, for TCP and
// Unix listeners alike, and stops without blocking once the queue is empty.
TEST(HttpServerTest, AcceptPendingDrainsTheQueue) {
  namespace asio = boost::asio;
  TempDir dir;
  const std::string path = dir.File("accept.socket");
  asio::io_context io;
  asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::local::stream_protocol::acceptor unix_acceptor(
      io, asio::local::stream_protocol::endpoint(path));
  tcp.non_blocking(true);
  unix_acceptor.non_blocking(true);
  constexpr int kWaiting = 5;
  std::vector<int> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(Connect(tcp.local_endpoint().port()));
    clients.push_back(Connect(0, path));
  }
  for (int fd : clients) ASSERT_GE(fd, 0);
  auto executor = [&io] { return io.get_executor(); };

  std::vector<asio::ip::tcp::socket> tcp_taken;
  EXPECT_EQ(
      AcceptPending(
          tcp, executor, [&](asio::ip::tcp::socket s) { tcp_taken.push_back(std::move(s)); }, 100),
      static_cast<size_t>(kWaiting));
  std::vector<asio::local::stream_protocol::socket> unix_taken;
  auto take_unix = [&](asio::local::stream_protocol::socket s) {
    unix_taken.push_back(std::move(s));
  };
  EXPECT_EQ(AcceptPending(unix_acceptor, executor, take_unix, 100), static_cast<size_t>(kWaiting));
  EXPECT_EQ(tcp_taken.size(), static_cast<size_t>(kWaiting));
  for (const auto& s : tcp_taken) EXPECT_TRUE(s.is_open());
  // Empty queue: returns at once.
  EXPECT_EQ(AcceptPending(unix_acceptor, executor, take_unix, 100), 0u);
  // The bound holds.
  int extra = Connect(0, path);
  ASSERT_GE(extra, 0);
  clients.push_back(extra);
  clients.push_back(Connect(0, path));
  EXPECT_EQ(AcceptPending(unix_acceptor, executor, take_unix, 1), 1u);
  for (int fd : clients) close(fd);
}

// Replays the given errors (0: the next real connection), then says the queue is empty.
struct ScriptedAcceptor {
  using protocol_type = boost::asio::ip::tcp;
  boost::asio::ip::tcp::acceptor& real;
  std::deque<int> script;
  void accept(boost::asio::ip::tcp::socket& s, boost::system::error_code& ec) {
    if (script.empty()) {
      ec = boost::asio::error::would_block;
      return;
    }
    int e = script.front();
    script.pop_front();
    if (e != 0) {
      ec.assign(e, boost::system::system_category());
    } else {
      real.accept(s, ec);
    }
  }
};

// Linux's accept() reports some failures of one waiting connection (a reset, a lost route)
// as its own error; the connections behind it are still taken. A shortage of the agent's own
// resources ends the batch, and the accept loop backs off.
TEST(HttpServerTest, AcceptPendingSkipsConnectionsThatFailedOnTheNetwork) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor real(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  real.non_blocking(true);

  struct Case {
    int error;
    size_t taken;  // of the two connections queued behind it
  };
  const Case cases[] = {{ECONNABORTED, 2}, {EPROTO, 2}, {ENETUNREACH, 2}, {EHOSTUNREACH, 2},
                        {ENETDOWN, 2},     {EMFILE, 0}, {ENOBUFS, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    std::vector<int> clients = {Connect(real.local_endpoint().port()),
                                Connect(real.local_endpoint().port())};
    for (int fd : clients) ASSERT_GE(fd, 0);
    ScriptedAcceptor acceptor{real, {c.error, 0, 0}};
    std::vector<asio::ip::tcp::socket> taken;
    EXPECT_EQ(AcceptPending(
                  acceptor, [&io] { return io.get_executor(); },
                  [&](asio::ip::tcp::socket s) { taken.push_back(std::move(s)); }, 100),
              c.taken);
    EXPECT_EQ(taken.size(), c.taken);
    // Whatever the batch left in the queue is drained before the next case.
    while (!acceptor.script.empty()) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.script.pop_front();
      real.accept(s, ec);
    }
    for (int fd : clients) close(fd);
  }
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Listeners, accepted connections, client connections and libcurl's own wake-up socket pairs
// (one per multi handle, and one inside every easy handle that has run a transfer) are all
// close-on-exec.
TEST(HttpServerTest, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  const std::string path = dir.File("state.socket");
  std::set<int> before = OpenDescriptors();
  HttpServer server(SampleRouter(), HttpServerOptions{.access_log = false});
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.ListenUnix(path));
  ASSERT_FALSE(server.Start());
  HttpClientOptions options;
  options.timeout = kWait;
  HttpClient tcp_client(options);  // keeps its connection open afterwards
  HttpLoop loop;
  options.unix_socket = path;
  HttpClient unix_client(options);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/health";
  auto [r1, e1] = tcp_client.Do(request);
  ASSERT_FALSE(e1) << e1.message();
  auto [r2, e2] = unix_client.Do(request);
  ASSERT_FALSE(e2) << e2.message();
  auto [r3, e3] = loop.Do(request, {});
  ASSERT_FALSE(e3) << e3.message();

  int checked = 0;
  int unnamed = 0;
  for (int fd : OpenDescriptors()) {
    if (before.count(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed by now
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
    sockaddr_storage name{};
    socklen_t len = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 &&
        name.ss_family == AF_UNIX && reinterpret_cast<const sockaddr_un&>(name).sun_path[0] == 0) {
      ++unnamed;
    }
  }
  // TCP: listener, accepted twice, two clients; Unix: listener, accepted; the socket pairs.
  EXPECT_GE(checked, 7);
  EXPECT_GE(unnamed, 2) << "libcurl's socket pairs were not among the descriptors checked";
}

// ---- Unix socket ----

TEST(HttpServerTest, UnixSocketListener) {
  TempDir dir;
  std::string path = dir.File("state.socket");
  HttpServer server(SampleRouter(), HttpServerOptions{.access_log = false});
  ASSERT_FALSE(server.ListenUnix(path));
  ASSERT_FALSE(server.Start());

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only, whatever the umask

  HttpClientOptions options;
  options.unix_socket = path;
  HttpResponse r = Fetch("GET", "http://localhost/echo?q=1", "", {}, options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo q=1 h= remote=set");
  EXPECT_EQ(Fetch("POST", "http://localhost/health", "", {}, options).body, "404 page not found");

  HttpServer other(SampleRouter());
  EXPECT_EQ(other.ListenUnix(path).message(),
            "listen unix " + path + ": bind: address already in use");
  std::string too_long = dir.File(std::string(120, 's'));
  EXPECT_EQ(other.ListenUnix(too_long).message(),
            "listen unix " + too_long + ": bind: invalid argument");
}

// ---- TLS ----

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = vardel::testing::EcCertificates(dir_.File("pki"));
    other_ = vardel::testing::EcCertificates(dir_.File("other"), "stranger");
  }

  std::unique_ptr<HttpServer> Start(const std::string& ca_file) {
    auto server =
        std::make_unique<HttpServer>(SampleRouter(), HttpServerOptions{.access_log = false});
    Error err =
        server->ListenTcpTls("127.0.0.1:0", {certs_.server_cert, certs_.server_key, ca_file});
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(server->Start());
    return server;
  }

  std::string Url(const HttpServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/health";
  }

  TempDir dir_;
  vardel::testing::CertFiles certs_, other_;
};

TEST_F(TlsServerTest, ServesWithoutClientCertificates) {
  auto server = Start("");
  CurlResult r = CurlGet(Url(*server), certs_.ca_cert);
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Status":"OK"})");
  // A client that does not trust the CA refuses the server.
  EXPECT_NE(CurlGet(Url(*server), other_.ca_cert).code, CURLE_OK);
}

TEST_F(TlsServerTest, RequiredClientCertificates) {
  auto server = Start(certs_.ca_cert);
  CurlResult with = CurlGet(Url(*server), certs_.ca_cert, certs_.client_cert, certs_.client_key);
  EXPECT_EQ(with.code, CURLE_OK) << curl_easy_strerror(with.code);
  EXPECT_EQ(with.status, 200);

  CurlResult without = CurlGet(Url(*server), certs_.ca_cert);
  EXPECT_NE(without.code, CURLE_OK);
  EXPECT_EQ(without.status, 0);  // no route ran

  CurlResult stranger =
      CurlGet(Url(*server), certs_.ca_cert, other_.client_cert, other_.client_key);
  EXPECT_NE(stranger.code, CURLE_OK);
  EXPECT_EQ(stranger.status, 0);
}

TEST_F(TlsServerTest, SettingErrorsOpenNoPort) {
  std::string no_certs = dir_.WriteFile("empty-ca.pem", "not a certificate\n");
  struct Case {
    TlsSettings tls;
    std::string want;
  } cases[] = {
      {{certs_.server_cert, certs_.server_key, dir_.File("missing.pem")},
       "open " + dir_.File("missing.pem") + ": no such file or directory"},
      {{certs_.server_cert, certs_.server_key, no_certs}, std::string(kCaPoolError)},
      {{dir_.File("nocert.pem"), certs_.server_key, ""},
       "open " + dir_.File("nocert.pem") + ": no such file or directory"},
      {{certs_.server_cert, other_.server_key, ""}, "tls: load private key " + other_.server_key},
  };
  for (const auto& c : cases) {
    HttpServer server(SampleRouter());
    Error err = server.ListenTcpTls("127.0.0.1:0", c.tls);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(server.port(), 0);
    EXPECT_TRUE(server.addresses().empty());
  }
  EXPECT_EQ(CountPemCertificates(ReadCaFile(certs_.ca_cert).value), 1);
  EXPECT_EQ(CountPemCertificates("junk"), 0);
}

// ---- what an unauthenticated client can make the server hold ----

// Sends `head` (and nothing of the body it announces) and reads until the server closes.
// `closed` is false when the connection stayed open for the whole receive limit.
struct HeadOnlyAnswer {
  std::string received;
  bool closed = false;
};
HeadOnlyAnswer SendHeadOnly(int port, const std::string& head) {
  HeadOnlyAnswer answer;
  int fd = Connect(port);
  if (fd < 0) return answer;
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  answer.closed = ServerCloses(fd, &answer.received);
  close(fd);
  return answer;
}

// The route and its gate are decided on the head: a refused or unknown request, or one
// announcing more body than its route allows, is answered before a byte of body is read
// (the client here never sends one), without "100 Continue", and the connection closes.
TEST(HttpServerTest, HeadIsJudgedBeforeAnyBodyIsRead) {
  HttpServerOptions options;
  options.open_body_limit = 4096;
  options.transfer_timeout = 60s;  // far beyond the client's receive limit
  auto running = StartTcp(SampleRouter(), options);
  const std::string mib = std::to_string(1024 * 1024);
  struct Case {
    std::string what, head, want_prefix, want_body;
  } cases[] = {
      {"gate refuses",
       "POST /api/power/on HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + mib +
           "\r\n\r\n",
       "HTTP/1.1 400", R"({"Message":"Invalid request"})"},
      {"gate refuses a chunked body",
       "POST /api/power/on HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400", R"({"Message":"Invalid request"})"},
      {"gate refuses more than the server takes from anybody",
       "POST /api/power/on HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 400", R"({"Message":"Invalid request"})"},
      {"unknown path",
       "POST /nope HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + mib +
           "\r\n\r\n",
       "HTTP/1.1 404", "404 page not found"},
      {"open route, body over its budget",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 8192\r\n\r\n",
       "HTTP/1.1 413", "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadOnlyAnswer a = SendHeadOnly(running->server.port(), c.head);
    EXPECT_TRUE(a.closed) << "the connection stayed open";
    EXPECT_EQ(a.received.substr(0, c.want_prefix.size()), c.want_prefix) << a.received;
    EXPECT_EQ(a.received.find("100 Continue"), std::string::npos) << a.received;
    EXPECT_NE(a.received.find("Connection: close"), std::string::npos) << a.received;
    EXPECT_EQ(a.received.size() - a.received.find("\r\n\r\n") - 4, c.want_body.size());
    EXPECT_NE(a.received.find(c.want_body), std::string::npos) << a.received;
  }

  // Let through, a client that waits for "100 Continue" gets it and then its answer; an
  // open route takes a body within its budget; a request with no body keeps its connection
  // even when it is not found.
  int fd = Connect(running->server.port());
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /api/power/on HTTP/1.1\r\nHost: x\r\nAuthorization: let-me-in\r\n"
      "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(send(fd, "{}", 2, MSG_NOSIGNAL), 2);
  std::string rest;
  EXPECT_TRUE(ServerCloses(fd, &rest));
  EXPECT_EQ(rest.substr(0, 12), "HTTP/1.1 200") << rest;
  close(fd);
  EXPECT_EQ(Fetch("POST", running->Url("/echo"), std::string(4096, 'a')).status, 200);
  std::string answer = RawExchange(running->server.port(),
                                   "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1 404"), 0u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

// At the cap a new TCP connection is closed at once, unanswered; connections already
// served keep working, and so does a Unix listener of the same server.
TEST(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TempDir dir;
  std::string path = dir.File("state.socket");
  HttpServerOptions options{.access_log = false};
  options.max_connections = 2;
  options.header_timeout = 60s;
  options.idle_timeout = 60s;
  HttpServer server(SampleRouter(), options);
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.ListenUnix(path));
  ASSERT_FALSE(server.Start());

  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto ask = [&](int fd) {
    if (send(fd, health.data(), health.size(), MSG_NOSIGNAL) < 0) return std::string();
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)).substr(0, 12) : std::string();
  };
  int served = Connect(server.port());
  ASSERT_GE(served, 0);
  ASSERT_EQ(ask(served), "HTTP/1.1 200");  // served: it holds a slot
  int silent = Connect(server.port());
  ASSERT_GE(silent, 0);
  // The silent one holds the second slot once accepted; a third is then refused. The accept
  // of the silent one may still be under way: try a few times.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    int extra = Connect(server.port());
    ASSERT_GE(extra, 0);
    timeval quick{0, 200000};
    setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    std::string received;
    (void)!send(extra, health.data(), health.size(), MSG_NOSIGNAL);
    refused = ServerCloses(extra, &received) && received.empty();
    close(extra);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(ask(served), "HTTP/1.1 200");
  EXPECT_EQ(Exchange(0, path, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 200");

  // A slot comes back when its connection ends.
  close(silent);
  bool served_again = false;
  for (int attempt = 0; attempt < 50 && !served_again; ++attempt) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    served_again = ask(fd) == "HTTP/1.1 200";
    close(fd);
  }
  EXPECT_TRUE(served_again);
  close(served);
}

// Whatever a listener's cap, a connection accepted while the process is within its
// descriptor reserve is closed at once: the last descriptors stay for everything else.
// Once descriptors are free again, the next one is served.
TEST(HttpServerTest, ConnectionsWithinTheDescriptorReserveAreClosedAtOnce) {
  HttpServer server(SampleRouter(), HttpServerOptions{.access_log = false});
  ASSERT_FALSE(server.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(server.Start());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto exchange = [&](std::string* received) {
    int fd = Connect(server.port());
    if (fd < 0) return false;
    timeval quick{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    (void)!send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    bool closed = ServerCloses(fd, received);
    close(fd);
    return closed;
  };
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  {
    // A few descriptors left: room for the client's socket and the accepted one, both
    // within the smallest reserve (16).
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string received;
    const bool closed = exchange(&received);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
  }
  std::string received;
  EXPECT_TRUE(exchange(&received));
  EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 200");
}

// With every handler thread held, a request waits for one at most the queue deadline and is
// then answered 503; routes answered on the I/O thread go on, and the queue runs again
// once a thread is free.
TEST(HttpServerTest, FullHandlerPoolAnswers503AfterTheQueueDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  auto router = SampleRouter();
  router->Handle("GET", "/slow", [&](const ServerRequest&, ServerResponse& r) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    bool released = cv.wait_for(lock, kWait, [&] { return release; });
    r.SetText(200, released ? "released" : "timed out");
  });
  router->Handle(
      "GET", "/fast", [](const ServerRequest&, ServerResponse& r) { r.SetText(200, "fast"); },
      RunOn::kIoThread);
  HttpServerOptions options;
  options.max_handler_threads = 2;
  options.handler_queue_timeout = 200ms;
  auto running = StartTcp(router, options);

  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return Fetch("GET", running->Url("/slow")); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered == 2; }));
  }
  HttpResponse busy = Fetch("GET", running->Url("/slow"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "503 Service Unavailable");
  EXPECT_EQ(Fetch("POST", running->Url("/echo"), "x").status, 503);
  EXPECT_EQ(Fetch("GET", running->Url("/fast")).body, "fast");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(entered, 2);  // the refused ones never ran
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "released");
  EXPECT_EQ(Fetch("POST", running->Url("/echo"), "y").body, "body=y");
}

}  // namespace
}  // namespace vardel::net
