// The console relay against fake VNC servers on loopback, driven by a WebSocket client:
// the checks before any connection, the dial, the upgrade, and the relay's copying and
// closing rules.

#include "api/vnc_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "client/sign.h"
#include "config/config.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A fixed "now" so the hour marks are known.
const SysTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h + 20min;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A listening socket on loopback (IPv4 or IPv6) with the port the system chose.
Fd Listen(bool v6, int backlog, int* port) {
  Fd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(listen(s.fd, backlog), 0);
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return s;
}

// Waits for readability; false on time-out.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads until `want` bytes arrived, EOF, or the time is up.
std::string ReadSome(int fd, size_t want, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closed the connection within the time (EOF or reset).
bool SeesEof(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Reads until EOF (or reset) within the time; false when the connection stays open. What
// arrived before the end is kept in `got`.
bool ReadToEof(int fd, std::chrono::milliseconds timeout, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    got->append(buf, static_cast<size_t>(n));
  }
}

// How soon "at once" must be seen: far below the relay's shortest time-out (the 5 s bound
// on a closing handshake), far above what a loopback close takes even on a busy machine.
constexpr auto kAtOnce = 1000ms;

// One masked frame from a browser.
std::string MaskedFrame(unsigned opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// The access log of a server, read back through a pipe.
struct AccessLogPipe {
  int in = -1;
  std::FILE* out = nullptr;
  AccessLogPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      in = fds[0];
      out = fdopen(fds[1], "w");
    }
  }
  ~AccessLogPipe() {
    if (out != nullptr) std::fclose(out);
    if (in >= 0) close(in);
  }
  // The next whole line within the time, or "".
  std::string Line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !Readable(in, left)) return "";
      char buf[4096];
      ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  std::string pending;
};

// Status and milliseconds of an access line ("[HTTP] when | 101 | 12.345ms | ...").
std::pair<int, double> StatusAndMillis(const std::string& line) {
  size_t a = line.find('|');
  size_t b = line.find('|', a + 1);
  if (a == std::string::npos || b == std::string::npos) return {0, -1};
  return {std::atoi(line.c_str() + a + 1), std::atof(line.c_str() + b + 1)};
}

// A fake VNC server: accepts one connection at a time, on demand.
class FakeVnc {
 public:
  explicit FakeVnc(bool v6 = false) { listener_ = Listen(v6, 16, &port_); }
  int port() const { return port_; }
  // The next accepted connection, or -1 after the time-out.
  Fd Accept(std::chrono::milliseconds timeout = 5s) {
    if (!Readable(listener_.fd, timeout)) return Fd();
    return Fd(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd listener_;
  int port_ = 0;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string subprotocol;
};

class VncProxyTest : public ::testing::Test {
 protected:
  VncProxyTest() {
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    server.Config = &cfg;
    server.Clock = [] { return kNow; };
    server.ListenAddr = "127.0.0.1:0";
    server.Options.access_log = false;
    server.VNCHandshakeTimeout = 500ms;
    // The fake VNC servers here listen on loopback, which is refused unless allowed.
    cfg.VNCAllowedNetworks = {"127.0.0.0/8", "::1/128"};
  }
  ~VncProxyTest() override {
    server.Shutdown();
    if (serving.valid()) serving.wait();
  }

  void Start() {
    ASSERT_FALSE(server.Listen());
    serving = std::async(std::launch::async, [this] { return server.Serve(); });
  }

  // The query of a console request signed for `when` (defaults to kNow).
  std::string Query(const std::string& address, int port, const std::string& protocol = "",
                    SysTime when = kNow) {
    std::string date = "Mon, 14 Dec 2026 10:20:00 GMT";
    std::string sign = client::GenerateSign("GET", "/vnc", date, "sk", when);
    std::string q = "auth=" + sign + "&date=" + Escape(date) + "&address=" + Escape(address) +
                    "&port=" + std::to_string(port);
    if (!protocol.empty()) q += "&protocol=" + protocol;
    return q;
  }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // A plain GET (no WebSocket handshake).
  HttpAnswer Get(const std::string& query) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())));
    http::request<http::string_body> req{http::verb::get, "/vnc?" + query, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    return {static_cast<int>(res.result_int()), res.body(), ""};
  }

  config::Config cfg;
  AccessLogPipe access_log;  // outlives the server, which writes to it
  Server server;
  std::future<Error> serving;
};

