// The BMC transport's TLS against a loopback peer that misbehaves: one that asks to
// renegotiate in the middle of an answer, and one that sends a certificate chain of a
// megabyte. Both end with a clear outcome in bounded time; neither costs a handshake more.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "net/bmc_transport.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::net {
namespace {

using std::chrono::milliseconds;

// Serves TLS 1.2 on 127.0.0.1, one connection at a time: reads a request and answers
// "ok", after asking the client to renegotiate first when `renegotiate` is set. With
// `chain_copies`, the CA certificate is sent that many extra times in the chain.
class TlsPeer {
 public:
  TlsPeer(const testing::CertFiles& certs, bool renegotiate, int chain_copies)
      : renegotiate_(renegotiate) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM), 1);
    if (chain_copies > 0) {
      FILE* f = std::fopen(certs.ca_cert.c_str(), "r");
      X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      for (int i = 0; i < chain_copies; ++i) {
        X509_up_ref(ca);
        SSL_CTX_add_extra_chain_cert(ctx_, ca);
      }
      X509_free(ca);
    }
    fd_ = testing::ListenLoopback();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsPeer() {
    Stop();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // Ends the peer once the connection it serves has ended.
  void Stop() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(testing::LocalPort(fd_)); }
  int Handshakes() const { return handshakes_.load(); }
  bool Renegotiated() const { return renegotiated_.load(); }

 private:
  void Serve() {
    // A client that gives up mid-chain must not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char buf[4096];
        if (SSL_read(ssl, buf, sizeof buf) > 0) {
          if (renegotiate_) {
            SSL_renegotiate(ssl);
            SSL_do_handshake(ssl);  // sends the HelloRequest
          }
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
          // Whatever the client sends back (a refusal, or a new handshake).
          (void)SSL_read(ssl, buf, sizeof buf);
          if (renegotiate_ && SSL_renegotiate_pending(ssl) == 0) renegotiated_ = true;
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  bool renegotiate_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> renegotiated_{false};
  std::thread thread_;
};

HttpRequest Get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return req;
}

TEST(BmcTransportTlsTest, ARenegotiationAskedForIsRefusedAndTheAnswerStillRead) {
  testing::TempDir dir("vardel-bmc-reneg");
  const auto certs = testing::EcCertificates(dir.path());
  TlsPeer peer(certs, /*renegotiate=*/true, 0);
  auto transport = std::make_unique<BmcTransport>(1);
  HttpClientOptions options;
  options.timeout = milliseconds(5000);
  options.verify_peer = false;
  auto [res, err] = transport->Do(Get(peer.url() + "/redfish/v1"), options);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  // Closing the kept connection ends the peer's last read; then the peer tells.
  transport.reset();
  peer.Stop();
  EXPECT_EQ(peer.Handshakes(), 1);
  EXPECT_FALSE(peer.Renegotiated());
}

TEST(BmcTransportTlsTest, ACertificateChainOfAMegabyteIsRefused) {
  testing::TempDir dir("vardel-bmc-chain");
  const auto certs = testing::EcCertificates(dir.path());
  // An EC CA certificate is about 500 bytes: 2,000 copies make a megabyte.
  TlsPeer peer(certs, false, 2000);
  BmcTransport transport(1);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    HttpClientOptions options;
    options.timeout = milliseconds(10000);
    options.verify_peer = verify;
    options.ca_file = verify ? certs.ca_cert : "";
    auto [res, err] = transport.Do(Get(peer.url() + "/redfish/v1"), options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::kTls) << err.message();
    EXPECT_NE(err.message().find("excessive message size"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace vardel::net
