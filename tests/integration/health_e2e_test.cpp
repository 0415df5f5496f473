// Hardware health as an operator gets it: the agent in server mode sweeping the simulated
// fleet's health every second, scraped by a real Prometheus that loads the shipped rules.
// The series must be what the simulated BMCs report, a supply failed through the sim
// endpoint must show as critical and raise its alert, and -D must list the sweep.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::TempDir;

// Three processes start in a fixed order because each is configured from what came before: the
// simulator announces its endpoints, the agent takes its keys and host from the simulator's shared
// data, and Prometheus is pointed at the agent's metrics address. A health value then passes
// through the agent's sweep, a scrape and, for an alert, a rule evaluation, so the test polls with
// deadlines instead of reading once. The list of names keeps the order in which the BMC control
// endpoint gives them, and the test relies on its first entry being the BMC that index 0
// addresses.
class HealthE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                        {"--state-dir=" + dir.File("sim"), "--modules=bmc,control_plane,sim",
                         "--bmcs=2", "--stdin-eof-exit"}),
              "");
    ASSERT_TRUE(sim.WaitForLine("READY", std::chrono::seconds(60)));
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    // Checked before the lookups below, since operator[] on a missing key would insert an empty
    // string and the request would go to a URL without a host.
    ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control") &&
                endpoints.count("sim"));
    Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
    ASSERT_TRUE(cp.is_object());
    Json bmcs = Request("GET", endpoints["bmc-control"] + "/sim/bmcs");
    // Exactly two are needed: the test indexes names[0] and names[1] without a further check.
    ASSERT_TRUE(bmcs.is_array() && bmcs.size() == 2u) << bmcs.dump();
    for (const Json& b : bmcs) names.push_back(b.value("name", ""));

    // Chosen before the agent starts, because the same address goes into the agent's config and
    // into the Prometheus scrape target.
    metrics_addr = "127.0.0.1:" + std::to_string(PickFreePort());
    AgentConfig cfg;
    cfg.access_key = cp.value("access_key", "");
    cfg.secret_key = cp.value("secret_key", "");
    cfg.vardel_api_host = cp.value("host", "");
    cfg.extra = "bmc_timeout: 5\nhealth_interval: 1\nmetrics_listen: \"" + metrics_addr + "\"\n";
    ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();

    prometheus_addr = "127.0.0.1:" + std::to_string(PickFreePort());
    // With one-second scrapes and evaluations a change shows within seconds, not after the default
    // minute per step. Prometheus rejects a scrape timeout longer than the interval, so both are
    // one second.
    const std::string config = dir.WriteFile("prometheus.yml",
                                             "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  scrape_timeout: 1s\n"
                                             "  evaluation_interval: 1s\n"
                                             "rule_files:\n"
                                             "  - " VARDEL_SOURCE_DIR
                                             "/packaging/prometheus-alerts.yml\n"
                                             "scrape_configs:\n"
                                             "  - job_name: vardel-agent\n"
                                             "    static_configs:\n"
                                             "      - targets: ['" +
                                                 metrics_addr + "']\n");
    ASSERT_EQ(prometheus.Start(
                  "/usr/bin/prometheus",
                  {"--config.file=" + config, "--storage.tsdb.path=" + dir.File("prometheus-data"),
                   "--web.listen-address=" + prometheus_addr, "--log.level=warn"},
                  vardel::testing::CommandOptions{}),
              "");
    // A started process may not be listening yet. A JSON object from this endpoint shows that the
    // HTTP API answers, which Query depends on.
    ASSERT_TRUE(PollUntil(
        [&] {
          Json ready = Request("GET", "http://" + prometheus_addr + "/api/v1/status/buildinfo");
          return ready.is_object();
        },
        std::chrono::seconds(60)))
        << "Prometheus never became ready";
  }

  // server label -> value of an instant query's result.
  std::map<std::string, double> Query(const std::string& promql) {
    std::map<std::string, double> out;
    Json doc = Request(
        "GET", "http://" + prometheus_addr + "/api/v1/query?query=" + net::QueryEscape(promql));
    // A failed query gives the same empty map as one that matched no series, so a polling caller
    // simply tries again.
    if (!doc.is_object() || doc.value("status", "") != "success") return out;
    for (const Json& sample : doc["data"]["result"]) {
      // Prometheus sends a sample as [timestamp, "value"], with the number as a string, hence
      // element 1 and stod. Samples with the same server label overwrite each other and the last
      // one stays.
      out[sample["metric"].value("server", "")] = std::stod(sample["value"][1].get<std::string>());
    }
    return out;
  }

  // Declared first and so destroyed last, after the processes whose files lie in it.
  TempDir dir{"vardel-health"};
  BackgroundProcess sim;
  BackgroundProcess prometheus;
  Agent agent;
  std::map<std::string, std::string> endpoints;
  std::string metrics_addr, prometheus_addr;
  std::vector<std::string> names;
};

TEST_F(HealthE2ETest, SweptHealthReachesPrometheusAndAFailedSupplyAlerts) {
  // Both servers' temperatures, with the BMC's thresholds, and their power draw.
  ASSERT_TRUE(PollUntil(
      [&] {
        // Aggregating by server leaves one sample per server, so nothing is overwritten in the
        // map. Temperatures must exist for both servers, the threshold and power draw only for the
        // first.
        auto t = Query("max by (server) (vardel_temperature_celsius)");
        auto c = Query("max by (server) (vardel_temperature_upper_critical_celsius)");
        auto w = Query("sum by (server) (vardel_chassis_power_consumed_watts)");
        return t.count(names[0]) && t.count(names[1]) && c.count(names[0]) && w.count(names[0]);
      },
      std::chrono::seconds(90)))
      << agent.log();
  auto ok = Query("vardel_power_supply_health");
  // Without this check the loop below would pass on an empty result.
  EXPECT_FALSE(ok.empty());
  for (const auto& [server, v] : ok) EXPECT_EQ(v, 0) << server;
  // A PromQL comparison filters samples, so a non-empty result means that the count of servers
  // read is above zero.
  EXPECT_FALSE(Query("vardel_health_sweep_servers{result=\"read\"} > 0").empty());

  // One supply of the first BMC fails: critical in the series, then the alert is pending.
  ASSERT_TRUE(Request("POST", endpoints["bmc-control"] + "/sim/bmcs/health",
                      R"({"index": 0, "psu_failed": true})")
                  .is_object());
  // The filter keeps only series at 2, so a healthy supply of the same server, still at 0, cannot
  // overwrite the failed one in the map.
  ASSERT_TRUE(PollUntil([&] { return Query("vardel_power_supply_health == 2").count(names[0]); },
                        std::chrono::seconds(60)))
      << agent.log();
  EXPECT_FALSE(Query("vardel_power_supply_health == 2").count(names[1]));
  EXPECT_TRUE(PollUntil(
      [&] {
        Json alerts = Request("GET", "http://" + prometheus_addr + "/api/v1/alerts");
        if (!alerts.is_object()) return false;
        // This API lists pending as well as firing alerts, and the state is not compared, so the
        // rule's hold time need not run out within the 30 seconds.
        for (const Json& a : alerts["data"]["alerts"]) {
          if (a["labels"].value("alertname", "") == "VardelPowerSupplyCritical" &&
              a["labels"].value("server", "") == names[0]) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)));

  // -D lists both servers' last sweeps.
  auto show = RunAgent({"-D", "-e", agent.socket()});
  EXPECT_EQ(show.exit_status, 0) << show.out;
  EXPECT_NE(show.out.find("\"last_sweep\": {"), std::string::npos) << show.out;
}

}  // namespace
}  // namespace vardel::integration
