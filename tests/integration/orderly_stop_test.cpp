// The agent's process stopped by SIGTERM while an order runs on a slow BMC and another,
// for the same BMC under another spelling, waits: the waiting one is answered 503 "agent
// stopping, not sent" and never reaches the BMC, the running one ends and is answered, then
// the process ends as the signal would have.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "agent_process.h"
#include "base/json.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

TEST(OrderlyStopTest, WaitingOrdersAreAnsweredAndTheRunningOneFinishes) {
  TempDir dir{"vardel-orderly-stop"};
  BackgroundProcess sim;
  // Every BMC request takes 700 ms: a power-off (a few requests) outlasts the signal.
  ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                      {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--bmcs=1",
                       "--bmc-consoles=0", "--bmc-latency=700ms"},
                      {}),
            "");
  ASSERT_TRUE(sim.WaitForLine("READY", 60s));
  auto endpoints = vardel::testing::SimEndpoints(sim.lines());
  ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control"));
  Json servers = Request("GET", endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(servers.is_array() && !servers.empty());
  const std::string address = servers[0].value("bmc_address", "");
  const std::string port = address.substr(address.rfind(':') + 1);
  auto body = [&](const std::string& spelling) {
    return R"({"bmc_address":")" + spelling + R"(","bmc_username":")" +
           servers[0].value("bmc_username", "") + R"(","bmc_password":")" +
           servers[0].value("bmc_password", "") + "\"}";
  };
  auto requests = [&] {
    Json c = Request("GET", endpoints["bmc-control"] + "/sim/counters?each=1");
    return c.is_object() ? c["bmcs"][0].value("requests", 0) : 0;
  };

  // No control plane: the BMC sees the orders' requests only.
  AgentConfig cfg;
  cfg.vardel_api_host = "http://127.0.0.1:9";
  cfg.netinstall_api_host = "http://127.0.0.1:9";
  cfg.extra = "bmc_timeout: 10\n";
  Agent agent;
  ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();

  auto running =
      std::async(std::launch::async, [&] { return agent.Call("/api/power/off", body(address)); });
  ASSERT_TRUE(PollUntil([&] { return requests() >= 1; }, 30s)) << agent.log();
  auto waiting = std::async(std::launch::async, [&] {
    return agent.Call("/api/power/off", body("https://127.1:" + port));
  });
  // Stop signal while the first order is with the BMC.
  auto stopped = std::async(std::launch::async, [&] { return agent.Stop(SIGTERM); });

  CommandResult w = waiting.get();
  EXPECT_EQ(w.out, "{\n    \"Message\": \"agent stopping, not sent\"\n}\n") << w.err << agent.log();
  EXPECT_NE(w.err.find("HTTP 503"), std::string::npos) << w.err;
  CommandResult r = running.get();
  EXPECT_EQ(r.exit_status, 0) << r.err << agent.log();
  EXPECT_EQ(r.out, "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}\n") << r.err;
  EXPECT_EQ(stopped.get(), -SIGTERM);
  EXPECT_NE(agent.log().find("answering the orders"), std::string::npos) << agent.log();
  Json bmcs = Request("GET", endpoints["bmc-control"] + "/sim/bmcs");
  ASSERT_TRUE(bmcs.is_array() && !bmcs.empty());
  EXPECT_EQ(bmcs[0].value("power_state", ""), "Off");
  // One reset: the waiting order never reached the BMC.
  EXPECT_EQ(bmcs[0]["resets"].size(), 1u) << bmcs[0].dump();
}

}  // namespace
}  // namespace vardel::integration