// A WebSocket client of the relay.
class Browser {
 public:
  // Connects and upgrades; the answer is kept when the upgrade is refused.
  Browser(int port, const std::string& query, bool offer_binary = true) : ws_(io_) {
    tcp::socket& s = ws_.next_layer();
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.set_option(websocket::stream_base::decorator([offer_binary](websocket::request_type& r) {
      if (offer_binary) r.set(http::field::sec_websocket_protocol, "binary");
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1", "/vnc?" + query, ec_);
    answer_.status = static_cast<int>(res.result_int());
    answer_.body = res.body();
    answer_.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    ws_.binary(true);
  }
  bool upgraded() const { return !ec_; }
  const HttpAnswer& answer() const { return answer_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

  void Send(const std::string& data) { ws_.write(asio::buffer(data)); }
  // The next message; "" and the error when the read fails or nothing comes within 5 s.
  std::string Receive(boost::system::error_code* ec) {
    beast::flat_buffer buf;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      *ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(5s);
    if (!done) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      *ec = asio::error::timed_out;
    }
    return beast::buffers_to_string(buf.data());
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  boost::system::error_code ec_;
  HttpAnswer answer_;
};

TEST(VncJoinHostPort, BracketsOnlyAddressesWithColons) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "5900"), "10.0.0.5:5900");
  EXPECT_EQ(JoinHostPort("bmc-1", "vnc"), "bmc-1:vnc");
  EXPECT_EQ(JoinHostPort("fe80::1", "5900"), "[fe80::1]:5900");
  // Already bracketed: joined again, which the resolver then refuses.
  EXPECT_EQ(JoinHostPort("[::1]", "5900"), "[[::1]]:5900");
  EXPECT_TRUE(ResolveVncAddress("[[::1]]:5900").err);
  EXPECT_TRUE(ResolveVncAddress("127.0.0.1:70000").err);
  auto [eps, err] = ResolveVncAddress("[::1]:5900");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].Text(), "[::1]:5900");
}

// Requests refused before any connection is made, and those that get as far as the dial.
TEST_F(VncProxyTest, ChecksInOrder) {
  Start();
  FakeVnc vnc;
  const std::string live = std::to_string(vnc.port());
  int closed_port = 0;
  { Fd gone = Listen(false, 1, &closed_port); }  // bound once, now closed

  std::string date = "Mon, 14 Dec 2026 10:20:00 GMT";
  std::string sign = client::GenerateSign("GET", "/vnc", date, "sk", kNow);
  struct Case {
    std::string name;
    std::string query;
    std::string message_prefix;
  };
  // Each of these names the live VNC server: none may reach it.
  const Case refused[] = {
      {"no port", "auth=" + sign + "&date=" + Escape(date) + "&address=127.0.0.1",
       "Invalid request, missing parameter"},
      {"no auth", "date=" + Escape(date) + "&address=127.0.0.1&port=" + live,
       "Invalid request, missing parameter"},
      {"protocol in capitals", Query("127.0.0.1", vnc.port(), "TLS"),
       "Invalid request, bad parameter protocol"},
      {"protocol unknown checked before the signature",
       "auth=x&date=x&address=127.0.0.1&port=" + live + "&protocol=udp",
       "Invalid request, bad parameter protocol"},
      {"auth with the access key",
       "auth=ak:" + sign + "&date=" + Escape(date) + "&address=127.0.0.1&port=" + live,
       "Invalid authorization"},
      {"signature two hours old", Query("127.0.0.1", vnc.port(), "", kNow - 2h),
       "Invalid authorization"},
      {"signature of another date", "auth=" + sign + "&date=other&address=127.0.0.1&port=" + live,
       "Invalid authorization"},
      {"bracketed IPv6", Query("[::1]", vnc.port()), "Invalid VNC address [[::1]]:"},
      {"unresolvable host", Query("no-such-host.invalid", vnc.port()),
       "Invalid VNC address no-such-host.invalid:"},
  };
  const Case dialled[] = {
      {"previous hour mark", Query("127.0.0.1", closed_port, "", kNow - 1h),
       "Connect to VNC server got error: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"current hour mark", Query("127.0.0.1", closed_port),
       "Connect to VNC server got error: dial tcp"},
      {"next hour mark", Query("127.0.0.1", closed_port, "", kNow + 1h),
       "Connect to VNC server got error: dial tcp"},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    HttpAnswer a = Get(c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("\"Message\": \"" + c.message_prefix), std::string::npos) << a.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // refused promptly
  };
  for (const auto& c : refused) check(c);
  // Every answer above is complete, so a dial it made would be waiting in the backlog.
  EXPECT_LT(vnc.Accept(0ms).fd, 0) << "a refused request reached the VNC server";
  for (const auto& c : dialled) check(c);
}

