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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "client/sign.h"
#include "config/config.h"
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
    server.VNCMessageLimit = 64 * 1024;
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
  auto [ep, err] = ResolveVncAddress("[::1]:5900");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ep.Text(), "[::1]:5900");
}

// Requests refused before any connection is made, and those that get as far as the dial.
TEST_F(VncProxyTest, ChecksInOrder) {
  Start();
  FakeVnc vnc;
  int closed_port = 0;
  { Fd gone = Listen(false, 1, &closed_port); }  // bound once, now closed

  std::string good = Query("127.0.0.1", closed_port);
  std::string date = "Mon, 14 Dec 2026 10:20:00 GMT";
  std::string sign = client::GenerateSign("GET", "/vnc", date, "sk", kNow);
  struct Case {
    std::string name;
    std::string query;
    std::string message_prefix;
  } cases[] = {
      {"no port", "auth=" + sign + "&date=" + Escape(date) + "&address=127.0.0.1",
       "Invalid request, missing parameter"},
      {"no auth", "date=" + Escape(date) + "&address=127.0.0.1&port=1",
       "Invalid request, missing parameter"},
      {"protocol in capitals", Query("127.0.0.1", closed_port, "TLS"),
       "Invalid request, bad parameter protocol"},
      {"protocol unknown checked before the signature",
       "auth=x&date=x&address=127.0.0.1&port=1&protocol=udp",
       "Invalid request, bad parameter protocol"},
      {"auth with the access key",
       "auth=ak:" + sign + "&date=" + Escape(date) +
           "&address=127.0.0.1&port=" + std::to_string(closed_port),
       "Invalid authorization"},
      {"signature two hours old", Query("127.0.0.1", closed_port, "", kNow - 2h),
       "Invalid authorization"},
      {"signature of another date",
       "auth=" + sign + "&date=other&address=127.0.0.1&port=" + std::to_string(closed_port),
       "Invalid authorization"},
      {"bracketed IPv6", Query("[::1]", closed_port), "Invalid VNC address [[::1]]:"},
      {"unresolvable host", Query("no-such-host.invalid", closed_port),
       "Invalid VNC address no-such-host.invalid:"},
      {"previous hour mark", Query("127.0.0.1", closed_port, "", kNow - 1h),
       "Connect to VNC server got error: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"current hour mark", good, "Connect to VNC server got error: dial tcp"},
      {"next hour mark", Query("127.0.0.1", closed_port, "", kNow + 1h),
       "Connect to VNC server got error: dial tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    HttpAnswer a = Get(c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("\"Message\": \"" + c.message_prefix), std::string::npos) << a.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // refused promptly
  }
  // Nothing above reached the VNC server.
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

// Each way the relay ends closes the other side at once.
TEST_F(VncProxyTest, EndingRules) {
  Start();
  FakeVnc vnc;
  struct Case {
    std::string name;
    std::function<void(Browser&, int vnc_fd)> end;
    bool browser_sees_no_close_frame;
  } cases[] = {
      {"browser sends a close frame",
       [](Browser& b, int) { b.ws().close(websocket::close_code::normal); }, false},
      {"browser vanishes", [](Browser& b, int) { b.ws().next_layer().close(); }, false},
      {"ten empty messages",
       [](Browser& b, int) {
         for (int i = 0; i < 10; ++i) b.Send("");
       },
       true},
      {"message over the limit",
       [](Browser& b, int) {
         boost::system::error_code ec;
         b.ws().write(asio::buffer(std::string(65 * 1024, 'x')), ec);
       },
       false},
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
      EXPECT_TRUE(SeesEof(conn.fd, 3s));
    }
    if (c.browser_sees_no_close_frame) {
      boost::system::error_code ec;
      browser.Receive(&ec);
      EXPECT_TRUE(ec);
      EXPECT_NE(ec, websocket::error::closed) << "a close frame was sent";
    }
  }
}

class TlsVnc {
 public:
  // A TLS VNC server with a self-signed certificate; with `handshake` false it accepts TCP
  // and never answers the handshake.
  TlsVnc(const std::string& dir, bool handshake) {
    CertFiles files = vardel::testing::EcCertificates(dir);
    listener_ = Listen(false, 4, &port_);
    thread_ = std::thread([this, files = files, handshake] {
      if (!Readable(listener_.fd, 10s)) return;
      Fd c(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!handshake) {
        Readable(stop_pipe_[0], 10s);
        return;
      }
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, files.server_cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, files.server_key.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c.fd);
      if (SSL_accept(ssl) == 1) {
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

 private:
  int stop_pipe_[2] = {-1, -1};
  [[maybe_unused]] bool piped_ = pipe2(stop_pipe_, O_CLOEXEC) == 0;
  Fd listener_;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST_F(VncProxyTest, TlsToTheVncServer) {
  Start();
  vardel::testing::TempDir dir("vardel-vnc-tls");
  {
    TlsVnc vnc(dir.File("ok"), true);
    Browser browser(server.Port(), Query("127.0.0.1", vnc.port(), "ssl"));
    ASSERT_TRUE(browser.upgraded()) << browser.answer().body;
    boost::system::error_code ec;
    EXPECT_EQ(browser.Receive(&ec), "RFB 003.008\n");
    browser.Send("RFB 003.008\n");
    EXPECT_EQ(vnc.received(), "RFB 003.008\n");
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

}  // namespace
}  // namespace vardel::api
