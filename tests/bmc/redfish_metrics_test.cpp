// What the Redfish client counts into the agent's metrics: logins, failed logins, new logins
// after a 401, 503 answers, reads asked once more and the sessions held, for the managed
// server whose BMC it talks to, against a bare peer that answers as the case needs.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bmc/redfish_client.h"
#include "metrics/metrics.h"
#include "redfish_clock_util.h"
#include "support/raw_http_peer.h"

namespace vardel::bmc {
namespace {

using vardel::testing::RawHttpPeer;

std::string Http(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kSystem = Http(200, "", R"({"PowerState":"On"})");
const std::string kLogin =
    Http(201, "X-Auth-Token: tok-1\r\nLocation: /redfish/v1/SessionService/Sessions/1\r\n", "{}");
const std::string kRoot = Http(200, "", R"({"SessionService":{"@odata.id":"/x"}})");

// The sample lines of the default metrics, "name{labels}" -> value.
std::map<std::string, std::string> Samples() {
  std::map<std::string, std::string> out;
  std::istringstream in(metrics::Default().Render());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(RedfishMetrics, CountedForTheServerOfTheBmc) {
  struct Case {
    const char* name;
    RedfishAuth auth;
    std::vector<std::string> script;  // answers in turn ("" closes unanswered), then kSystem
    int reads;
    std::map<std::string, std::string> want;  // series (server and driver added) -> value
    int sessions_open;                        // before the client is closed
  };
  const std::string busy = Http(503, "Retry-After: 1\r\n", "{}");
  const std::vector<Case> cases = {
      {"basic, a polite BMC: no series", RedfishAuth::kBasic, {}, 2, {}, 0},
      {"session kept for every read",
       RedfishAuth::kSession,
       {kLogin},
       2,
       {{"vardel_bmc_logins_total", "1"}},
       1},
      {"session dropped by the BMC: one new login",
       RedfishAuth::kSession,
       {kLogin, kSystem, Http(401, "", "{}"), kLogin},
       2,
       {{"vardel_bmc_logins_total", "2"}, {"vardel_bmc_relogins_total", "1"}},
       1},
      {"login answered 503",
       RedfishAuth::kSession,
       {busy},
       1,
       {{"vardel_bmc_logins_total", "1"},
        {"vardel_bmc_login_failures_total", "1"},
        {"vardel_bmc_busy_answers_total", "1"}},
       0},
      {"login refused by an auto client: Basic, no failure",
       RedfishAuth::kAuto,
       {kRoot, Http(401, "", "{}")},
       1,
       {{"vardel_bmc_logins_total", "1"}},
       0},
      // The service root's look for a SessionService is no login.
      {"auto client, the service root answers 500: no login sent",
       RedfishAuth::kAuto,
       {Http(500, "", "{}")},
       1,
       {},
       0},
      {"read closed unanswered, asked again",
       RedfishAuth::kBasic,
       {""},
       1,
       {{"vardel_bmc_read_retries_total{reason=\"connection_lost\"}", "1"}},
       0},
      {"read answered 503, asked again",
       RedfishAuth::kBasic,
       {busy},
       1,
       {{"vardel_bmc_busy_answers_total", "1"},
        {"vardel_bmc_read_retries_total{reason=\"busy\"}", "1"}},
       0},
      {"read answered 503 three times: asked twice more, then failed",
       RedfishAuth::kBasic,
       {busy, busy, busy},
       1,
       {{"vardel_bmc_busy_answers_total", "3"},
        {"vardel_bmc_read_retries_total{reason=\"busy\"}", "2"}},
       0},
  };
  const std::vector<std::string> families = {
      "vardel_bmc_logins_total", "vardel_bmc_login_failures_total", "vardel_bmc_relogins_total",
      "vardel_bmc_busy_answers_total", "vardel_bmc_read_retries_total"};
  metrics::Default().SetSessionSource(OpenRedfishSessions);
  ManualWaitClock clock;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    RawHttpPeer peer([script = c.script, next](const std::string&) {
      const size_t i = next->fetch_add(1);
      return i < script.size() ? script[i] : kSystem;
    });
    const std::string server = "srv-" + std::to_string(++n);
    metrics::Default().SetServers({{server, "dell", peer.url()}});
    auto client = NewRedfishClient(peer.url(), "admin", "secret", 5);
    client->SetAuth(c.auth);
    client->SetClock(&clock);
    for (int i = 0; i < c.reads; ++i) {
      (void)redfish_test::SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    }

    const auto samples = Samples();
    // Every series of these families that carries this server, with its labels but those two.
    std::map<std::string, std::string> got;
    const std::string labels = "driver=\"redfish\",";
    const std::string tail = "server=\"" + server + "\"}";
    for (const auto& [series, value] : samples) {
      for (const std::string& family : families) {
        if (series.rfind(family + "{", 0) != 0 || !series.ends_with(tail)) continue;
        std::string rest = series.substr(family.size() + 1);
        rest = rest.substr(0, rest.size() - tail.size());
        ASSERT_TRUE(rest.starts_with(labels)) << series;
        rest = rest.substr(labels.size());
        if (!rest.empty() && rest.back() == ',') rest.pop_back();
        got[rest.empty() ? family : family + "{" + rest + "}"] = value;
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(samples.at("vardel_bmc_sessions_open"), std::to_string(c.sessions_open));
    (void)client->Close();
    EXPECT_EQ(Samples().at("vardel_bmc_sessions_open"), "0");
  }

  // A BMC of no listed server is counted nowhere, and the last case's server, gone from the
  // list, took its series with it.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  RawHttpPeer peer([next](const std::string&) {
    return next->fetch_add(1) == 0 ? Http(503, "", "{}") : kSystem;
  });
  metrics::Default().SetServers({{"listed", "dell", "https://192.0.2.1"}});
  auto client = NewRedfishClient(peer.url(), "admin", "secret", 5);
  client->SetClock(&clock);
  (void)redfish_test::SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
  EXPECT_EQ(next->load(), 2u);  // the 503 and the one more try
  for (const auto& [series, value] : Samples()) {
    for (const std::string& family : families) {
      // The listed server's own counters start at 0 and stay there.
      if (series.rfind(family, 0) != 0) continue;
      EXPECT_TRUE(series.ends_with("server=\"listed\"}") && value == "0") << series << " " << value;
    }
  }
  metrics::Default().SetServers({});
  metrics::Default().SetSessionSource(nullptr);
}

}  // namespace
}  // namespace vardel::bmc
