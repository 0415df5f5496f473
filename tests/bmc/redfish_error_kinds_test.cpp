// Each way a Redfish reading fails, made for real on loopback, carries its kind from where
// it was made (libcurl, the event loop, the client, DecodeResponse) to the metrics' cause.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmc/redfish_client.h"
#include "metrics/metrics.h"
#include "support/fake_http_server.h"
#include "support/held_http_peer.h"
#include "support/loopback.h"
#include "support/raw_http_peer.h"

namespace vardel::bmc {
namespace {

using vardel::testing::FakeHttpServer;
using vardel::testing::HeldHttpPeer;
using vardel::testing::RawHttpPeer;

// Runs one client per table row against a real loopback peer, or an address that cannot work, and
// checks the error that comes out. Http composes the raw answers, with a Content-Length taken from
// the body and a closing connection. Read fetches one resource and returns a single error, whether
// it arose in transport or in decoding. The loop then compares that error's kind, the cause name
// the metrics derive from it and, where a row gives one, a piece of its message.
std::string Http(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The reading's error: the transport's, else DecodeResponse's.
Error Read(RedfishClient& client) {
  auto [res, err] = client.Get("/Systems/1");
  if (err) return err;
  return DecodeResponse(res).err;
}

TEST(RedfishErrorKinds, EachFailureReachesTheMetricsAsItsCause) {
  struct Case {
    const char* name;
    // The answer of a bare peer to each request; empty: `address` is used instead.
    std::function<std::string(const std::string&)> answer;
    std::string address;  // "held": a peer that never answers
    ErrorKind kind;
    const char* cause;
    // The busy BMC's row needs two reads: the second comes well within the 100 seconds the first
    // answer asked for, and must still end as kHttpStatus.
    int reads = 1;  // the error of the last one counts
    RedfishAuth auth = RedfishAuth::kBasic;
    const char* text = "";  // in the error's message
  };
  // One byte over the limit. The row's lambda captures this string by reference, so it has to
  // outlive the table.
  const std::string huge(kRedfishMaxBodyBytes + 1, ' ');
  const std::vector<Case> cases = {
      {"time-out", nullptr, "held", ErrorKind::kTimeout, "timeout"},
      {"connection refused", nullptr,
       "http://127.0.0.1:" + std::to_string(vardel::testing::PickFreePort()), ErrorKind::kRefused,
       "refused"},
      {"closed unanswered", [](const std::string&) { return std::string(); }, "",
       ErrorKind::kRefused, "refused"},
      {"TLS to a port that speaks plain HTTP", nullptr, "https", ErrorKind::kTls, "tls"},
      {"401", [](const std::string&) { return Http(401, "", R"({"error":{"message":"no"}})"); }, "",
       ErrorKind::kAuth, "auth", 1, RedfishAuth::kBasic, "the BMC refused user admin: no"},
      {"a login refused",
       [](const std::string&) {
         // The text expected for a refused login starts with ": ", so the refusal must follow a
         // colon, which the plain 401 row does not ask for.
         return Http(403, "", R"({"error":{"message":"Invalid username or password"}})");
       },
       "", ErrorKind::kAuth, "auth", 1, RedfishAuth::kSession,
       ": the BMC refused user admin: Invalid username or password"},
      {"403", [](const std::string&) { return Http(403, "", "{}"); }, "", ErrorKind::kAuth, "auth"},
      {"500", [](const std::string&) { return Http(500, "", "{}"); }, "", ErrorKind::kHttpStatus,
       "http_status"},
      {"a busy BMC's rest",
       [](const std::string&) { return Http(503, "Retry-After: 100\r\n", "{}"); }, "",
       ErrorKind::kHttpStatus, "http_status", 2},
      {"not JSON", [](const std::string&) { return Http(200, "", "<html>"); }, "",
       ErrorKind::kDecode, "decode"},
      {"an answer too large", [&huge](const std::string&) { return Http(200, "", huge); }, "",
       ErrorKind::kDecode, "decode"},
      {"an address of another scheme", nullptr, "ftp://127.0.0.1:21", ErrorKind::kUnsupported,
       "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peers are declared outside the branches so that the one a row starts lives until its
    // reads are done.
    std::unique_ptr<RawHttpPeer> peer;
    std::unique_ptr<HeldHttpPeer> held;
    std::unique_ptr<FakeHttpServer> plain;
    std::string address = c.address;
    if (c.answer) {
      peer = std::make_unique<RawHttpPeer>(c.answer);
      address = peer->url();
    } else if (c.address == "https") {
      // The server speaks plain HTTP but is addressed as https, which makes the TLS handshake
      // itself fail.
      plain = std::make_unique<FakeHttpServer>();
      address = "https://127.0.0.1:" + std::to_string(plain->port());
    } else if (c.address == "held") {
      held = std::make_unique<HeldHttpPeer>([](const std::string&) { return "{}"; });
      address = held->url();
    }
    auto client = NewRedfishClient(address, "admin", "secret", 1);
    client->SetAuth(c.auth);
    Error err;
    // The reads share one client, so what it learned from the first answer still holds for the
    // second.
    for (int i = 0; i < c.reads; ++i) err = Read(*client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(metrics::CauseName(metrics::CauseOf(err)), c.cause) << err.message();
    // An empty text is found at position 0, so rows without one pass this check.
    EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    if (held) held->Release();
  }
}

}  // namespace
}  // namespace vardel::bmc
