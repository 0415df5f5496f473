// The agent in server mode against the simulated fleet: it pulls the server list, collects
// the simulated BMCs' inventories and reports them; status pushes through its console
// commands, its remote API (curl) and `fleet-sim call` reach the simulated control plane.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

Json GetJson(const std::string& url) {
  net::HttpClientOptions options;
  options.verify_peer = false;  // the simulator's own loopback certificate
  options.timeout = std::chrono::seconds(10);
  net::HttpClient client(options);
  net::HttpRequest req;
  req.url = url;
  auto [res, err] = client.Do(req);
  if (err || res.status != 200) return Json();
  auto [doc, perr] = JsonParse(res.body);
  return perr ? Json() : doc;
}

Json PostJson(const std::string& url, const std::string& body) {
  net::HttpClientOptions options;
  options.verify_peer = false;
  options.timeout = std::chrono::seconds(10);
  net::HttpClient client(options);
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.has_body = true;
  req.headers.emplace_back("Content-Type", "application/json");
  auto [res, err] = client.Do(req);
  if (err) return Json();
  auto [doc, perr] = JsonParse(res.body);
  return perr ? Json(res.body) : doc;
}

class FleetSimAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vardel::testing::CommandOptions options;
    ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                        {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit"}, options),
              "");
    ASSERT_TRUE(sim.WaitForLine("READY", std::chrono::seconds(60)));
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("install-service") &&
                endpoints.count("sim"));
    Json cp = GetJson(endpoints["sim"] + "/shared?key=control-plane");
    Json install = GetJson(endpoints["sim"] + "/shared?key=install-service");
    ASSERT_TRUE(cp.is_object() && install.is_object());

    AgentConfig cfg;
    cfg.access_key = cp.value("access_key", "");
    cfg.secret_key = cp.value("secret_key", "");
    cfg.vardel_api_host = cp.value("host", "");
    cfg.netinstall_api_host = endpoints["install-service"];
    cfg.token = install.value("token", "");
    cfg.extra = "bmc_timeout: 10\n";
    token = cfg.token;
    ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();
  }

  // Entries of one kind the control plane received.
  Json Received(const std::string& kind) {
    Json doc = GetJson(endpoints["control-plane"] + "/sim/received?kind=" + kind);
    return doc.is_object() && doc.contains("received") ? doc["received"] : Json::array();
  }

  TempDir dir{"vardel-fleet"};
  BackgroundProcess sim;
  std::map<std::string, std::string> endpoints;
  std::string token;
  Agent agent;
};

