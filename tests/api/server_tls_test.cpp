// The remote API listening for real: HTTPS or HTTP, the client-certificate check, and a
// server that keeps answering whatever its clients do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "api/server.h"
#include "api_fixture.h"
#include "config/config.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::api {
namespace {

using testing::InstallService;
using testing::ScriptedAnswer;
using vardel::testing::CommandResult;
using vardel::testing::RunCommand;
using vardel::testing::TempDir;

// Drives the remote API server over real loopback sockets, with curl for the HTTPS and HTTP cases
// and raw TCP clients for malformed, idle, slow and unauthenticated traffic. Each test fills the
// shared config first, then creates a Running, which listens and serves in the background; the
// client side uses the port it reports. When Running goes out of scope it shuts the server down
// and checks how serving ended, so it has to go before the server and config it uses. Robustness
// tests usually finish with a health request that shows the server still answers.
constexpr char kHealthBody[] = "{\n    \"Status\": \"OK\",\n    \"Message\": \"\"\n}";

// A Server serving in a background thread until the fixture ends.
class Running {
 public:
  explicit Running(Server& server) : server_(server) {
    // Port 0 lets the system pick a free port, so tests must ask port() for the real one.
    server_.ListenAddr = "127.0.0.1:0";
    listen_err_ = server_.Listen();
    // After a failed listen no serving thread exists: done_ stays invalid and the destructor skips
    // its get().
    if (listen_err_) return;
    done_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Running() {
    // Shutdown has to come first, because the get() below blocks until Serve returns.
    server_.Shutdown();
    if (done_.valid()) {
      // Serve ends without an error, or says the server was closed before it began.
      Error err = done_.get();
      EXPECT_TRUE(err.ok() || err.message() == "http: Server closed") << err.message();
    }
  }
  const Error& listen_err() const { return listen_err_; }
  int port() const { return server_.Port(); }

 private:
  // Only a reference is held, so the server must outlive this object. A local Running in a test
  // body meets that, as fixture members are destroyed after it.
  Server& server_;
  Error listen_err_;
  std::future<Error> done_;
};

CommandResult Curl(std::vector<std::string> args) {
  // "-sS" hides the progress meter but keeps error text for the failure messages. The 20 s limit
  // is below the 30 s given to the command runner, so curl gives up first and reports why.
  std::vector<std::string> all = {"-sS", "--max-time", "20", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  vardel::testing::CommandOptions options;
  options.timeout = std::chrono::seconds(30);
  return RunCommand("/usr/bin/curl", all, options);
}

class ServerTlsTest : public ::testing::Test {
 protected:
  ServerTlsTest() {
    certs = vardel::testing::EcCertificates(dir.File("pki"));
    // The server gets a pointer, so values a test writes into cfg after this constructor are still
    // seen when it listens.
    server.Config = &cfg;
  }

  std::string Url(int port, const std::string& scheme = "https") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/health";
  }

  TempDir dir{"vardel-api-tls"};
  vardel::testing::CertFiles certs;
  // Declared before the server that points to it, and so destroyed after it.
  config::Config cfg;
  Server server;
};

TEST_F(ServerTlsTest, HttpsWithoutClientCheck) {
  cfg.CertificateFile = certs.server_cert;
  cfg.KeyFile = certs.server_key;
  Running run(server);
  ASSERT_FALSE(run.listen_err()) << run.listen_err().message();
  // With the test authority as its only trust root, curl exits with 0 only if the server presents
  // a certificate that authority signed.
  CommandResult r = Curl({"--cacert", certs.ca_cert, Url(run.port())});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kHealthBody);
}

TEST_F(ServerTlsTest, ClientCertificateRequiredWhenCaConfigured) {
  cfg.CertificateFile = certs.server_cert;
  cfg.KeyFile = certs.server_key;
  cfg.CACertificateFile = certs.ca_cert;
  Running run(server);
  ASSERT_FALSE(run.listen_err()) << run.listen_err().message();

  CommandResult with = Curl({"--cacert", certs.ca_cert, "--cert", certs.client_cert, "--key",
                             certs.client_key, Url(run.port())});
  EXPECT_EQ(with.exit_status, 0) << with.err;
  EXPECT_EQ(with.out, kHealthBody);

  CommandResult without = Curl({"--cacert", certs.ca_cert, Url(run.port())});
  EXPECT_NE(without.exit_status, 0);
  EXPECT_EQ(without.out, "");

  // A certificate from another authority is refused as well.
  vardel::testing::CertFiles other = vardel::testing::EcCertificates(dir.File("other"), "other");
  CommandResult foreign = Curl({"--cacert", certs.ca_cert, "--cert", other.client_cert, "--key",
                                other.client_key, Url(run.port())});
  EXPECT_NE(foreign.exit_status, 0);
  EXPECT_EQ(foreign.out, "");
}

TEST_F(ServerTlsTest, UnusableCaFileOpensNoPort) {
  struct Case {
    const char* name;
    std::string ca_file;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", dir.File("nope.pem"), "no such file or directory"},
      {"no certificate inside", dir.WriteFile("garbage.pem", "not a certificate\n"),
       "Add CA Root certificate to certificate pool failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so nothing from the previous failed start carries over; only
    // cfg is shared, and its fields are written again on each pass.
    Server s;
    s.Config = &cfg;
    cfg.CertificateFile = certs.server_cert;
    cfg.KeyFile = certs.server_key;
    cfg.CACertificateFile = c.ca_file;
    s.ListenAddr = "127.0.0.1:0";
    // Called directly instead of through Running, because a failure is expected and there is
    // nothing to serve.
    Error err = s.Start();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(s.Port(), 0);
  }
}

TEST_F(ServerTlsTest, CertificateWithoutKeyServesPlainHttp) {
  cfg.CertificateFile = certs.server_cert;
  // This file is never created. The test above shows that a missing CA file stops a TLS start, so
  // a successful listen here proves the setting is ignored without a key.
  cfg.CACertificateFile = dir.File("ignored-without-tls.pem");
  Running run(server);
  ASSERT_FALSE(run.listen_err()) << run.listen_err().message();
  CommandResult r = Curl({Url(run.port(), "http")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kHealthBody);
}

TEST_F(ServerTlsTest, AddressInUse) {
  Running first(server);
  ASSERT_FALSE(first.listen_err());
  Server second;
  second.Config = &cfg;
  // Asks for the very port the first server was given and still holds.
  second.ListenAddr = "127.0.0.1:" + std::to_string(first.port());
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen tcp 127.0.0.1:"), std::string::npos) << err.message();
}

// ---- A server that goes on whatever its clients do ----

// Sends `data` and reads until the server closes or a full head arrives; returns what came.
std::string Exchange(int port, const std::string& data, bool close_early = false) {
  int fd = vardel::testing::ConnectLoopback(port);
  if (fd < 0) return "<connect failed>";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string got;
  if (!close_early) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return got;
}

class ServerRobustnessTest : public ::testing::Test {
 protected:
  ServerRobustnessTest() {
    server.Config = &cfg;
    server.NetInstall = install.client;
  }

  std::string Health(int port) {
    return Exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  config::Config cfg;
  InstallService install;
  Server server;
};

TEST_F(ServerRobustnessTest, BadClientsGetAnAnswerOrAClosedConnection) {
  Running run(server);
  ASSERT_FALSE(run.listen_err());
  const int port = run.port();
  struct Case {
    const char* name;
    std::string data;
    std::string want_prefix;  // empty: the connection is only closed
  };
  const Case cases[] = {
      {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"bad header line", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400"},
      // Refused on its head (no token): the size of the body it announces never matters.
      {"oversized body without the token",
       "POST /api/netinstall/update_status HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n",
       "HTTP/1.1 400"},
      {"bad percent escape", "GET /he%zzlth HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(port, c.data);
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". "HTTP/1.1 400 Bad Request" passes for the prefix "HTTP/1.1 400".
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
  // Clients that leave in the middle of a request.
  Exchange(port, "POST /api/netinstall/status HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"sn\"",
           true);
  Exchange(port, "GET /hea", true);
  // The two clients above left without reading anything, so this request is what shows that the
  // server survived them.
  EXPECT_EQ(Health(port).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerRobustnessTest, IdleConnectionsDoNotBlockOthers) {
  Running run(server);
  ASSERT_FALSE(run.listen_err());
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = vardel::testing::ConnectLoopback(run.port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  EXPECT_EQ(Health(run.port()).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerRobustnessTest, SlowHandlerDoesNotDelayHealth) {
  // A gate for the scripted answer: the responder blocks on the shared future until the test sets
  // the promise. A shared future can be waited on by more than one call.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  install.server.SetResponder("GET", "/api/v1/vardel/status",
                              [released](const vardel::testing::RecordedRequest&) {
                                released.wait();
                                return ScriptedAnswer::Json(200, R"({"status":"Installing"})");
                              });
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  Running run(server);
  ASSERT_FALSE(run.listen_err());

  std::string path = "/api/netinstall/status";
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& [k, v] : testing::SignedHeaders("POST", path, SystemNow())) {
    head += k + ": " + v + "\r\n";
  }
  std::string body = R"({"sn":"SN1"})";
  // The length is taken from the body itself; {"sn":"SN1"} gives 12.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Exchange blocks until an answer head arrives, which cannot happen before the gate opens, so it
  // needs its own thread.
  auto slow = std::async(std::launch::async, [&] { return Exchange(run.port(), head); });
  // Health must not be asked before the slow request has reached the install service, or the two
  // would not overlap.
  ASSERT_TRUE(install.server.WaitForRequests(1, std::chrono::seconds(10)));

  // The slow request is held at the install service while health answers.
  EXPECT_EQ(Health(run.port()).rfind("HTTP/1.1 200", 0), 0u);
  release.set_value();
  EXPECT_EQ(slow.get().rfind("HTTP/1.1 200", 0), 0u);
}

// Sends `head` alone (never the body it announces) and reads until the server closes the
// connection. `closed` is false when it stayed open for the whole 20 s receive limit.
struct HeadAnswer {
  std::string received;
  bool closed = false;
};
HeadAnswer SendHead(int port, const std::string& head) {
  HeadAnswer answer;
  int fd = vardel::testing::ConnectLoopback(port);
  if (fd < 0) return answer;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      answer.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    answer.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return answer;
}

// Whoever shows no valid credential is answered on the head: the body it offers is never
// read, "100 Continue" never invites it, the refusal texts stay those of the route table,
// and the connection closes. The head itself is bounded to what a real caller needs.
TEST_F(ServerRobustnessTest, UnauthenticatedRequestsAreAnsweredOnTheHead) {
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  cfg.NetInstallAPIToken = "install-token";
  Running run(server);
  ASSERT_FALSE(run.listen_err());
  // Ends the head of each case that appends it, announcing a body of 1 MiB (1048576 bytes) that is
  // never sent. A server that waited for it would keep the connection open and fail the closed
  // check.
  const std::string big = "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string want_prefix, want_body;
  };
  // In the last case the padding alone is 16384 bytes, so the request line and the other headers
  // push the head past 16 KiB.
  const Case cases[] = {
      {"no signature", "POST /api/power/on HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 400",
       R"({"Message":"Invalid request"})"},
      {"wrong signature",
       "POST /api/info HTTP/1.1\r\nHost: x\r\nDate: now\r\nAuthorization: ak:00\r\n" + big,
       "HTTP/1.1 403", R"({"Message":"Invalid authorization"})"},
      {"wrong install-service token",
       "POST /api/netinstall/update_status HTTP/1.1\r\nHost: x\r\nAuthorization: guess\r\n" + big,
       "HTTP/1.1 400", R"({"Message":"Invalid request"})"},
      {"console without a signature", "GET /vnc?address=10.0.0.1 HTTP/1.1\r\nHost: x\r\n" + big,
       "HTTP/1.1 400", "\"Message\": \"Invalid request, missing parameter\""},
      {"open route offering a body", "GET /health HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 413",
       "413 Request Entity Too Large"},
      {"head over 16 KiB",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16 * 1024, 'p') + "\r\n\r\n",
       "HTTP/1.1 431", "431 Request Header Fields Too Large"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadAnswer a = SendHead(run.port(), c.head);
    EXPECT_TRUE(a.closed) << "the connection stayed open";
    EXPECT_EQ(a.received.rfind(c.want_prefix, 0), 0u) << a.received;
    EXPECT_EQ(a.received.find("100 Continue"), std::string::npos) << a.received;
    EXPECT_NE(a.received.find(c.want_body), std::string::npos) << a.received;
  }
  // The capture covers only the refused requests above. The "Missing parameter" check proves their
  // log lines were really caught, so the two absence checks after it mean something.
  std::string log = ::testing::internal::GetCapturedStderr();
  // A refused outsider is no failure of the agent's: no error line (each one is an alert).
  EXPECT_NE(log.find("Missing parameter"), std::string::npos) << log;
  // This covers the first log line, and the next check covers those that follow a line break.
  EXPECT_EQ(log.rfind("E", 0), std::string::npos) << log;
  EXPECT_EQ(log.find("\nE"), std::string::npos) << log;

  // A head that a real caller sends still passes.
  std::string padded = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " +
                       std::string(8 * 1024, 'p') + "\r\n\r\n";
  // About 8 KiB of padding stays under the limit that the last case exceeded.
  EXPECT_EQ(Exchange(run.port(), padded).rfind("HTTP/1.1 200", 0), 0u);
}

// `api_max_connections` caps the connections served at once: one more is closed at once,
// while a connection already served still gets its answers.
TEST_F(ServerRobustnessTest, ConnectionsBeyondTheConfiguredCapAreClosed) {
  cfg.APIMaxConnections = 3;
  Running run(server);
  ASSERT_FALSE(run.listen_err());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto ask = [&](int fd) {
    if (::send(fd, health.data(), health.size(), MSG_NOSIGNAL) < 0) return std::string();
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)).substr(0, 12) : std::string();
  };
  int served = vardel::testing::ConnectLoopback(run.port());
  ASSERT_GE(served, 0);
  timeval tv{20, 0};
  ::setsockopt(served, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(ask(served), "HTTP/1.1 200");
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(vardel::testing::ConnectLoopback(run.port()));
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    int extra = vardel::testing::ConnectLoopback(run.port());
    ASSERT_GE(extra, 0);
    timeval quick{0, 200000};
    ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof(quick));
    (void)::send(extra, health.data(), health.size(), MSG_NOSIGNAL);
    char byte;
    ssize_t n = ::recv(extra, &byte, 1, 0);
    refused = n == 0 || (n < 0 && errno == ECONNRESET);
    ::close(extra);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(ask(served), "HTTP/1.1 200");
  for (int fd : silent) ::close(fd);
  ::close(served);
}

}  // namespace
}  // namespace vardel::api
