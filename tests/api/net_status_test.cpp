// Provisioning status routes: queries to the install service, pushes recorded in the
// watchdogs and forwarded to the control plane.

#include "api/net_status.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/server.h"
#include "api/state_server.h"
#include "api_fixture.h"
#include "netinstall/watchdog.h"

namespace vardel::api {
namespace {

using testing::ControlPlane;
using testing::InstallService;
using testing::Registry;
using testing::ScriptedAnswer;
using testing::SignedHeaders;

const netinstall::JobKindInfo& kInstall = netinstall::KindInfo(netinstall::JobKind::Install);
const netinstall::JobKindInfo& kDiscard = netinstall::KindInfo(netinstall::JobKind::Discard);
const netinstall::JobKindInfo& kImage = netinstall::KindInfo(netinstall::JobKind::CreateImage);

// Builds the exact bytes of an error answer, with its four-space indent. The message goes in
// unescaped, so it must not hold quotes or other characters that JSON would escape.
std::string ErrorBody(const std::string& message) {
  return "{\n    \"Message\": \"" + message + "\"\n}";
}

// Each job kind with the control-plane route it reports to. Every kind is handed an image
// ID; only the kind that carries one may send it.
struct Forward {
  const char* name;
  const char* path;
  netinstall::JobKind kind;

  void call(net::ServerResponse& res, worker::PhysicalServersManager& manager,
            client::VardelAPIClient& cp, const std::string& sn, const std::string& status) const {
    ProcessStatusUpdate(netinstall::KindInfo(kind), res, manager, cp, sn, "img-7", status);
  }
};

const Forward kForwards[] = {
    {"install", "/api/agent/netinstall/update_status", netinstall::JobKind::Install},
    {"discard", "/api/agent/netdiscard/update_status", netinstall::JobKind::Discard},
    {"image", "/api/agent/netcreateimage/update_status", netinstall::JobKind::CreateImage},
};

TEST(ForwardStatusTest, ControlPlaneOutcomes) {
  Registry registry(testing::Servers{{"node1", "SN1"}});
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string status;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"200 is success", ScriptedAnswer::Json(200, "{}"), "Finished", 200,
       "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is Finished\"\n}"},
      {"empty status is forwarded", ScriptedAnswer::Json(200, "{}"), "", 200,
       "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is \"\n}"},
      {"500 gives its body", ScriptedAnswer::Text(500, "db down"), "Finished", 400,
       ErrorBody("Update status to vardel-api got error: db down")},
      {"201 is a failure too", ScriptedAnswer::Text(201, "created"), "Finished", 400,
       ErrorBody("Update status to vardel-api got error: created")},
  };
  for (const auto& f : kForwards) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      ControlPlane cp;
      cp.server.Enqueue("POST", f.path, c.answer);
      net::ServerResponse res;
      f.call(res, *registry.manager, *cp.client, "SN1", c.status);
      EXPECT_EQ(res.status, c.want_status);
      EXPECT_EQ(res.body, c.want_body);

      auto sent = cp.server.Requests("POST", f.path);
      ASSERT_EQ(sent.size(), 1u);
      auto [doc, err] = JsonParse(sent[0].body);
      ASSERT_FALSE(err) << sent[0].body;
      EXPECT_EQ(doc.value("name", ""), "node1");
      EXPECT_EQ(doc.value("sn", ""), "SN1");
      EXPECT_EQ(doc.value("status", "?"), c.status);
      if (std::string(f.name) == "image") {
        EXPECT_EQ(doc.value("image_id", ""), "img-7");
      } else {
        EXPECT_FALSE(doc.contains("image_id")) << sent[0].body;
      }
    }
  }
}

TEST(ForwardStatusTest, UnknownSerialNumberIsNotForwarded) {
  Registry registry(testing::Servers{{"node1", "SN1"}});
  ControlPlane cp;
  for (const auto& f : kForwards) {
    SCOPED_TRACE(f.name);
    net::ServerResponse res;
    f.call(res, *registry.manager, *cp.client, "SN-unknown", "Finished");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, ErrorBody("Cannot find server by serial number SN-unknown"));
  }
  EXPECT_EQ(cp.server.RequestCount(), 0u);
}

