// The key exchange groups the agent's TLS clients offer, seen from a loopback TLS server:
// the order in the ClientHello, the group negotiated, and that a server knowing only one of
// the larger curves is still reached.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_loop.h"
#include "net/tls_context.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::net {
namespace {

// TLS group code points (RFC 8446, 4.2.7).
constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kP256 = 0x0017;
constexpr uint16_t kP384 = 0x0018;
constexpr uint16_t kP521 = 0x0019;

// Answers each HTTPS request on 127.0.0.1 with 200 and closes, one connection at a time,
// with the key exchange groups it is given; records each ClientHello's supported_groups and
// the group each handshake settled on.
class GroupsTlsServer {
 public:
  GroupsTlsServer(const std::string& dir, const char* groups) {
    testing::CertFiles certs = testing::EcCertificates(dir);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx_, groups), 1);
    SSL_CTX_set_client_hello_cb(ctx_, &GroupsTlsServer::OnHello, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GroupsTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  GroupsTlsServer(const GroupsTlsServer&) = delete;
  GroupsTlsServer& operator=(const GroupsTlsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  std::vector<std::vector<uint16_t>> Offered() {
    std::lock_guard<std::mutex> lock(mu_);
    return offered_;
  }
  std::vector<int> Negotiated() {
    std::lock_guard<std::mutex> lock(mu_);
    return negotiated_;
  }

 private:
  static int OnHello(SSL* ssl, int* /*alert*/, void* self) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    std::vector<uint16_t> groups;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &len) == 1 && len >= 2) {
      const size_t list = (size_t{ext[0]} << 8U) | ext[1];
      for (size_t i = 2; i + 1 < len && i < list + 2; i += 2) {
        groups.push_back(static_cast<uint16_t>((ext[i] << 8U) | ext[i + 1]));
      }
    }
    auto* server = static_cast<GroupsTlsServer*>(self);
    std::lock_guard<std::mutex> lock(server->mu_);
    server->offered_.push_back(std::move(groups));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void Serve() {
    // Bounded: a test makes a handful of connections.
    for (int n = 0; n < 64; ++n) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          negotiated_.push_back(SSL_get_negotiated_group(ssl));
        }
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
          const int got = SSL_read(ssl, buf, sizeof buf);
          if (got <= 0) break;
          head.append(buf, static_cast<size_t>(got));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        (void)SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint16_t>> offered_;
  std::vector<int> negotiated_;
  std::thread thread_;
};

HttpClientOptions Unverified() {
  HttpClientOptions options;
  options.verify_peer = false;
  options.timeout = std::chrono::milliseconds(10000);
  return options;
}

// A bare OpenSSL client with SetClientGroups, as the console relay and `-T` make theirs.
bool HandshakeWithClientGroups(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(SetClientGroups(ctx));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ok = ok && SSL_connect(ssl) == 1;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (ok) ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  char buf[256];
  if (ok) ok = SSL_read(ssl, buf, sizeof buf) > 0;
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// Every client offers X25519, P-256, P-384, P-521 in that order (the host's OpenSSL
// defaults add others and put P-521 before P-384), and X25519 is what a server that knows
// them all settles on.
TEST(TlsGroupsTest, ClientsOfferX25519AndP256FirstWhateverTheDefaults) {
  testing::TempDir dir;
  GroupsTlsServer server(dir.path(), "P-384:P-521:P-256:X25519");
  HttpClient client(Unverified());
  HttpRequest req;
  req.url = server.url();
  Result<HttpResponse> blocking = client.Do(req);
  ASSERT_FALSE(blocking.err) << blocking.err.message();
  HttpLoop loop;
  Result<HttpResponse> looped = loop.Do(req, Unverified());
  ASSERT_FALSE(looped.err) << looped.err.message();
  ASSERT_TRUE(HandshakeWithClientGroups(server.port()));

  const std::vector<uint16_t> want = {kX25519, kP256, kP384, kP521};
  const std::vector<std::vector<uint16_t>> offered = server.Offered();
  ASSERT_EQ(offered.size(), 3u);
  for (const auto& groups : offered) EXPECT_EQ(groups, want);
  EXPECT_EQ(server.Negotiated(), (std::vector<int>{NID_X25519, NID_X25519, NID_X25519}));
}

// A server that knows only P-384, or only P-521, is still reached, on that group.
TEST(TlsGroupsTest, ServerWithOnlyALargerCurveIsReached) {
  struct Case {
    const char* groups;
    int nid;
  };
  for (const Case& c : {Case{"P-384", NID_secp384r1}, Case{"P-521", NID_secp521r1}}) {
    SCOPED_TRACE(c.groups);
    testing::TempDir dir;
    GroupsTlsServer server(dir.path(), c.groups);
    HttpRequest req;
    req.url = server.url();
    HttpClient client(Unverified());
    Result<HttpResponse> blocking = client.Do(req);
    ASSERT_FALSE(blocking.err) << blocking.err.message();
    EXPECT_EQ(blocking.value.status, 200);
    HttpLoop loop;
    Result<HttpResponse> looped = loop.Do(req, Unverified());
    ASSERT_FALSE(looped.err) << looped.err.message();
    EXPECT_EQ(looped.value.status, 200);
    EXPECT_TRUE(HandshakeWithClientGroups(server.port()));
    EXPECT_EQ(server.Negotiated(), (std::vector<int>{c.nid, c.nid, c.nid}));
  }
}

}  // namespace
}  // namespace vardel::net
