// The agent in server mode acting on the simulated fleet through its remote API, driven by
// `fleet-sim call` as the control plane would: a power action, an inventory read, and a
// network install from the request to the watchdog's "Finished" report.
//
// The agent runs in the test's process with a watchdog pass of a fraction of a second
// (its own is a minute), so that the install's report does not wait two minutes.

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

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

// Distinct from every other text the simulator sends, so that finding it in the log means
// the agent logged it.
constexpr char kBmcPassword[] = "bmc-pw-7f3a91";

class RemoteActionsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                        {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit",
                         std::string("--bmc-password=") + kBmcPassword},
                        {}),
              "");
    ASSERT_TRUE(sim.WaitForLine("READY", 60s));
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("install-service") &&
                endpoints.count("sim") && endpoints.count("bmc-control"));
    Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
    Json install = Request("GET", endpoints["sim"] + "/shared?key=install-service");
    ASSERT_TRUE(cp.is_object() && install.is_object());

    AgentConfig cfg;
    cfg.access_key = cp.value("access_key", "");
    cfg.secret_key = cp.value("secret_key", "");
    cfg.vardel_api_host = cp.value("host", "");
    cfg.netinstall_api_host = endpoints["install-service"];
    cfg.token = install.value("token", "");
    cfg.extra = "bmc_timeout: 10\n";
    command::ServerModePeriods periods;
    periods.watchdog.pass_period = 200ms;
    periods.watchdog.poll_interval = 0ms;
    ASSERT_TRUE(
        agent.StartInProcess(dir, cfg, periods, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}}))
        << agent.log();
  }

  // The simulated BMC at `address`, as its control endpoint shows it.
  Json Bmc(const std::string& address) {
    for (const Json& b : Request("GET", endpoints["bmc-control"] + "/sim/bmcs")) {
      if (b.value("address", "") == address) return b;
    }
    return Json();
  }

  Json Received(const std::string& kind) {
    Json doc = Request("GET", endpoints["control-plane"] + "/sim/received?kind=" + kind);
    return doc.is_object() && doc.contains("received") ? doc["received"] : Json::array();
  }

  // The agent's state through its socket (-D).
  Json State() {
    CommandResult show = RunAgent({"-D", "-e", agent.socket()});
    const size_t brace = show.out.find('{');
    if (brace == std::string::npos) return Json();
    auto [doc, err] = JsonParse(show.out.substr(brace));
    return err ? Json() : doc;
  }

  TempDir dir{"vardel-actions"};
  BackgroundProcess sim;
  std::map<std::string, std::string> endpoints;
  Agent agent;
};

TEST_F(RemoteActionsE2ETest, PowerInfoAndInstallRoundTrip) {
  Json servers = Request("GET", endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(servers.is_array() && !servers.empty());
  const Json server = servers[0];
  const std::string name = server.value("physical_server_name", "");
  const std::string address = server.value("bmc_address", "");
  const std::string password = server.value("bmc_password", "");
  ASSERT_EQ(password, kBmcPassword);
  const std::string bmc = R"("bmc_address":")" + address + R"(","bmc_username":")" +
                          server.value("bmc_username", "") + R"(","bmc_password":")" + password +
                          "\"";

  // The inventory scan gives the agent the serial number it finds the server by.
  std::string sn;
  ASSERT_TRUE(PollUntil(
      [&] {
        // Absent until the agent has pulled its list and read the server.
        Json status = State()["Servers"]["server_status"][name];
        sn = status.is_object() ? status.value("serialNumber", "") : "";
        return !sn.empty();
      },
      60s))
      << agent.log();

  // A power action on the BMC the request names.
  CommandResult off = agent.Call("/api/power/off", "{" + bmc + "}");
  EXPECT_EQ(off.exit_status, 0) << off.err;
  EXPECT_EQ(off.out, "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}\n");
  EXPECT_EQ(Bmc(address).value("power_state", ""), "Off");

  // The inventory of a managed server comes from the cache: even a wrong password works.
  CommandResult info = agent.Call(
      "/api/info", R"({"bmc_address":")" + address + R"(","bmc_password":"x","basic_info":true})");
  EXPECT_EQ(info.exit_status, 0) << info.err;
  auto [basic, basic_err] = JsonParse(info.out);
  ASSERT_FALSE(basic_err) << info.out;
  EXPECT_EQ(basic.value("SerialNumber", ""), sn);
  EXPECT_EQ(basic.size(), 6u);

  // The install: job at the install service, then one network boot of the (off) server.
  CommandResult install =
      agent.Call("/api/netinstall/install",
                 "{" + bmc + R"(,"sn":")" + sn +
                     R"(","image":"ubuntu-22.04","password":"root-secret","restart_mode":"UEFI",)"
                     R"("ips":[{"mac":"aa:bb","ip":"10.1.0.5","netmask":"255.255.255.0"},)"
                     R"({"mac":"aa:cc","ip":"10.1.0.6","netmask":"24"}]})");
  EXPECT_EQ(install.exit_status, 0) << install.err << agent.log();
  EXPECT_EQ(install.out, "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}\n");

  Json jobs = Request("GET", endpoints["install-service"] + "/sim/install/jobs");
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1u) << jobs.dump();
  EXPECT_EQ(jobs[0].value("kind", ""), "install");
  EXPECT_EQ(jobs[0].value("sn", ""), sn);
  EXPECT_EQ(jobs[0]["request"].value("imageName", ""), "ubuntu-22.04");
  EXPECT_EQ(jobs[0]["request"]["ips"].size(), 1u);  // the interface with a prefix was dropped

  Json state = Bmc(address);
  EXPECT_EQ(state.value("power_state", ""), "On");
  EXPECT_EQ(state["boots"], Json::array({"Pxe (UEFI)"}));
  EXPECT_EQ(state.value("boot_override_enabled", ""), "Disabled");  // used up by that boot

  Json watches = State()["WatchDogs"];
  ASSERT_EQ(watches.size(), 1u) << watches.dump();
  EXPECT_EQ(watches[0].value("server_name", ""), name);
  EXPECT_EQ(watches[0].value("status", ""), "Pending");

  // The service finishes the job; the watchdog's poll reports it and ends the watch.
  Request("POST", endpoints["install-service"] + "/sim/install/jobs",
          R"({"kind":"install","sn":")" + sn + R"(","status":"Finished"})");
  Json reports;
  EXPECT_TRUE(PollUntil(
      [&] {
        reports = Received("netinstall");
        return !reports.empty();
      },
      30s))
      << agent.log();
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_EQ(reports[0]["body"], (Json{{"name", name}, {"sn", sn}, {"status", "Finished"}}));
  EXPECT_TRUE(PollUntil([&] { return State()["WatchDogs"].empty(); }, 10s));

  const std::string log = agent.log();
  EXPECT_NE(log.find("Invalid IP [1] Invalid network mask 24"), std::string::npos) << log;
  EXPECT_NE(log.find("Start physical server using UEFI success"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("root-secret"), std::string::npos);
}

}  // namespace
}  // namespace vardel::integration