TEST(ForwardStatusTest, UnreachableControlPlane) {
  Registry registry(testing::Servers{{"node1", "SN1"}});
  net::HttpClientOptions options;
  options.verify_peer = false;
  options.timeout = std::chrono::seconds(5);
  int closed_port = 0;
  {
    ControlPlane gone;
    closed_port = gone.server.port();
  }
  client::VardelAPIClient cp("127.0.0.1:" + std::to_string(closed_port), "ak", "sk",
                             std::make_shared<net::HttpClient>(options));
  net::ServerResponse res;
  ProcessStatusUpdate(kInstall, res, *registry.manager, cp, "SN1", "", "Finished");
  EXPECT_EQ(res.status, 400);
  auto [doc, err] = JsonParse(res.body);
  ASSERT_FALSE(err);
  EXPECT_EQ(doc["Message"].get<std::string>().rfind(
                "Update status to vardel-api got error: Post \"https://127.0.0.1:", 0),
            0u)
      << res.body;
}

class StatusRoutesTest : public ::testing::Test {
 protected:
  // The watchdog manager needs the clients of both fakes. It is made in the constructor body, when
  // all members exist, and the server under test is then given the same objects that the tests
  // inspect.
  StatusRoutesTest() : registry(testing::Servers{{"node1", "SN1"}}) {
    watchdogs = std::make_shared<netinstall::WatchDogManager>(
        install.client, netinstall::NewVardelAPIReporter(cp.client));
    server.ServerManager = registry.manager;
    server.VardelAPI = cp.client;
    server.NetInstall = install.client;
    server.WatchDogMgr = watchdogs;
  }

  using KindHandler = void (Server::*)(const netinstall::JobKindInfo&, const net::ServerRequest&,
                                       net::ServerResponse&);
  net::ServerResponse Call(KindHandler handler, const netinstall::JobKindInfo& kind,
                           std::string body) {
    net::ServerRequest req;
    req.method = "POST";
    req.body = std::move(body);
    net::ServerResponse res;
    (server.*handler)(kind, req, res);
    return res;
  }

  // Returns the status of the first watch with this serial number. The marker for a missing watch
  // makes a comparison fail with a readable value instead of an exception.
  std::string WatchStatus(const std::string& sn) {
    for (const auto& d : watchdogs->Describe()) {
      if (d.at("sn") == sn) return d.at("status");
    }
    return "<no watch>";
  }

  Registry registry;
  ControlPlane cp;
  InstallService install;
  std::shared_ptr<netinstall::WatchDogManager> watchdogs;
  // Declared last and so destroyed first, while the fakes it points to still exist.
  Server server;
};

TEST_F(StatusRoutesTest, QueriesAnswerTheInstallServiceStatus) {
  install.server.SetDefault("GET", "/api/v1/vardel/status",
                            ScriptedAnswer::Json(200, R"({"code":0,"status":"Installing"})"));
  install.server.SetDefault("GET", "/api/v1/vardel/discard/status",
                            ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Wiping"}})"));
  install.server.SetDefault(
      "GET", "/api/v1/imagebuilds/status",
      ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Building","imageId":"img-3"}})"));

  net::ServerResponse res = Call(&Server::GetJobStatus, kInstall, R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Installing\"\n}");

  res = Call(&Server::GetJobStatus, kDiscard, R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Wiping\"\n}");

  res = Call(&Server::GetJobStatus, kImage, R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      "{\n    \"sn\": \"SN1\",\n    \"imageID\": \"img-3\",\n    \"status\": \"Building\"\n}");

  auto asked = install.server.Requests("GET", "/api/v1/vardel/status");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].QueryValue("serialNumber"), "SN1");
}

