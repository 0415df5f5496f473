// The VNC reachability test (-T) of the real executable against loopback greeters.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::command {
namespace {

using ::testing::HasSubstr;
using vardel::testing::RunCommand;
using vardel::testing::TempDir;

// Accepts one connection on 127.0.0.1 and greets with `greeting` (nothing when empty),
// optionally over TLS (with only the key exchange `groups` when given), then holds the
// connection until the client goes.
class Greeter {
 public:
  Greeter(std::string greeting, const vardel::testing::CertFiles* tls, const char* groups = nullptr)
      : greeting_(std::move(greeting)) {
    fd_ = vardel::testing::ListenLoopback(0, 4);
    port_ = vardel::testing::LocalPort(fd_);
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, tls->server_cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, tls->server_key.c_str(), SSL_FILETYPE_PEM);
      if (groups != nullptr) {
        EXPECT_EQ(SSL_CTX_set1_groups_list(ctx_, groups), 1);
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Greeter() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The handshake's key exchange group (an OpenSSL NID), 0 before one.
  int negotiated() const { return negotiated_.load(); }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        close(c);
        return;
      }
      negotiated_.store(SSL_get_negotiated_group(ssl));
    }
    if (!greeting_.empty()) {
      if (ssl != nullptr) {
        SSL_write(ssl, greeting_.data(), static_cast<int>(greeting_.size()));
      } else {
        (void)!write(c, greeting_.data(), greeting_.size());
      }
    }
    char buf[64];
    while (read(c, buf, sizeof(buf)) > 0) {
    }
    if (ssl != nullptr) SSL_free(ssl);
    close(c);
  }
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> negotiated_{0};
  std::thread thread_;
};

// The standard output is a pipe here: the lines come without colour codes.
const std::string kRed;
const std::string kGreen;
const std::string kReset;

TEST(VncReachabilityTest, PlainGreeting) {
  Greeter g("RFB 003.008\n", nullptr);
  auto r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", g.address()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Start test VNC server " + g.address() + " with protocol tcp\n" +
                       "VNC Server Response: RFB 003.008\n" + kGreen + "Test Success" + kReset +
                       "\n");
}

// One read may return fewer bytes than the 3000 sent, so the test fixes only the bounds: something
// is shown, and no more than 1024 bytes.
TEST(VncReachabilityTest, LongGreetingShowsAtMostOneRead) {
  Greeter g(std::string(3000, 'x'), nullptr);
  auto r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", g.address()});
  auto pos = r.out.find("VNC Server Response: ");
  ASSERT_NE(pos, std::string::npos) << r.out;
  // Without a newline this is npos, and the length computed from it is far above 1024, so the
  // upper bound fails then too.
  auto end = r.out.find('\n', pos);
  size_t shown = end - pos - std::string("VNC Server Response: ").size();
  EXPECT_GT(shown, 0u);
  EXPECT_LE(shown, 1024u);
}

TEST(VncReachabilityTest, TlsWithSelfSignedCertificateAndProtocolWords) {
  TempDir dir;
  vardel::testing::CertFiles certs = vardel::testing::EcCertificates(dir.path());
  for (std::string proto : {"tls", "ssl", "TCP"}) {
    Greeter g("RFB 003.008\n", &certs);
    auto r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", g.address(), "-vp", proto});
    EXPECT_THAT(r.out, HasSubstr("VNC Server Response: RFB 003.008\n" + kGreen + "Test Success"))
        << proto << ": " << r.out;
  }
}

// -T offers X25519 first whatever the host's OpenSSL prefers, and still reaches a console
// that knows only P-521.
TEST(VncReachabilityTest, TlsKeyExchangeGroups) {
  TempDir dir;
  vardel::testing::CertFiles certs = vardel::testing::EcCertificates(dir.path());
  struct Case {
    const char* groups;
    int want;
  };
  for (const Case& c :
       {Case{"P-384:P-521:P-256:X25519", NID_X25519}, Case{"P-521", NID_secp521r1}}) {
    Greeter g("RFB 003.008\n", &certs, c.groups);
    auto r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", g.address(), "-vp", "tls"});
    EXPECT_THAT(r.out, HasSubstr(kGreen + "Test Success")) << c.groups << ": " << r.out;
    EXPECT_EQ(g.negotiated(), c.want) << c.groups;
  }
}

TEST(VncReachabilityTest, Failures) {
  // A port that was just free: bound, never listened on, closed.
  const int port = vardel::testing::PickFreePort();
  ASSERT_GT(port, 0);
  std::string closed = "127.0.0.1:" + std::to_string(port);
  auto r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", closed});
  EXPECT_EQ(r.out, "Start test VNC server " + closed + " with protocol tcp\n" +
                       "Connect to VNC server " + closed + " got error: dial tcp " + closed +
                       ": connect: connection refused\n" + kRed + "Test Failed" + kReset + "\n");

  Greeter silent("", nullptr);
  r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", silent.address()});
  EXPECT_THAT(r.out, HasSubstr("Read VNC connection got error: read tcp " + silent.address() +
                               ": i/o timeout\n" + kRed + "Test Failed"));

  Greeter plain("RFB 003.008\n", nullptr);
  r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", plain.address(), "-vp", "tls"});
  EXPECT_THAT(r.out, HasSubstr("TLS handshake got error: "));
  EXPECT_THAT(r.out, HasSubstr(kRed + "Test Failed"));

  // Ports that getaddrinfo would read as another port (70000 as 4464): each names the
  // greeter's port in such a way, so only a check of its own keeps the test from passing.
  Greeter target("RFB 003.008\n", nullptr);
  const int target_port = std::stoi(target.address().substr(target.address().rfind(':') + 1));
  for (const std::string& bad :
       {std::to_string(target_port + 65536), "+" + std::to_string(target_port),
        std::to_string(static_cast<uint64_t>(target_port) + (uint64_t{1} << 32))}) {
    SCOPED_TRACE(bad);
    const std::string address = "127.0.0.1:" + bad;
    r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", address});
    EXPECT_EQ(r.out, "Start test VNC server " + address + " with protocol tcp\n" +
                         "Connect to VNC server " + address + " got error: dial tcp: address " +
                         bad + ": invalid port\n" + kRed + "Test Failed" + kReset + "\n");
  }

  r = RunCommand(VARDEL_AGENT_BIN, {"-T", "-va", "no-port"});
  EXPECT_THAT(r.out, HasSubstr("Connect to VNC server no-port got error: "));
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace vardel::command