// As the API's refusals: an information line saying why, without the secret.
TEST_F(VncProxyTest, RefusedSignaturesSayWhy) {
  Start();
  FakeVnc vnc;
  const std::string date = UnixDate(kNow);
  const struct {
    const char* name;
    std::string query;
    std::string reason;
  } cases[] = {
      {"clock three hours behind",
       "auth=" + client::GenerateSign("GET", "/vnc", UnixDate(kNow - 3h), "sk", kNow - 3h) +
           "&date=" + Escape(UnixDate(kNow - 3h)) +
           "&address=127.0.0.1&port=" + std::to_string(vnc.port()),
       "is 10800 s behind the local clock, outside the signature's window"},
      {"another secret",
       "auth=" + client::GenerateSign("GET", "/vnc", date, "other", kNow) +
           "&date=" + Escape(date) + "&address=127.0.0.1&port=" + std::to_string(vnc.port()),
       "signature mismatch: a secret_key other than the caller's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    HttpAnswer a = Get(c.query);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(a.body.find("Invalid authorization"), std::string::npos) << a.body;
    const size_t at = log.find("] Refused GET /vnc from 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log[log.rfind('\n', at) + 1], 'I') << log;
    EXPECT_NE(log.find(c.reason, at), std::string::npos) << log;
    EXPECT_EQ(log.find("sk"), std::string::npos) << log;
  }
  EXPECT_LT(vnc.Accept(0ms).fd, 0);
}

TEST_F(VncProxyTest, NoSecretKeyRefusesEverySignature) {
  cfg.AccessKey = "";
  cfg.SecretKey = "";
  Start();
  FakeVnc vnc;
  std::string date = "Mon, 14 Dec 2026 10:20:00 GMT";
  std::string sign = client::GenerateSign("GET", "/vnc", date, "", kNow);
  HttpAnswer a = Get("auth=" + sign + "&date=" + Escape(date) +
                     "&address=127.0.0.1&port=" + std::to_string(vnc.port()));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("Invalid authorization"), std::string::npos) << a.body;
  EXPECT_LT(vnc.Accept(0ms).fd, 0);
}

TEST_F(VncProxyTest, AccessKeyWithColonDoesNotLeakIntoTheSignature) {
  cfg.AccessKey = "ak:part";
  Start();
  FakeVnc vnc;
  // "part" is the second colon-separated piece of every candidate: it is not a signature.
  HttpAnswer a = Get("auth=part&date=x&address=127.0.0.1&port=" + std::to_string(vnc.port()));
  EXPECT_NE(a.body.find("Invalid authorization"), std::string::npos) << a.body;
  EXPECT_LT(vnc.Accept(0ms).fd, 0);
}

TEST_F(VncProxyTest, SilentHostFailsAfterTheDialTimeout) {
  Start();
  // A listener whose backlog is full and that never accepts drops further handshakes.
  int port = 0;
  Fd full = Listen(false, 0, &port);
  std::vector<Fd> fillers;
  for (int i = 0; i < 8; ++i) {
    Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(c));
  }
  auto started = std::chrono::steady_clock::now();
  HttpAnswer a = Get(Query("127.0.0.1", port));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("i/o timeout"), std::string::npos) << a.body;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 10s);
}

TEST_F(VncProxyTest, PlainGetDialsThenFailsTheUpgradeAndClosesTheVncConnection) {
  Start();
  FakeVnc vnc;
  auto answer = std::async(std::launch::async, [&] { return Get(Query("127.0.0.1", vnc.port())); });
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);
  EXPECT_TRUE(SeesEof(conn.fd, 5s));
  HttpAnswer a = answer.get();
  EXPECT_EQ(a.status, 400);
  // The WebSocket layer's own text, then the envelope.
  EXPECT_NE(a.body.find("\n{\n    \"Message\": \"Upgrade websocket got error: "), std::string::npos)
      << a.body;
}

