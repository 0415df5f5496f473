// What the Redfish client offers and accepts in the TLS handshake, against a small
// in-process OpenSSL server whose suites, key size and signature algorithms each case sets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bmc/redfish_ciphers.h"
#include "redfish_test_util.h"
#include "support/loopback.h"

namespace vardel::bmc {
namespace {

// Each test builds a TlsPeer from a PeerOptions, points a driver at its url() and judges the
// outcome from both ends: the error and value the driver returns, and the handshakes and offered
// suites the peer recorded. The peer's thread takes connections one at a time and sends the same
// reply whatever was requested, so a case differs only in its options. The thread and the test
// share the handshake count, an atomic, and the offered list, which a mutex guards.
constexpr const char* kOkReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
    "Connection: close\r\n\r\n{\"PowerState\":\"On\"}";

// The cases fill this with designated initializers, which C++ accepts only in declaration order,
// so moving a field can stop them compiling.
struct PeerOptions {
  bool plain = false;         // no TLS at all: the reply is written at once
  std::string cipher_list{};  // TLS 1.2 and below
  bool tls13 = false;         // offer TLS 1.3 (with tls13_suites) instead of TLS 1.2
  std::string tls13_suites{};
  std::string sigalgs{};  // e.g. "RSA+SHA1"
  int rsa_bits = 2048;
  bool sha1_certificate = false;
  std::string reply = kOkReply;
};

// Accepts connections on 127.0.0.1 until destroyed; one request per connection.
class TlsPeer {
 public:
  explicit TlsPeer(PeerOptions options) : options_(std::move(options)) {
    // The context is complete before the thread starts, so Loop() can use ctx_ without a lock.
    if (!options_.plain) BuildContext();
    fd_ = vardel::testing::ListenLoopback(0, 8);
    // Without a listening socket no thread is started and port_ stays 0; the destructor's checks
    // cope with that half-built state.
    if (fd_ < 0) {
      ADD_FAILURE() << "peer listen failed";
      return;
    }
    port_ = vardel::testing::LocalPort(fd_);
    thread_ = std::thread([this] { Loop(); });
  }

  ~TlsPeer() {
    // The order matters: the thread uses fd_ and ctx_, so it is told to stop and joined before
    // either is released.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handshakes() const { return handshakes_; }
  // Cipher suite codes of the last ClientHello, in the client's order.
  std::vector<uint16_t> offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }

 private:
  void BuildContext() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Higher OpenSSL security levels refuse short RSA keys and SHA-1 signatures, which the 768-bit
    // case needs the server to present.
    SSL_CTX_set_security_level(ctx_, 0);
    if (options_.tls13) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
      if (!options_.tls13_suites.empty()) {
        SSL_CTX_set_ciphersuites(ctx_, options_.tls13_suites.c_str());
      }
    } else {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      // The level is repeated inside the list, e.g. "AES128-SHA:@SECLEVEL=0". The call fails when
      // no suite can be selected, and the test then reports that here instead of as a puzzling
      // handshake error.
      if (SSL_CTX_set_cipher_list(ctx_, (options_.cipher_list + ":@SECLEVEL=0").c_str()) != 1) {
        ADD_FAILURE() << "server cipher list " << options_.cipher_list;
      }
    }
    if (!options_.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx_, options_.sigalgs.c_str());

    EVP_PKEY* key = EVP_RSA_gen(options_.rsa_bits);
    X509* cert = X509_new();
    // The field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now until a day after it, in seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bmc"), -1, -1, 0);
    // Self-signed: issuer and subject are the same name, and the key signs its own certificate.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, options_.sha1_certificate ? EVP_sha1() : EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to both, so the local ones are dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);

    // The callback runs before a suite is chosen, so the offer is recorded even when the handshake
    // then fails.
    SSL_CTX_set_client_hello_cb(
        ctx_,
        [](SSL* ssl, int*, void* arg) -> int {
          auto* self = static_cast<TlsPeer*>(arg);
          const unsigned char* data = nullptr;
          size_t n = SSL_client_hello_get0_ciphers(ssl, &data);
          std::lock_guard lock(self->mu_);
          self->offered_.clear();
          // Each suite is two bytes, high byte first: 0x13 0x01 becomes 0x1301. The bound keeps
          // data[i + 1] inside the buffer.
          for (size_t i = 0; i + 1 < n; i += 2) {
            self->offered_.push_back(static_cast<uint16_t>((data[i] << 8) | data[i + 1]));
          }
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        this);
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice stop_; a blocking accept() would hang the
      // destructor's join.
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval tv{5, 0};
      // A client that connects and then stays silent would otherwise hold the thread, and with it
      // the join, for good.
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (options_.plain) {
        (void)!write(conn, options_.reply.data(), options_.reply.size());
      } else {
        Serve(conn);
      }
      close(conn);
    }
  }

  void Serve(int conn) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    // Only a completed handshake is counted, which is how the tests tell a refused negotiation
    // from a bad reply.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string head;
      char buf[4096];
      // The request head may arrive in several reads, so they are gathered until the blank line. A
      // close or a timeout ends the wait, and the reply is still attempted.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      SSL_write(ssl, options_.reply.data(), static_cast<int>(options_.reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  PeerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<uint16_t> offered_;
  std::thread thread_;
};

// Whether the installed OpenSSL can serve the TLS 1.2 suites at all (builds may lack some,
// DHE among them).
bool ServerCanSpeak(const std::string& cipher_list) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // This is the same string BuildContext() sets, so the probe and the peer agree on what can be
  // served.
  bool ok = SSL_CTX_set_cipher_list(ctx, (cipher_list + ":@SECLEVEL=0").c_str()) == 1;
  SSL_CTX_free(ctx);
  return ok;
}

