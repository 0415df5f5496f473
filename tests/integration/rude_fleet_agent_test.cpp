// The agent in server mode against a small fleet of rude BMCs (sessions, no Basic, dropped
// keep-alive connections, a busy controller, a connection cap, transitional power states):
// every inventory is read, no BMC sees more than one session or two connections, nothing is
// refused, and the sessions end when the agent is stopped.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

#include "agent_process.h"
#include "base/json.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

TEST(RudeFleetAgentTest, KeepsItsDutiesAndEndsItsSessions) {
  TempDir dir{"vardel-rude-fleet"};
  BackgroundProcess sim;
  vardel::testing::CommandOptions sim_options;
  // BMC 0: sessions, 1: no Basic, 2: drops a kept-alive connection after every answer,
  // 3: busy every other request, 4: refuses a third connection, 5: transitional states.
  ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                      {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--bmcs=6",
                       "--bmc-consoles=0", "--bmc-sessions=0", "--bmc-no-basic=1",
                       "--bmc-drop-keepalive=2", "--bmc-drop-every=1", "--bmc-busy=3",
                       "--bmc-busy-every=2", "--bmc-busy-html-every=0", "--bmc-conn-cap=4",
                       "--bmc-transition=5"},
                      sim_options),
            "");
  ASSERT_TRUE(sim.WaitForLine("READY", std::chrono::seconds(60)));
  auto endpoints = vardel::testing::SimEndpoints(sim.lines());
  ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control"));
  Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
  ASSERT_TRUE(cp.is_object());

  AgentConfig cfg;
  cfg.access_key = cp.value("access_key", "");
  cfg.secret_key = cp.value("secret_key", "");
  cfg.vardel_api_host = cp.value("host", "");
  cfg.netinstall_api_host = "http://127.0.0.1:9";
  cfg.extra = "bmc_timeout: 10\nredfish_auth: auto\n";
  Agent agent;
  ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();

  // Every inventory is read through the quirks.
  Json state;
  const std::string announcement = "vardel-agent show server state\n";
  ASSERT_TRUE(PollUntil(
      [&] {
        CommandResult show = RunAgent({"-D", "-e", agent.socket()});
        if (show.out.rfind(announcement, 0) != 0) return false;
        auto [doc, err] = JsonParse(show.out.substr(announcement.size()));
        if (err) return false;
        state = doc;
        const Json& status = state["Servers"]["server_status"];
        if (!status.is_object() || status.size() != 6) return false;
        for (const auto& [name, info] : status.items()) {
          if (info.value("serialNumber", "").empty()) return false;
        }
        return true;
      },
      std::chrono::seconds(90)))
      << state.dump(2) << agent.log();

  Json counters = Request("GET", endpoints["bmc-control"] + "/sim/counters?each=1");
  ASSERT_TRUE(counters.is_object()) << counters;
  const Json& each = counters["bmcs"];
  ASSERT_EQ(each.size(), 6u);
  for (size_t i = 0; i < each.size(); ++i) {
    SCOPED_TRACE("BMC " + std::to_string(i));
    EXPECT_EQ(each[i].value("connections_refused", -1), 0);
    EXPECT_LE(each[i].value("connections_max_open", 99), 2);
    EXPECT_LE(each[i].value("sessions_max_open", 99), 1);
  }
  // The BMCs that offer sessions were read with one; the others with Basic.
  EXPECT_EQ(each[0].value("sessions_made", 0), 1);
  EXPECT_EQ(each[1].value("sessions_made", 0), 1);
  EXPECT_EQ(each[0].value("basic_requests", -1), 0);
  EXPECT_EQ(each[2].value("sessions_made", -1), 0);
  EXPECT_GT(each[2].value("connections_dropped", 0), 0);
  EXPECT_GT(each[3].value("answered_503", 0), 0);
  // No token in the log or the state.
  EXPECT_EQ(agent.log().find("X-Auth-Token: "), std::string::npos);

  // Stopped, the agent ends its sessions.
  EXPECT_EQ(agent.Stop(SIGTERM), -SIGTERM);
  Json after = Request("GET", endpoints["bmc-control"] + "/sim/counters?each=1");
  ASSERT_TRUE(after.is_object());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after["bmcs"][i].value("sessions_open", -1), 0) << i;
    EXPECT_EQ(after["bmcs"][i].value("sessions_deleted", -1), 1) << i;
  }
  EXPECT_NE(agent.log().find("ended 2 Redfish sessions"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace vardel::integration