TEST_F(StatusRoutesTest, QueryFailures) {
  install.server.SetFallback(ScriptedAnswer::Text(500, "broken"));
  struct Case {
    const netinstall::JobKindInfo& kind;
    const char* prefix;
  };
  const Case cases[] = {
      {kInstall, "Get net install status got error: "},
      {kDiscard, "Get net discard status got error: "},
      {kImage, "Get net create image status got error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    net::ServerResponse res = Call(&Server::GetJobStatus, c.kind, R"({"sn":"SN1"})");
    EXPECT_EQ(res.status, 400);
    auto [doc, err] = JsonParse(res.body);
    ASSERT_FALSE(err);
    std::string message = doc["Message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_NE(message.find("broken"), std::string::npos) << message;

    res = Call(&Server::GetJobStatus, c.kind, R"({"sn":1})");
    EXPECT_EQ(res.body, ErrorBody("Invalid request parameter"));
  }
}

TEST_F(StatusRoutesTest, PushesUpdateTheWatchdogEvenWhenForwardingFails) {
  watchdogs->Watch(kInstall, "node9", "SN9");
  watchdogs->Watch(kDiscard, "node1", "SN1");

  net::ServerResponse res =
      Call(&Server::UpdateJobStatus, kInstall, R"({"sn":"SN9","status":"Installing"})");
  EXPECT_EQ(res.body, ErrorBody("Cannot find server by serial number SN9"));
  EXPECT_EQ(WatchStatus("SN9"), "Installing");

  cp.server.SetDefault("POST", "/api/agent/netdiscard/update_status",
                       ScriptedAnswer::Text(500, "no"));
  res = Call(&Server::UpdateJobStatus, kDiscard, R"({"sn":"SN1","status":"Wiping"})");
  EXPECT_EQ(res.body, ErrorBody("Update status to vardel-api got error: no"));
  EXPECT_EQ(WatchStatus("SN1"), "Wiping");

  // A push of the other kind leaves the watch alone.
  res = Call(&Server::UpdateJobStatus, kInstall, R"({"sn":"SN1","status":"Installing"})");
  EXPECT_EQ(WatchStatus("SN1"), "Wiping");
}

TEST_F(StatusRoutesTest, ImagePushTouchesNoWatchdog) {
  watchdogs->Watch(kInstall, "node1", "SN1");
  const std::string before = WatchStatus("SN1");
  cp.server.SetDefault("POST", "/api/agent/netcreateimage/update_status",
                       ScriptedAnswer::Json(200, "{}"));
  net::ServerResponse res = Call(&Server::UpdateJobStatus, kImage,
                                 R"({"sn":"SN1","imageId":"img-1","status":"Finished"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(WatchStatus("SN1"), before);
  auto sent = cp.server.Requests("POST", "/api/agent/netcreateimage/update_status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("img-1"), std::string::npos) << sent[0].body;
}

TEST_F(StatusRoutesTest, WithoutWatchdogManagerPushesStillForward) {
  server.WatchDogMgr = nullptr;
  cp.server.SetDefault("POST", "/api/agent/netinstall/update_status",
                       ScriptedAnswer::Json(200, "{}"));
  net::ServerResponse res =
      Call(&Server::UpdateJobStatus, kInstall, R"({"sn":"SN1","status":"Done"})");
  EXPECT_EQ(res.status, 200);
  res = Call(&Server::UpdateJobStatus, kInstall, "");
  EXPECT_EQ(res.body, ErrorBody("Invalid request parameter"));
}

// A job kind added in one place, its row: the remote API and the state server serve its
// status routes, the watchdogs poll and report it, each at the path the row names and
// with the row's own poll interval. No layer has a line of its own for it.
const netinstall::JobKindInfo kWipeKinds[] = {{
    .kind = netinstall::JobKind::Discard,  // handed through as a row, never looked up
    .name = "wipe",
    .status_route = "/netwipe/status",
    .update_route = "/netwipe/update_status",
    .prepare_line = "Prepare net wipe ...",
    .prepare_failure = "Prepare net wipe got error: %v",
    .prepared_line = "Prepare net wipe success",
    .query_failure = "Get net wipe status got error: %v",
    .service_prepare_path = "/api/v1/wipe/",
    .service_status_path = "/api/v1/wipe/status",
    .prepare_success_line = "NetInstallAPI prepare net wipe success: %d, %s",
    .prepare_error = "prepare net wipe got error: %s",
    .status_line = "Get server %s net wipe status [%s]",
    .status_error = "get net wipe status got error: %s",
    .service_not_found = "no_wipe",
    .status_in_data = true,
    .carries_image = false,
    .report_path = "/api/agent/netwipe/update_status",
    .watched = true,
    .poll_interval = std::chrono::seconds(5),
    .report_transport_line = "Update wipe status [%s] to vardel-api got error: %v\n",
    .report_success_line = "Update wipe status [%s] to vardel-api success: %d, %s",
    .report_failure_line = "Update wipe status [%s] to vardel-api got error: %d %s",
}};
const netinstall::JobKindInfo& kWipe = kWipeKinds[0];

class NewKindTest : public ::testing::Test {
 protected:
  NewKindTest() : registry(testing::Servers{{"node1", "SN1"}}) {
    netinstall::WatchDogOptions options;
    options.clock = [this] { return now; };
    watchdogs = std::make_shared<netinstall::WatchDogManager>(
        install.client, netinstall::NewVardelAPIReporter(cp.client), options);
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    api.Config = &cfg;
    api.Clock = [this] { return now; };
    api.NetInstall = install.client;
    state.NetInstallAPI = install.client;
    Serve(api, api_router);
    Serve(state, state_router);
  }

  // The peers both servers share, only the wipe kind, and the routes.
  template <class AnyServer>
  void Serve(AnyServer& server, net::Router& router) {
    server.ServerManager = registry.manager;
    server.VardelAPI = cp.client;
    server.WatchDogMgr = watchdogs;
    server.Kinds = kWipeKinds;
    server.BuildRoutes(router);
  }

  net::ServerResponse Send(const net::Router& router, const std::string& path, std::string body,
                           bool sign) {
    net::ServerRequest req;
    req.method = "POST";
    req.target = req.path = path;
    if (sign) {
      for (const auto& [k, v] : SignedHeaders("POST", path, now)) {
        req.headers[net::CanonicalHeaderKey(k)].push_back(v);
      }
    }
    req.body = std::move(body);
    net::ServerResponse res;
    router.Dispatch(req, res);
    return res;
  }

  std::string WatchStatus(const std::string& sn) {
    for (const auto& d : watchdogs->Describe()) {
      if (d.at("sn") == sn) return d.at("type") + " " + d.at("status");
    }
    return "<no watch>";
  }

  // 09:10 UTC, far from the half hour the signature rounds to.
  SysTime now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(9) +
                std::chrono::minutes(10);
  Registry registry;
  ControlPlane cp;
  InstallService install;
  config::Config cfg;
  std::shared_ptr<netinstall::WatchDogManager> watchdogs;
  Server api;
  net::Router api_router;
  StateServer state;
  net::Router state_router;
};

TEST_F(NewKindTest, ServedWatchedAndReported) {
  install.server.SetDefault("GET", "/api/v1/wipe/status",
                            ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Wiping"}})"));
  cp.server.SetDefault("POST", "/api/agent/netwipe/update_status", ScriptedAnswer::Json(200, "{}"));

  // Served by the remote API: the query asks the install service at the row's path.
  net::ServerResponse res = Send(api_router, "/api/netwipe/status", R"({"sn":"SN1"})", true);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Wiping\"\n}");
  ASSERT_EQ(install.server.Requests("GET", "/api/v1/wipe/status").size(), 1u);
  // Only the kinds handed to the server are served.
  EXPECT_EQ(Send(api_router, "/api/netinstall/status", R"({"sn":"SN1"})", true).status, 404);

  // Watched at the row's own poll interval, and its change of status reported.
  watchdogs->Watch(kWipe, "node1", "SN1");
  EXPECT_EQ(WatchStatus("SN1"), "wipe Pending");
  now += std::chrono::seconds(4);
  watchdogs->RunOnce();
  EXPECT_EQ(install.server.Requests("GET", "/api/v1/wipe/status").size(), 1u) << "polled early";
  now += std::chrono::seconds(2);
  watchdogs->RunOnce();
  EXPECT_EQ(install.server.Requests("GET", "/api/v1/wipe/status").size(), 2u);
  EXPECT_EQ(WatchStatus("SN1"), "wipe Wiping");
  auto reports = cp.server.Requests("POST", "/api/agent/netwipe/update_status");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"name":"node1","sn":"SN1","status":"Wiping"})");

  // A push through the remote API: recorded in the watch and forwarded.
  res = Send(api_router, "/api/netwipe/update_status", R"({"sn":"SN1","status":"Erased"})", true);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(WatchStatus("SN1"), "wipe Erased");

  // A push through the state server, the status asked from the install service.
  res = Send(state_router, "/api/netwipe/update_status", R"({"sn":"SN1"})", false);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(install.server.Requests("GET", "/api/v1/wipe/status").size(), 3u);
  EXPECT_EQ(WatchStatus("SN1"), "wipe Wiping");
  EXPECT_EQ(Send(state_router, "/api/netinstall/update_status", R"({"sn":"SN1"})", false).status,
            404);

  reports = cp.server.Requests("POST", "/api/agent/netwipe/update_status");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].body, R"({"name":"node1","sn":"SN1","status":"Erased"})");
  EXPECT_EQ(reports[2].body, R"({"name":"node1","sn":"SN1","status":"Wiping"})");
}

}  // namespace
}  // namespace vardel::api