TEST_F(VncProxyTest, RelaysBothWaysAndJoinsMessages) {
  Start();
  FakeVnc vnc;
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  ASSERT_TRUE(browser.upgraded()) << browser.answer().status << " " << browser.answer().body;
  EXPECT_EQ(browser.answer().subprotocol, "binary");
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);

  // VNC server to browser: bytes unchanged, nothing lost, no message over 32 KiB.
  std::string greeting = "RFB 003.008\n";
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(write(conn.fd, greeting.data(), greeting.size()),
            static_cast<ssize_t>(greeting.size()));
  boost::system::error_code ec;
  EXPECT_EQ(browser.Receive(&ec), greeting);
  ASSERT_FALSE(ec) << ec.message();
  auto writer = std::async(std::launch::async, [&] {
    return write(conn.fd, big.data(), big.size()) == static_cast<ssize_t>(big.size());
  });
  std::string got;
  while (got.size() < big.size()) {
    std::string m = browser.Receive(&ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_LE(m.size(), 32u * 1024);
    got += m;
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, big);

  // Browser to VNC server: payloads joined, empty messages carry nothing, text is fine too.
  browser.Send("RFB ");
  browser.Send("");
  browser.ws().text(true);
  browser.Send("003.008");
  browser.ws().binary(true);
  for (int i = 0; i < 9; ++i) browser.Send("");  // nine empty in a row do not end it
  browser.Send("\n");
  EXPECT_EQ(ReadSome(conn.fd, 12, 5s), "RFB 003.008\n");
}

TEST_F(VncProxyTest, OfferingNoSubprotocolStillConnects) {
  Start();
  FakeVnc vnc;
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()), /*offer_binary=*/false);
  ASSERT_TRUE(browser.upgraded());
  EXPECT_EQ(browser.answer().subprotocol, "");
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);
  browser.Send("x");
  EXPECT_EQ(ReadSome(conn.fd, 1, 5s), "x");
}

TEST_F(VncProxyTest, Ipv6AddressWithoutBrackets) {
  Start();
  FakeVnc vnc(/*v6=*/true);
  Browser browser(server.Port(), Query("::1", vnc.port()));
  ASSERT_TRUE(browser.upgraded()) << browser.answer().body;
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);
}

// Each way the relay ends closes both sides at once: the VNC server's connection and the
// browser's TCP connection both see their end well before any time-out of the relay could
// have ended them, and only the browser's close frame is answered with one.
TEST_F(VncProxyTest, EndingRules) {
  Start();
  FakeVnc vnc;
  struct Case {
    std::string name;
    std::function<void(Browser&, int vnc_fd)> end;
    bool browser_gets_nothing;  // no close frame, no data: its connection just ends
  } cases[] = {
      {"browser sends a close frame and keeps its connection open",
       [](Browser& b, int) {
         const std::string close_frame = MaskedFrame(8, std::string("\x03\xe8", 2));
         ASSERT_EQ(
             write(b.ws().next_layer().native_handle(), close_frame.data(), close_frame.size()),
             static_cast<ssize_t>(close_frame.size()));
       },
       false},
      {"browser vanishes", [](Browser& b, int) { b.ws().next_layer().close(); }, false},
      {"ten empty messages",
       [](Browser& b, int) {
         for (int i = 0; i < 10; ++i) b.Send("");
       },
       true},
      {"VNC server closes", [](Browser&, int fd) { shutdown(fd, SHUT_RDWR); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
    ASSERT_TRUE(browser.upgraded());
    Fd conn = vnc.Accept();
    ASSERT_GE(conn.fd, 0);
    c.end(browser, conn.fd);
    if (c.name != "VNC server closes") {
      std::string ignored;
      EXPECT_TRUE(ReadToEof(conn.fd, kAtOnce, &ignored)) << "the VNC connection stayed open";
    }
    if (c.name != "browser vanishes") {
      std::string got;
      EXPECT_TRUE(ReadToEof(browser.ws().next_layer().native_handle(), kAtOnce, &got))
          << "the browser's connection stayed open";
      if (c.browser_gets_nothing) {
        EXPECT_EQ(got, "") << "the browser got a frame";
      }
    }
  }
}

// What a browser sends is relayed whatever its size or kind: a clipboard paste far larger
// than any message a viewer sends otherwise, and text that is not UTF-8.
TEST_F(VncProxyTest, RelaysLargeAndNonUtf8Messages) {
  Start();
  FakeVnc vnc;
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  ASSERT_TRUE(browser.upgraded());
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);

  browser.ws().text(true);
  browser.Send(std::string("\xff\xfe clip \xc3", 9));
  EXPECT_EQ(ReadSome(conn.fd, 9, 5s), std::string("\xff\xfe clip \xc3", 9));
  browser.ws().binary(true);

  std::string paste(size_t{20} * 1024 * 1024, '\0');
  for (size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>((i * 131) >> 7);
  auto sender = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    browser.ws().write(asio::buffer(paste), ec);
    return ec;
  });
  std::string got = ReadSome(conn.fd, paste.size(), 60s);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste) << "the paste arrived changed";
  // And the relay is still open.
  browser.Send("after");
  EXPECT_EQ(ReadSome(conn.fd, 5, 5s), "after");
}