TEST(RedfishTlsTest, WhichServersAreReached) {
  struct Case {
    std::string name;
    PeerOptions peer;
    bool reached;
  };
  std::vector<Case> cases;
  cases.push_back({"RSA key exchange, AES128-SHA only", {.cipher_list = "AES128-SHA"}, true});
  cases.push_back({"AES128-SHA256 only", {.cipher_list = "AES128-SHA256"}, true});
  cases.push_back({"AES256-SHA256 is not offered", {.cipher_list = "AES256-SHA256"}, false});
  cases.push_back(
      {"DHE suites are not offered", {.cipher_list = "DHE-RSA-AES128-GCM-SHA256"}, false});
  // Reached even where the host's OpenSSL configuration leaves SHA-1 signatures out.
  cases.push_back({"768-bit key, SHA-1 certificate and SHA-1 signatures",
                   {.cipher_list = "ECDHE-RSA-AES128-SHA",
                    .sigalgs = "RSA+SHA1",
                    .rsa_bits = 768,
                    .sha1_certificate = true},
                   true});
  cases.push_back({"TLS 1.3", {.tls13 = true, .tls13_suites = "TLS_AES_256_GCM_SHA384"}, true});
  cases.push_back({"TLS 1.3 CCM is not offered",
                   {.tls13 = true, .tls13_suites = "TLS_AES_128_CCM_SHA256"},
                   false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only refusals of TLS 1.2 suites are skipped. A suite missing in a case that should be
    // reached still fails the test, and TLS 1.3 cases leave cipher_list empty, so they run
    // regardless.
    if (!c.reached && !c.peer.cipher_list.empty() && !ServerCanSpeak(c.peer.cipher_list)) {
      // Nobody on this host could offer the suite, so there is nothing to refuse.
      std::cout << "not run here, this OpenSSL has no " << c.peer.cipher_list << "\n";
      continue;
    }
    TlsPeer peer(c.peer);
    auto driver = redfish_test::MakeDriver(peer.url());
    auto [state, err] = driver->CollectPowerState();
    if (c.reached) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(state, "On");
      EXPECT_EQ(peer.handshakes(), 1);
    } else {
      EXPECT_TRUE(err);
      // An error alone could come from a bad reply; zero handshakes shows that the negotiation
      // itself failed.
      EXPECT_EQ(peer.handshakes(), 0);
    }
  }
}

TEST(RedfishTlsTest, ClientHelloCarriesTheListInOrder) {
  TlsPeer peer({.cipher_list = "AES128-SHA"});
  auto driver = redfish_test::MakeDriver(peer.url());
  // The request must finish before offered() is read, as the list is filled during the handshake.
  ASSERT_FALSE(driver->CollectPowerState().err);

  // OpenSSL sends its TLS 1.3 suites first and may add the renegotiation signal (0x00FF);
  // apart from that the offer is the list, in order, less what this OpenSSL cannot do.
  std::vector<uint16_t> tls12;
  std::vector<uint16_t> tls13;
  // The high byte sorts the codes: 0x1301 >> 8 is 0x13 and goes to tls13, while 0xC012 >> 8 is
  // 0xC0 and goes to tls12.
  for (uint16_t code : peer.offered()) {
    if (code == 0x00FF) continue;
    ((code >> 8) == 0x13 ? tls13 : tls12).push_back(code);
  }
  EXPECT_EQ(tls13, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  std::vector<uint16_t> want;
  for (const auto& suite : BuildCipherSuites()) {
    if (suite.tls13) continue;
    // RC4 and DES suites leave the expected list by name here and the offer by code below, so the
    // comparison holds whether or not the library has them. A further such suite in
    // BuildCipherSuites() needs its code added below.
    if (std::string(suite.openssl_name).find("RC4") != std::string::npos) continue;
    if (std::string(suite.openssl_name).find("DES") != std::string::npos) continue;
    want.push_back(suite.code);
  }
  // RC4 and 3DES are offered too where the TLS library still has them.
  std::vector<uint16_t> without_legacy;
  for (uint16_t code : tls12) {
    if (code == 0x0005 || code == 0x000A || code == 0xC007 || code == 0xC011 || code == 0xC012) {
      continue;
    }
    without_legacy.push_back(code);
  }
  // Comparing vectors checks order as well as content, so a reordered, extra or missing suite
  // fails.
  EXPECT_EQ(without_legacy, want);
}

TEST(RedfishTlsTest, GarbageInsteadOfHttpIsAnError) {
  struct Case {
    std::string name;
    PeerOptions peer;
  };
  // The cases break at successive stages: before TLS, in the status line, with no reply at all,
  // and in the body, where 100 bytes are promised and 4 sent.
  const std::vector<Case> cases = {
      {"not TLS at all", {.plain = true, .reply = "SSH-2.0-OpenSSH_9.2\r\n"}},
      {"garbage after the handshake",
       {.cipher_list = "AES128-SHA", .reply = "\x01\x02garbage\r\n\r\n"}},
      {"closed without answer", {.cipher_list = "AES128-SHA", .reply = ""}},
      {"truncated body",
       {.cipher_list = "AES128-SHA",
        .reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"Po"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(c.peer);
    auto driver = redfish_test::MakeDriver(peer.url());
    auto [state, err] = driver->CollectPowerState();
    EXPECT_TRUE(err);
    // A failed read must not leave a partial value behind: the state stays empty and, below, the
    // info pointer null.
    EXPECT_EQ(state, "");
    auto [info, info_err] = driver->CollectServerInfo();
    EXPECT_TRUE(info_err);
    EXPECT_EQ(info, nullptr);
  }
}

}  // namespace
}  // namespace vardel::bmc