TEST_F(FleetSimAgentTest, PullsInventoriesAndForwardsStatusPushes) {
  Json servers = GetJson(endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(servers.is_array());
  ASSERT_FALSE(servers.empty()) << "the simulator lists no BMCs";

  // The first pull runs at once and scans the inventories; -D shows them.
  Json state;
  const std::string announcement = "vardel-agent show server state\n";
  ASSERT_TRUE(PollUntil(
      [&] {
        CommandResult show = RunAgent({"-D", "-e", agent.socket()});
        if (show.out.rfind(announcement, 0) != 0) return false;
        auto [doc, err] = JsonParse(show.out.substr(announcement.size()));
        state = err ? Json() : doc;
        return !err && state["Servers"]["server_status"].size() == servers.size();
      },
      std::chrono::seconds(60)))
      << state.dump(2) << agent.log();
  for (const Json& server : servers) {
    const std::string name = server.value("physical_server_name", "");
    EXPECT_FALSE(state["Servers"]["server_status"][name].value("serialNumber", "").empty()) << name;
    EXPECT_EQ(state["Servers"]["server_configs"][name].value("bmc_password", "?"), "");
  }

  // -R pulls again and, the report time being cleared, reports every inventory.
  CommandResult reload = RunAgent({"-R", "-e", agent.socket()});
  EXPECT_EQ(reload.out, "vardel-agent reload server\n{\n    \"Status\": \"OK\"\n}\n");
  std::map<std::string, std::string> serial_of;  // server name -> serial number
  std::map<std::string, Json> firmware_of;
  for (const Json& entry : Received("server_infos")) {
    if (!entry["body"].is_object()) continue;
    for (const auto& [name, info] : entry["body"].items()) {
      if (info.is_object()) serial_of[name] = info.value("serialNumber", "");
      if (info.is_object() && info.contains("firmware")) firmware_of[name] = info["firmware"];
    }
  }
  // The reports carry the firmware: the BIOS first, as the simulated BMCs' inventories.
  ASSERT_EQ(firmware_of.size(), servers.size()) << Received("server_infos").dump(2);
  for (const auto& [name, firmware] : firmware_of) {
    ASSERT_TRUE(firmware.is_array() && !firmware.empty()) << name;
    EXPECT_EQ(firmware[0].value("name", ""), "BIOS") << firmware.dump();
    EXPECT_FALSE(firmware[0].value("version", "").empty()) << firmware.dump();
  }
  ASSERT_EQ(serial_of.size(), servers.size()) << Received("server_infos").dump(2);
  for (const auto& [name, serial] : serial_of) {
    EXPECT_EQ(state["Servers"]["server_status"][name].value("serialNumber", ""), serial);
  }

  // The simulated SEL grows past its ring of 256 and is cleared on request.
  Json grown = PostJson(endpoints["bmc-control"] + "/sim/bmcs/log",
                        R"({"index": 0, "write": 300, "severity": "Critical"})");
  EXPECT_EQ(grown.value("entries", -1), 256) << grown.dump();
  Json cleared = PostJson(endpoints["bmc-control"] + "/sim/bmcs/log",
                          R"({"index": 0, "clear": true, "write": 1})");
  EXPECT_EQ(cleared.value("entries", -1), 1) << cleared.dump();
  Json refused =
      PostJson(endpoints["bmc-control"] + "/sim/bmcs/log", R"({"index": 0, "write": -1})");
  EXPECT_NE(refused.dump().find("want"), std::string::npos) << refused.dump();

  const std::string name = serial_of.begin()->first;
  const std::string sn = serial_of.begin()->second;

  // A status pushed through the console command is forwarded under the server's name.
  CommandResult push = RunAgent({"-ni", "-sn", sn, "-si", "Installing", "-e", agent.socket()});
  EXPECT_EQ(push.out,
            "vardel-agent update net install status\n{\n    \"Status\": \"Success\",\n"
            "    \"Message\": \"Status is Installing\"\n}\n");
  Json forwarded = Received("netinstall");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["body"].value("name", ""), name);
  EXPECT_EQ(forwarded[0]["body"].value("sn", ""), sn);
  EXPECT_EQ(forwarded[0]["body"].value("status", ""), "Installing");

  // The install service pushes with its token over the remote API.
  CommandResult curl = Curl({"-X", "POST", "-H", "Authorization: " + token, "-d",
                             "{\"sn\":\"" + sn + "\",\"status\":\"Finished\"}",
                             "http://" + agent.listen() + "/api/netinstall/update_status"});
  EXPECT_EQ(curl.out,
            "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is Finished\"\n}");
  EXPECT_EQ(Received("netinstall").size(), 2u);

  // A signed query by hand, answered from the install service's job.
  PostJson(endpoints["install-service"] + "/sim/install/jobs",
           "{\"kind\":\"discard\",\"sn\":\"" + sn + "\",\"status\":\"Wiping\"}");
  vardel::testing::CommandOptions call_options;
  call_options.timeout = std::chrono::seconds(60);
  CommandResult call = vardel::testing::RunCommand(
      VARDEL_FLEET_SIM_BIN,
      {"call", "POST", "/api/netdiscard/status", "{\"sn\":\"" + sn + "\"}", "--config",
       agent.config(), "--addr", agent.listen()},
      call_options);
  EXPECT_EQ(call.exit_status, 0) << call.err;
  EXPECT_EQ(call.out, "{\n    \"sn\": \"" + sn + "\",\n    \"status\": \"Wiping\"\n}\n");

  // One server's inventory reported on request.
  size_t reports = Received("server_infos").size();
  CommandResult report = RunAgent({"-ri", "-rn", name, "-e", agent.socket()});
  EXPECT_EQ(report.out,
            "vardel-agent report server " + name + " info\n{\n    \"Status\": \"OK\"\n}\n");
  EXPECT_EQ(Received("server_infos").size(), reports + 1);
}

// A module name the simulator does not have is refused before anything starts, rather than
// left out while a script waits for its endpoint.
TEST(FleetSimModules, UnknownModuleIsRefused) {
  TempDir dir;
  vardel::testing::CommandOptions options;
  options.timeout = std::chrono::seconds(30);
  CommandResult run = vardel::testing::RunCommand(
      VARDEL_FLEET_SIM_BIN,
      {"--state-dir=" + dir.File("sim"), "--modules=bmc,control-plane", "--stdin-eof-exit"},
      options);
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_NE(run.err.find("unknown module control-plane"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace vardel::integration