// A handshake that is not a version-13 WebSocket one is a bad request; the VNC connection
// made for it is closed.
TEST_F(VncProxyTest, InvalidHandshakesAnswer400) {
  Start();
  FakeVnc vnc;
  struct Case {
    std::string name;
    std::string headers;
  } cases[] = {
      {"another version",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"},
      {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s(vardel::testing::ConnectLoopback(server.Port()));
    ASSERT_GE(s.fd, 0);
    const std::string req = "GET /vnc?" + Query("127.0.0.1", vnc.port()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n";
    ASSERT_EQ(write(s.fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    Fd conn = vnc.Accept();
    ASSERT_GE(conn.fd, 0);
    std::string answer;
    EXPECT_TRUE(ReadToEof(s.fd, 5s, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"Message\": \"Upgrade websocket got error: "), std::string::npos)
        << answer;
    std::string ignored;
    EXPECT_TRUE(ReadToEof(conn.fd, kAtOnce, &ignored));
  }
}

// The access line of a console request shows the answer it really got, and for a relay the
// time until the relay ended.
TEST_F(VncProxyTest, AccessLineHasTheRealStatusAndTheRelaysDuration) {
  ASSERT_NE(access_log.out, nullptr);
  server.Options.access_log = true;
  server.Options.access_log_stream = access_log.out;
  Start();
  FakeVnc vnc;
  int closed_port = 0;
  { Fd gone = Listen(false, 1, &closed_port); }

  // Refused at the dial, and at the upgrade (a plain GET).
  EXPECT_EQ(Get(Query("127.0.0.1", closed_port)).status, 400);
  EXPECT_EQ(StatusAndMillis(access_log.Line(5s)).first, 400);
  auto plain = std::async(std::launch::async, [&] { return Get(Query("127.0.0.1", vnc.port())); });
  Fd dialled = vnc.Accept();
  EXPECT_EQ(plain.get().status, 400);
  EXPECT_EQ(StatusAndMillis(access_log.Line(5s)).first, 400);

  // A relay held open for a while: no line until it ends, then 101 and at least as long as
  // the test saw it open. The agent's clock started before the upgrade was answered and
  // stops after the close below, so its duration covers the interval measured here (not the
  // nominal hold, which the wait may end a fraction of a millisecond short of).
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  ASSERT_TRUE(browser.upgraded());
  const auto upgraded = std::chrono::steady_clock::now();
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);
  EXPECT_EQ(access_log.Line(300ms), "") << "written before the relay ended";
  const auto open_for = std::chrono::steady_clock::now() - upgraded;
  shutdown(conn.fd, SHUT_RDWR);
  auto [status, ms] = StatusAndMillis(access_log.Line(5s));
  EXPECT_EQ(status, 101);
  // The line shows microseconds: allow its rounding.
  const double open_ms = std::chrono::duration<double, std::milli>(open_for).count();
  EXPECT_GE(ms + 0.001, open_ms);
}

// Both sockets of a relay probe a silent peer.
TEST_F(VncProxyTest, KeepAliveOnBothRelaySockets) {
  Start();
  FakeVnc vnc;
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  ASSERT_TRUE(browser.upgraded());
  Fd conn = vnc.Accept();
  ASSERT_GE(conn.fd, 0);

  auto local_port = [](int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0 || ss.ss_family != AF_INET) return -1;
    return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  };
  const int browser_port = local_port(browser.ws().next_layer().native_handle(), false);
  const int agent_vnc_port = local_port(conn.fd, true);
  // The agent runs in this process: its ends of both connections are among our descriptors.
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    const bool browser_side =
        local_port(fd, false) == server.Port() && local_port(fd, true) == browser_port;
    const bool vnc_side =
        local_port(fd, false) == agent_vnc_port && local_port(fd, true) == vnc.port();
    if (!browser_side && !vnc_side) continue;
    ++found;
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1) << (browser_side ? "browser side" : "VNC side");
  }
  EXPECT_EQ(found, 2);
}

class TlsVnc {
 public:
  // A TLS VNC server with a self-signed certificate (and only the key exchange `groups`
  // when given); with `handshake` false it accepts TCP and never answers the handshake.
  TlsVnc(const std::string& dir, bool handshake, const char* groups = nullptr) {
    vardel::testing::CertFiles files = vardel::testing::EcCertificates(dir);
    listener_ = Listen(false, 4, &port_);
    thread_ = std::thread([this, files = files, handshake, groups] {
      if (!Readable(listener_.fd, 10s)) return;
      Fd c(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!handshake) {
        Readable(stop_pipe_[0], 10s);
        return;
      }
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, files.server_cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, files.server_key.c_str(), SSL_FILETYPE_PEM);
      if (groups != nullptr) SSL_CTX_set1_groups_list(ctx, groups);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c.fd);
      if (SSL_accept(ssl) == 1) {
        negotiated_ = SSL_get_negotiated_group(ssl);
        SSL_write(ssl, "RFB 003.008\n", 12);
        char buf[64];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) received_ = std::string(buf, static_cast<size_t>(n));
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
  }
  ~TlsVnc() {
    ::close(stop_pipe_[1]);
    if (thread_.joinable()) thread_.join();
    ::close(stop_pipe_[0]);
  }
  int port() const { return port_; }
  // What the server read after its greeting; waits for the server to finish.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // The handshake's key exchange group (an OpenSSL NID); waits for the server to finish.
  int negotiated() {
    if (thread_.joinable()) thread_.join();
    return negotiated_;
  }

 private:
  int stop_pipe_[2] = {-1, -1};
  [[maybe_unused]] bool piped_ = pipe2(stop_pipe_, O_CLOEXEC) == 0;
  Fd listener_;
  int port_ = 0;
  std::string received_;
  int negotiated_ = 0;
  std::thread thread_;
};

TEST_F(VncProxyTest, TlsToTheVncServer) {
  Start();
  vardel::testing::TempDir dir("vardel-vnc-tls");
  // X25519 is offered first whatever the host's OpenSSL prefers; a console that knows
  // only P-521 is still reached.
  struct Case {
    const char* groups;
    int want;
  };
  for (const Case& c :
       {Case{"P-384:P-521:P-256:X25519", NID_X25519}, Case{"P-521", NID_secp521r1}}) {
    SCOPED_TRACE(c.groups);
    TlsVnc vnc(dir.File(std::string("ok") + std::to_string(c.want)), true, c.groups);
    Browser browser(server.Port(), Query("127.0.0.1", vnc.port(), "ssl"));
    ASSERT_TRUE(browser.upgraded()) << browser.answer().body;
    boost::system::error_code ec;
    EXPECT_EQ(browser.Receive(&ec), "RFB 003.008\n");
    browser.Send("RFB 003.008\n");
    EXPECT_EQ(vnc.received(), "RFB 003.008\n");
    EXPECT_EQ(vnc.negotiated(), c.want);
  }
  {
    TlsVnc silent(dir.File("silent"), false);
    auto started = std::chrono::steady_clock::now();
    HttpAnswer a = Get(Query("127.0.0.1", silent.port(), "tls"));
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("Connect to VNC server got error: tls handshake timed out"),
              std::string::npos)
        << a.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// Bad signatures by the thousand cost nothing and leave the server answering.
TEST_F(VncProxyTest, ManyBadSignaturesThenAGoodRelay) {
  Start();
  FakeVnc vnc;
  for (int i = 0; i < 300; ++i) {
    HttpAnswer a = Get("auth=bad" + std::to_string(i) +
                       "&date=x&address=127.0.0.1&port=" + std::to_string(vnc.port()));
    ASSERT_EQ(a.status, 400);
  }
  EXPECT_LT(vnc.Accept(0ms).fd, 0);
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  EXPECT_TRUE(browser.upgraded());
}

// Where a signed URL may lead by default, and what the configuration adds.
TEST(VncTargets, RefusedRangesAllowedNetworksAndTheOwnListener) {
  auto ep = [](const std::string& ip, uint16_t port) {
    return VncEndpoint{ip, port, ip.find(':') != std::string::npos};
  };
  const VncTargetPolicy strict = MakeVncTargetPolicy({}, {"10.0.0.1:7443"});
  const VncTargetPolicy loopback_allowed =
      MakeVncTargetPolicy({"127.0.0.0/8", "::1", "fe80::/64"}, {"127.0.0.1:7443"});
  struct Case {
    const VncTargetPolicy* policy;
    VncEndpoint target;
    std::string refusal;  // "" when allowed
  } cases[] = {
      {&strict, ep("10.1.2.3", 5900), ""},
      {&strict, ep("192.0.2.7", 443), ""},
      {&strict, ep("2001:db8::5", 5900), ""},
      {&strict, ep("10.0.0.1", 5900), ""},  // the agent's host, another port
      {&strict, ep("127.0.0.1", 5900), "a loopback address"},
      {&strict, ep("127.255.0.9", 22), "a loopback address"},
      {&strict, ep("::1", 5900), "a loopback address"},
      {&strict, ep("::ffff:127.0.0.1", 5900), "a loopback address"},
      {&strict, ep("169.254.169.254", 80), "a link-local address"},
      {&strict, ep("::ffff:169.254.169.254", 80), "a link-local address"},
      {&strict, ep("fe80::1", 5900), "a link-local address"},
      {&strict, ep("0.0.0.0", 5900), "an unspecified address"},
      {&strict, ep("::", 5900), "an unspecified address"},
      {&strict, ep("224.0.0.1", 5900), "a multicast address"},
      {&strict, ep("ff02::1", 5900), "a multicast address"},
      {&strict, ep("10.0.0.1", 7443), "the agent's own listener"},
      {&strict, ep("::ffff:10.0.0.1", 7443), "the agent's own listener"},
      {&loopback_allowed, ep("127.0.0.1", 5900), ""},
      {&loopback_allowed, ep("::ffff:127.0.0.2", 5900), ""},
      {&loopback_allowed, ep("::1", 5900), ""},
      {&loopback_allowed, ep("fe80::1", 5900), ""},
      {&loopback_allowed, ep("fe80:0:0:1::1", 5900), "a link-local address"},
      {&loopback_allowed, ep("169.254.169.254", 80), "a link-local address"},
      {&loopback_allowed, ep("127.0.0.1", 7443), "the agent's own listener"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.Text());
    EXPECT_EQ(RefuseVncTarget(c.target, *c.policy).value_or(""), c.refusal);
  }
  // Listening on every address: any address of this host on a listener's port is the
  // agent, every loopback one included; a listener on one address is only that address.
  const VncTargetPolicy everywhere = MakeVncTargetPolicy(
      {"127.0.0.0/8", "::1"}, {"0.0.0.0:7443", "[::]:9464", ":8443", "127.0.0.1:9000"});
  const std::pair<VncEndpoint, const char*> own[] = {
      {ep("127.0.0.1", 7443), "the agent's own listener"},
      {ep("127.0.0.2", 7443), "the agent's own listener"},
      {ep("::1", 7443), "the agent's own listener"},
      {ep("::ffff:127.3.2.1", 9464), "the agent's own listener"},
      {ep("127.0.0.2", 8443), "the agent's own listener"},
      {ep("0.0.0.0", 9000), "the agent's own listener"},
      {ep("127.0.0.1", 9000), "the agent's own listener"},
      {ep("127.0.0.2", 9000), ""},
      {ep("127.0.0.1", 7444), ""},
  };
  for (const auto& [target, refusal] : own) {
    SCOPED_TRACE(target.Text());
    EXPECT_EQ(RefuseVncTarget(target, everywhere).value_or(""), refusal);
  }
}

// By default no request reaches a console on loopback, whatever form its address takes, and
// the agent's own API is never a console.
TEST_F(VncProxyTest, RefusedTargetsAreNeverDialled) {
  cfg.VNCAllowedNetworks.clear();
  Start();
  FakeVnc vnc;
  FakeVnc vnc6(/*v6=*/true);
  struct Case {
    std::string address;
    int port;
  } cases[] = {
      {"127.0.0.1", vnc.port()}, {"localhost", vnc.port()}, {"::ffff:127.0.0.1", vnc.port()},
      {"::1", vnc6.port()},      {"0.0.0.0", vnc.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HttpAnswer a = Get(Query(c.address, c.port));
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("\"Message\": \"Invalid VNC address " +
                          JoinHostPort(c.address, std::to_string(c.port)) + "\""),
              std::string::npos)
        << a.body;
  }
  EXPECT_LT(vnc.Accept(0ms).fd, 0) << "a refused target was dialled";
  EXPECT_LT(vnc6.Accept(0ms).fd, 0) << "a refused target was dialled";
}

// Allowing loopback opens the consoles on it, never the agent itself.
TEST_F(VncProxyTest, OwnListenerIsRefusedEvenWhereAllowed) {
  Start();
  FakeVnc vnc;
  HttpAnswer own = Get(Query("127.0.0.1", server.Port()));
  EXPECT_EQ(own.status, 400);
  EXPECT_NE(own.body.find("Invalid VNC address 127.0.0.1:"), std::string::npos) << own.body;
  Browser browser(server.Port(), Query("127.0.0.1", vnc.port()));
  EXPECT_TRUE(browser.upgraded());
  EXPECT_GE(vnc.Accept().fd, 0);
}

// Every listener of the agent is refused, whatever loopback address names it when it
// listens on every address, and even where loopback is allowed: the API's own (on a
// wildcard here), a second API listener and the metrics listener (stood for by consoles that
// would answer if dialled).
TEST_F(VncProxyTest, EveryOwnListenerIsRefusedOnEveryLoopbackAddress) {
  server.ListenAddr = "0.0.0.0:0";
  FakeVnc metrics;
  FakeVnc second_api;
  server.OtherListeners = {"127.0.0.1:" + std::to_string(metrics.port()),
                           "0.0.0.0:" + std::to_string(second_api.port())};
  Start();
  struct Case {
    std::string address;
    int port;
  } cases[] = {
      {"127.0.0.1", server.Port()},        {"127.0.0.2", server.Port()},
      {"127.255.255.254", server.Port()},  {"::1", server.Port()},
      {"::ffff:127.0.0.2", server.Port()}, {"0.0.0.0", server.Port()},
      {"localhost", server.Port()},        {"127.0.0.1", metrics.port()},
      {"0.0.0.0", metrics.port()},         {"127.0.0.1", second_api.port()},
      {"127.0.0.5", second_api.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    HttpAnswer answer = Get(Query(c.address, c.port));
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("Invalid VNC address"), std::string::npos) << answer.body;
  }
  EXPECT_LT(metrics.Accept(0ms).fd, 0);
  EXPECT_LT(second_api.Accept(0ms).fd, 0);
  // A console on loopback that is not the agent's is still relayed.
  FakeVnc console;
  Browser browser(server.Port(), Query("127.0.0.1", console.port()));
  EXPECT_TRUE(browser.upgraded());
}

// A console with several addresses is dialled at each in turn until one answers; when none
// does, the first failure is the answer.
TEST(VncDial, TriesEachAddressInTurn) {
  FakeVnc vnc;
  int closed_a = 0;
  int closed_b = 0;
  { Fd gone = Listen(false, 1, &closed_a); }
  { Fd gone = Listen(false, 1, &closed_b); }
  auto ep = [](int port) { return VncEndpoint{"127.0.0.1", static_cast<uint16_t>(port), false}; };
  std::mutex mu;
  std::vector<VncEndpoint> endpoints;  // guarded by mu
  auto router = std::make_shared<net::Router>();
  router->Handle("GET", "/vnc", [&](const net::ServerRequest&, net::ServerResponse& res) {
    std::lock_guard lock(mu);
    res.takeover = VncRelay(VncRequest{"console:5900", "tcp"}, endpoints, VncRelayOptions{});
  });
  auto set = [&](std::vector<VncEndpoint> list) {
    std::lock_guard lock(mu);
    endpoints = std::move(list);
  };
  net::HttpServerOptions options;
  options.access_log = false;
  net::HttpServer http(router, options);
  ASSERT_FALSE(http.ListenTcp("127.0.0.1:0"));
  ASSERT_FALSE(http.Start());

  set({ep(closed_a), ep(closed_b), ep(vnc.port())});
  {
    Browser browser(http.port(), "");
    EXPECT_TRUE(browser.upgraded()) << browser.answer().body;
    Fd conn = vnc.Accept();
    ASSERT_GE(conn.fd, 0);
    browser.Send("x");
    EXPECT_EQ(ReadSome(conn.fd, 1, 5s), "x");
  }
  set({ep(closed_a), ep(closed_b)});
  Browser refused(http.port(), "");
  EXPECT_FALSE(refused.upgraded());
  EXPECT_EQ(refused.answer().status, 400);
  EXPECT_NE(refused.answer().body.find("Connect to VNC server got error: dial tcp 127.0.0.1:" +
                                       std::to_string(closed_a) + ": connect: connection refused"),
            std::string::npos)
      << refused.answer().body;
  http.Shutdown();
}

}  // namespace
}  // namespace vardel::api
