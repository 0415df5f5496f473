// Provisioning status routes: queries to the install service, pushes recorded in the
// watchdogs and forwarded to the control plane.

#include "api/net_status.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/server.h"
#include "api_fixture.h"
#include "netinstall/watchdog.h"

namespace vardel::api {
namespace {

using testing::ControlPlane;
using testing::InstallService;
using testing::Registry;
using testing::ScriptedAnswer;

std::string ErrorBody(const std::string& message) {
  return "{\n    \"Message\": \"" + message + "\"\n}";
}

// One of the three forwarding operations, with the control-plane route it reports to.
struct Forward {
  const char* name;
  const char* path;
  std::function<void(net::ServerResponse&, worker::PhysicalServersManager&,
                     client::VardelAPIClient&, const std::string& sn, const std::string& status)>
      call;
};

const Forward kForwards[] = {
    {"install", "/api/agent/netinstall/update_status",
     [](net::ServerResponse& r, worker::PhysicalServersManager& m, client::VardelAPIClient& c,
        const std::string& sn,
        const std::string& st) { processNetInstallStatusUpdate(r, m, c, sn, st); }},
    {"discard", "/api/agent/netdiscard/update_status",
     [](net::ServerResponse& r, worker::PhysicalServersManager& m, client::VardelAPIClient& c,
        const std::string& sn,
        const std::string& st) { processNetDiscardStatusUpdate(r, m, c, sn, st); }},
    {"image", "/api/agent/netcreateimage/update_status",
     [](net::ServerResponse& r, worker::PhysicalServersManager& m, client::VardelAPIClient& c,
        const std::string& sn,
        const std::string& st) { processNetCreateImageStatusUpdate(r, m, c, sn, "img-7", st); }},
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
  processNetInstallStatusUpdate(res, *registry.manager, cp, "SN1", "Finished");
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
  StatusRoutesTest() : registry(testing::Servers{{"node1", "SN1"}}) {
    watchdogs = std::make_shared<netinstall::WatchDogManager>(
        install.client, netinstall::NewVardelAPIReporter(cp.client));
    server.ServerManager = registry.manager;
    server.VardelAPI = cp.client;
    server.NetInstall = install.client;
    server.WatchDogMgr = watchdogs;
  }

  net::ServerResponse Call(void (Server::*handler)(const net::ServerRequest&, net::ServerResponse&),
                           std::string body) {
    net::ServerRequest req;
    req.method = "POST";
    req.body = std::move(body);
    net::ServerResponse res;
    (server.*handler)(req, res);
    return res;
  }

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

  net::ServerResponse res = Call(&Server::GetNetInstallStatus, R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Installing\"\n}");

  res = Call(&Server::GetNetDiscardStatus, R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Wiping\"\n}");

  res = Call(&Server::GetNetCreateImageStatus, R"({"sn":"SN1"})");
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
    void (Server::*handler)(const net::ServerRequest&, net::ServerResponse&);
    const char* prefix;
  };
  const Case cases[] = {
      {&Server::GetNetInstallStatus, "Get net install status got error: "},
      {&Server::GetNetDiscardStatus, "Get net discard status got error: "},
      {&Server::GetNetCreateImageStatus, "Get net create image status got error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    net::ServerResponse res = Call(c.handler, R"({"sn":"SN1"})");
    EXPECT_EQ(res.status, 400);
    auto [doc, err] = JsonParse(res.body);
    ASSERT_FALSE(err);
    std::string message = doc["Message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_NE(message.find("broken"), std::string::npos) << message;

    res = Call(c.handler, R"({"sn":1})");
    EXPECT_EQ(res.body, ErrorBody("Invalid request parameter"));
  }
}

TEST_F(StatusRoutesTest, PushesUpdateTheWatchdogEvenWhenForwardingFails) {
  watchdogs->WatchNetInstall("node9", "SN9");
  watchdogs->WatchNetDiscard("node1", "SN1");

  net::ServerResponse res =
      Call(&Server::UpdateNetInstallStatus, R"({"sn":"SN9","status":"Installing"})");
  EXPECT_EQ(res.body, ErrorBody("Cannot find server by serial number SN9"));
  EXPECT_EQ(WatchStatus("SN9"), "Installing");

  cp.server.SetDefault("POST", "/api/agent/netdiscard/update_status",
                       ScriptedAnswer::Text(500, "no"));
  res = Call(&Server::UpdateNetDiscardStatus, R"({"sn":"SN1","status":"Wiping"})");
  EXPECT_EQ(res.body, ErrorBody("Update status to vardel-api got error: no"));
  EXPECT_EQ(WatchStatus("SN1"), "Wiping");

  // A push of the other kind leaves the watch alone.
  res = Call(&Server::UpdateNetInstallStatus, R"({"sn":"SN1","status":"Installing"})");
  EXPECT_EQ(WatchStatus("SN1"), "Wiping");
}

TEST_F(StatusRoutesTest, ImagePushTouchesNoWatchdog) {
  watchdogs->WatchNetInstall("node1", "SN1");
  const std::string before = WatchStatus("SN1");
  cp.server.SetDefault("POST", "/api/agent/netcreateimage/update_status",
                       ScriptedAnswer::Json(200, "{}"));
  net::ServerResponse res = Call(&Server::UpdateNetCreateImageStatus,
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
      Call(&Server::UpdateNetInstallStatus, R"({"sn":"SN1","status":"Done"})");
  EXPECT_EQ(res.status, 200);
  res = Call(&Server::UpdateNetInstallStatus, "");
  EXPECT_EQ(res.body, ErrorBody("Invalid request parameter"));
}

}  // namespace
}  // namespace vardel::api
