// The watchdog manager wired to the real install-service and control-plane clients, with
// both services played by scriptable servers.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/vardel_api_client.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "support/fake_http_server.h"

namespace vardel::netinstall {
namespace {

using namespace std::chrono_literals;
using vardel::testing::FakeHttpServer;
using vardel::testing::FakeHttpServerOptions;
using vardel::testing::ScriptedAnswer;

const JobKindInfo& kInstall = KindInfo(JobKind::Install);
const JobKindInfo& kDiscard = KindInfo(JobKind::Discard);

// Options for the control plane's server, which the client reaches over TLS, while the install
// service is played over plain HTTP.
FakeHttpServerOptions Tls() {
  FakeHttpServerOptions o;
  o.tls = true;
  return o;
}

struct ServiceCase {
  std::string name;
  std::string type;
  ScriptedAnswer answer;
  std::string reported_path;  // empty: nothing reported
  std::string reported_body;
  // Whether the manager still watches the server after one round.
  bool kept;
};

// Runs one round per row and follows a status from the poll to the report. A finished job is
// reported and dropped, progress is reported and kept, a server the service does not know is
// dropped without a report, and a failed poll reports nothing and keeps the watch for another try.
TEST(WatchDogWithServices, PollAnswersAndReports) {
  const std::string kInstallPath = "/api/v1/vardel/status";
  const std::string kDiscardPath = "/api/v1/vardel/discard/status";
  // Several failing rows carry the word Finished in an answer that must be refused, so acting on
  // it would show up as a report and a dropped watch.
  const std::vector<ServiceCase> cases = {
      {"install finished", "install",
       ScriptedAnswer::Json(200, R"({"code":0,"status":"Finished"})"),
       "/api/agent/netinstall/update_status",
       R"({"name":"node-1","sn":"SN 1\u00262","status":"Finished"})", false},
      {"discard progress", "discard",
       ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Erasing"}})"),
       "/api/agent/netdiscard/update_status",
       R"({"name":"node-1","sn":"SN 1\u00262","status":"Erasing"})", true},
      {"install unknown to the service", "install",
       ScriptedAnswer::Json(200, R"({"status":"NoInstall"})"), "", "", false},
      {"discard unknown to the service", "discard",
       ScriptedAnswer::Json(200, R"({"data":{"status":"not_found"}})"), "", "", false},
      {"code of the wrong type", "install",
       ScriptedAnswer::Json(200, R"({"code":"0","status":"Finished"})"), "", "", true},
      {"not JSON", "install", ScriptedAnswer::Text(200, "<html>Finished</html>"), "", "", true},
      {"404 with a body", "discard", ScriptedAnswer::Json(404, R"({"msg":"Finished"})"), "", "",
       true},
      {"service error", "install", ScriptedAnswer::Text(500, "down"), "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for every row, so the request counts below start from zero.
    FakeHttpServer install_service;
    FakeHttpServer control_plane(Tls());
    // Accepts any path, so a report sent to the wrong one is still recorded and fails the path
    // check.
    control_plane.SetFallback(ScriptedAnswer::Json(200, R"({"code":0})"));
    install_service.Enqueue("GET", c.type == "install" ? kInstallPath : kDiscardPath, c.answer);

    auto net_install = std::make_shared<NetInstallAPI>(install_service.url(), "tok",
                                                       std::make_shared<net::HttpClient>());
    net::HttpClientOptions cp_opts;
    cp_opts.verify_peer = false;  // the generated CA is not among the system's roots
    cp_opts.timeout = 10s;
    auto vardel_api = std::make_shared<client::VardelAPIClient>(
        "127.0.0.1:" + std::to_string(control_plane.port()), "ak", "sk",
        std::make_shared<net::HttpClient>(cp_opts));
    WatchDogOptions opts;
    // With no interval to wait out, the single RunOnce below finds the new watch due for a poll.
    opts.poll_interval = 0ms;
    // Every reading of this clock is a second later than the one before.
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    // The first reading gives 1700000000 and the next 1700000001. The closure shares ownership of
    // the counter, so copies of the clock keep counting together.
    opts.clock = [ticks] { return SysTime(std::chrono::seconds(1700000000 + (*ticks)++)); };
    auto mgr = NewWatchDogManager(net_install, vardel_api, opts);
    if (c.type == "install") {
      mgr->Watch(kInstall, "node-1", "SN 1&2");
    } else {
      mgr->Watch(kDiscard, "node-1", "SN 1&2");
    }
    // The checks follow directly, so the poll and any report must be complete when this returns.
    mgr->RunOnce();

    auto polls = install_service.Requests();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].QueryValue("serialNumber"), "SN 1&2");
    EXPECT_EQ(polls[0].Header("Authorization"), "Bearer tok");

    auto reports = control_plane.Requests();
    if (c.reported_path.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].method, "POST");
      EXPECT_EQ(reports[0].path, c.reported_path);
      EXPECT_EQ(reports[0].body, c.reported_body);
    }
    EXPECT_EQ(mgr->Describe().size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vardel::netinstall
