// BMC certificates checked against bmc_ca_file when it is set, as the Redfish drivers build
// their options; and transport failures that say what they most likely mean.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/http_loop.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::net {
namespace {

using vardel::testing::FakeHttpServer;
using vardel::testing::FakeHttpServerOptions;
using vardel::testing::ScriptedAnswer;

// The options of a Redfish driver: no verification unless a BMC CA is set.
HttpClientOptions BmcOptions() {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.verify_peer = false;
  ApplyBmcCA(&options);
  return options;
}

class BmcCATest : public ::testing::Test {
 protected:
  ~BmcCATest() override { SetBmcCAFile(""); }
  vardel::testing::TempDir dir{"vardel-bmc-ca"};
};

TEST_F(BmcCATest, UnknownCertificateIsRefusedOnlyWhenACAIsSet) {
  FakeHttpServerOptions tls;
  tls.tls = true;
  FakeHttpServer bmc(tls);
  bmc.SetFallback(ScriptedAnswer::Json(200, "{}"));
  const vardel::testing::CertFiles other = vardel::testing::EcCertificates(dir.File("other"), "x");
  struct Case {
    const char* name;
    std::string ca;
    bool accepted;
  };
  const Case cases[] = {
      {"no bmc_ca_file: today's behaviour", "", true},
      {"the BMC's own CA", bmc.certs().ca_cert, true},
      {"another CA", other.ca_cert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBmcCAFile(c.ca);
    HttpRequest req;
    req.url = bmc.url() + "/redfish/v1";
    // Both ways a driver sends: its own client and the BMC event loop.
    auto [direct, direct_err] = HttpClient(BmcOptions()).Do(req);
    auto [looped, looped_err] = BmcHttpLoop().Do(req, BmcOptions());
    for (const Error* err : {&direct_err, &looped_err}) {
      EXPECT_EQ(!*err, c.accepted) << err->message();
      if (!c.accepted) {
        EXPECT_NE(err->message().find("certificate"), std::string::npos);
      }
    }
    if (c.accepted) {
      EXPECT_EQ(direct.status, 200);
    }
  }
}

TEST_F(BmcCATest, TransportFailuresSayWhatTheyMean) {
  FakeHttpServer plain;
  plain.SetFallback(ScriptedAnswer::Json(200, "{}"));
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.verify_peer = false;
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/redfish/v1";
  auto [r1, https_to_http] = HttpClient(options).Do(req);
  EXPECT_NE(https_to_http.message().find(
                "(the port does not speak HTTPS: check the scheme and the port)"),
            std::string::npos)
      << https_to_http.message();

  // A peer that closes every connection without a word, as HTTPS-only BMCs do to http://.
  const int fd = vardel::testing::ListenLoopback(0, 4);
  ASSERT_GE(fd, 0);
  std::thread closer([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    // The request read first: closing over unread bytes would reset the connection.
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  });
  req.url = "http://127.0.0.1:" + std::to_string(vardel::testing::LocalPort(fd)) + "/redfish/v1";
  auto [r2, empty] = HttpClient(options).Do(req);
  closer.join();
  ::close(fd);
  EXPECT_NE(empty.message().find("(the server closed without answering: it may expect https://)"),
            std::string::npos)
      << empty.message();
}

}  // namespace
}  // namespace vardel::net
