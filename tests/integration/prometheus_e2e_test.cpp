// The agent's metrics as an operator gets them: the agent in server mode against the
// simulated fleet (one BMC that never answers, one that answers 500, one read through a
// Redfish session), scraped every second by a real Prometheus server that also loads the
// shipped alert rules. What Prometheus stores must be what the BMCs did, and the series must
// follow the server list.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::ReadFileOrEmpty;
using vardel::testing::TempDir;

constexpr int kHang = 1;  // BMC indexes with faults
constexpr int kFail = 2;
constexpr int kSession = 3;  // offers a SessionService: the agent logs in

std::string UrlEscape(const std::string& text) { return net::QueryEscape(text); }

Result<net::HttpResponse> Get(const std::string& url) {
  net::HttpClientOptions options;
  options.verify_peer = false;  // the simulator's own loopback certificate
  options.timeout = std::chrono::seconds(10);
  net::HttpClient client(options);
  net::HttpRequest req;
  req.url = url;
  return client.Do(req);
}

class PrometheusE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        sim.Start(VARDEL_FLEET_SIM_BIN,
                  {"--state-dir=" + dir.File("sim"), "--modules=bmc,control_plane,sim", "--bmcs=4",
                   "--bmc-hang=" + std::to_string(kHang), "--bmc-500=" + std::to_string(kFail),
                   "--bmc-sessions=" + std::to_string(kSession), "--stdin-eof-exit"}),
        "");
    ASSERT_TRUE(sim.WaitForLine("READY", std::chrono::seconds(60)));
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control") &&
                endpoints.count("sim"));
    Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
    ASSERT_TRUE(cp.is_object());

    metrics_addr = "127.0.0.1:" + std::to_string(PickFreePort());
    AgentConfig cfg;
    cfg.access_key = cp.value("access_key", "");
    cfg.secret_key = cp.value("secret_key", "");
    cfg.vardel_api_host = cp.value("host", "");
    cfg.extra = "bmc_timeout: 3\nredfish_auth: auto\nmetrics_listen: \"" + metrics_addr + "\"\n";
    ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();

    prometheus_addr = "127.0.0.1:" + std::to_string(PickFreePort());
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
    vardel::testing::CommandOptions options;
    ASSERT_EQ(prometheus.Start(
                  "/usr/bin/prometheus",
                  {"--config.file=" + config, "--storage.tsdb.path=" + dir.File("prometheus-data"),
                   "--web.listen-address=" + prometheus_addr, "--log.level=warn"},
                  options),
              "");
    ASSERT_TRUE(PollUntil(
        [&] {
          auto [res, err] = Get("http://" + prometheus_addr + "/-/ready");
          return !err && res.status == 200;
        },
        std::chrono::seconds(60)))
        << "Prometheus never became ready";
  }

  // The result vector of an instant query: labels of the one label `by` -> value.
  std::map<std::string, double> Query(const std::string& promql, const std::string& by) {
    std::map<std::string, double> out;
    Json doc =
        Request("GET", "http://" + prometheus_addr + "/api/v1/query?query=" + UrlEscape(promql));
    if (!doc.is_object() || doc.value("status", "") != "success") return out;
    for (const Json& sample : doc["data"]["result"]) {
      std::string key = sample["metric"].value(by, "");
      out[key] = std::stod(sample["value"][1].get<std::string>());
    }
    return out;
  }

  // Prometheus's answer to an instant query ("" when it is a non-empty vector), or what is wrong.
  std::string QueryProblem(const std::string& promql) {
    auto [res, err] = Get("http://" + prometheus_addr + "/api/v1/query?query=" + UrlEscape(promql));
    if (err) return "no answer: " + err.message();
    auto [doc, bad] = JsonParse(res.body);
    if (bad || !doc.is_object()) return "HTTP " + std::to_string(res.status) + ": " + res.body;
    if (doc.value("status", "") != "success") return "refused: " + doc.value("error", res.body);
    if (!doc["data"]["result"].is_array() || doc["data"]["result"].empty()) return "no data";
    return "";
  }

  // Names of the BMCs' servers by index, and their simulated power states.
  void ReadFleet() {
    Json bmcs = Request("GET", endpoints["bmc-control"] + "/sim/bmcs");
    ASSERT_TRUE(bmcs.is_array()) << bmcs.dump();
    for (const Json& bmc : bmcs) {
      names.push_back(bmc.value("name", ""));
      power.push_back(bmc.value("power_state", ""));
    }
    ASSERT_EQ(names.size(), 4u);
  }

  TempDir dir{"vardel-prometheus"};
  BackgroundProcess sim;
  BackgroundProcess prometheus;
  Agent agent;
  std::map<std::string, std::string> endpoints;
  std::string metrics_addr, prometheus_addr;
  std::vector<std::string> names, power;
};

TEST_F(PrometheusE2ETest, PrometheusStoresWhatTheBmcsDidAndFollowsTheList) {
  ReadFleet();
  // Prometheus scrapes the agent, and the agent has the server list. The power scan made at
  // start may have run before the list came: the notify route starts one now.
  ASSERT_TRUE(PollUntil(
      [&] {
        return Query("up", "job")["vardel-agent"] == 1 &&
               Query("vardel_managed_servers", "job")["vardel-agent"] == 4;
      },
      std::chrono::seconds(90)))
      << agent.log();
  ASSERT_EQ(agent.Call("/api/notify/power_state", "{}").exit_status, 0);

  std::map<std::string, double> failures, power_on, last_success, timeouts, statuses;
  ASSERT_TRUE(PollUntil(
      [&] {
        failures = Query("vardel_bmc_consecutive_failures", "server");
        power_on = Query("vardel_server_power_on", "server");
        last_success = Query("vardel_bmc_last_success_timestamp_seconds", "server");
        timeouts = Query(R"(vardel_bmc_read_failures_total{cause="timeout"} > 0)", "server");
        statuses = Query(R"(vardel_bmc_read_failures_total{cause="http_status"} > 0)", "server");
        // Each query may see a later scrape than the one before it: wait until the failure
        // gauge, read first, has caught up with the causes read after it.
        auto failed = [&](int i) { return failures.count(names[i]) && failures[names[i]] >= 1; };
        return failures.size() == 4 && failed(kHang) && failed(kFail) &&
               timeouts.count(names[kHang]) && statuses.count(names[kFail]);
      },
      std::chrono::seconds(60)))
      << "consecutive failures: " << Json(failures).dump() << " timeouts: " << Json(timeouts).dump()
      << " statuses: " << Json(statuses).dump() << "\n"
      << agent.log();

  for (int i : {0, 3}) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(failures[names[i]], 0);
    ASSERT_TRUE(power_on.count(names[i]));
    EXPECT_EQ(power_on[names[i]], power[i] == "On" ? 1 : 0);
    EXPECT_GT(last_success[names[i]], 1.6e9);
  }
  for (int i : {kHang, kFail}) {
    SCOPED_TRACE(names[i]);
    EXPECT_GE(failures[names[i]], 1);
    EXPECT_FALSE(power_on.count(names[i])) << "a BMC never read has no power reading";
    EXPECT_FALSE(last_success.count(names[i]));
  }
  EXPECT_GE(timeouts[names[kHang]], 1);
  EXPECT_FALSE(timeouts.count(names[kFail]));
  EXPECT_GE(statuses[names[kFail]], 1);
  EXPECT_FALSE(statuses.count(names[kHang]));

  // The session BMC was logged in to and holds the one session (a second login if the
  // simulator expired the first after its 60 s); the others were never sent a login, and a
  // BMC's counter appears at its first event.
  std::map<std::string, double> logins;
  EXPECT_TRUE(PollUntil(
      [&] {
        logins = Query("vardel_bmc_logins_total > 0", "server");
        return logins.size() == 1 && Query("vardel_bmc_sessions_open", "job")["vardel-agent"] == 1;
      },
      std::chrono::seconds(30)))
      << Json(logins).dump() << "\n"
      << agent.log();
  EXPECT_GE(logins[names[kSession]], 1);
  EXPECT_EQ(Query("vardel_bmc_logins_total", "server").size(), 1u);
  EXPECT_TRUE(Query("vardel_bmc_login_failures_total > 0", "server").empty());

  // A power change on a healthy BMC shows after the next scan, which the control plane's
  // notify route starts at once.
  const std::string flip = power[0] == "On" ? "Off" : "On";
  ASSERT_FALSE(Request("POST", endpoints["bmc-control"] + "/sim/bmcs/power",
                       R"({"index": 0, "power": ")" + flip + "\"}")
                   .is_null());
  ASSERT_EQ(agent.Call("/api/notify/power_state", "{}").exit_status, 0);
  EXPECT_TRUE(PollUntil(
      [&] { return Query("vardel_server_power_on", "server")[names[0]] == (flip == "On" ? 1 : 0); },
      std::chrono::seconds(60)));

  // The control plane drops the failing BMC's server and adds one: after a reload the
  // dropped server's series are gone and the new one has its own.
  Json list = Request("GET", endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(list.is_array()) << list.dump();
  Json next = Json::array();
  for (const Json& record : list) {
    if (record.value("physical_server_name", "") != names[kFail]) next.push_back(record);
  }
  Json added = list[0];
  added["physical_server_name"] = "added \"one\"";
  next.push_back(added);
  ASSERT_FALSE(Request("POST", endpoints["control-plane"] + "/sim/servers", next.dump()).is_null());
  auto reload = RunAgent({"-R", "-e", agent.socket()});
  ASSERT_EQ(reload.exit_status, 0) << reload.out << reload.err;

  EXPECT_TRUE(PollUntil(
      [&] {
        failures = Query("vardel_bmc_consecutive_failures", "server");
        return failures.size() == 4 && failures.count("added \"one\"") &&
               !failures.count(names[kFail]);
      },
      std::chrono::seconds(30)))
      << Json(failures).dump();
  EXPECT_TRUE(
      Query(R"(vardel_bmc_read_failures_total{server=")" + names[kFail] + "\"}", "cause").empty());
  // One scrape that missed its 1 s deadline on a loaded machine marks every series stale
  // for a moment: ask until a good scrape answers.
  EXPECT_TRUE(PollUntil([&] { return Query("vardel_managed_servers", "job")["vardel-agent"] == 4; },
                        std::chrono::seconds(30)));
}

// The shipped Grafana dashboard against this agent: every panel's query is accepted by
// Prometheus and returns data (the dashboard's variables at "All"). The healthy BMCs' info
// series carry their inventories; the failing ones, never inventoried, have none.
TEST_F(PrometheusE2ETest, EveryDashboardQueryReturnsData) {
  ReadFleet();
  ASSERT_TRUE(PollUntil([&] { return Query("vardel_managed_servers", "job")["vardel-agent"] == 4; },
                        std::chrono::seconds(90)))
      << agent.log();
  ASSERT_EQ(agent.Call("/api/notify/power_state", "{}").exit_status, 0);

  std::map<std::string, double> info;
  ASSERT_TRUE(PollUntil(
      [&] {
        info = Query("vardel_server_info", "server");
        return info.count(names[0]) && info.count(names[3]);
      },
      std::chrono::seconds(90)))
      << Json(info).dump() << "\n"
      << agent.log();
  EXPECT_FALSE(info.count(names[kHang]));
  Json doc = Request("GET", "http://" + prometheus_addr + "/api/v1/query?query=" +
                                UrlEscape("vardel_server_info{server=\"" + names[0] + "\"}"));
  ASSERT_EQ(doc["data"]["result"].size(), 1u) << doc.dump();
  const Json& labels = doc["data"]["result"][0]["metric"];
  EXPECT_NE(labels.value("serial", ""), "") << labels.dump();
  EXPECT_NE(labels.value("bmc_address", "").find("127.0.0.1"), std::string::npos) << labels.dump();

  auto [dashboard, err] =
      JsonParse(ReadFileOrEmpty(VARDEL_SOURCE_DIR "/packaging/grafana-dashboard.json"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::pair<std::string, std::string>> queries;  // panel title, query
  // The hardware-health row's queries need only be accepted here: most of them show what is
  // failing (nothing, on a healthy fleet) or what a sweep read, and a sweep of this fleet
  // spans its whole period.
  std::set<std::string> may_be_empty;
  bool health_row = false;
  for (const Json& panel : dashboard["panels"]) {
    if (panel.value("type", "") == "row") health_row = panel.value("title", "") == "Hardware health";
    for (const Json& target : panel.value("targets", Json::array())) {
      std::string expr = target.value("expr", "");
      for (const std::string var : {"$job", "$instance"}) {
        for (size_t at; (at = expr.find(var)) != std::string::npos;)
          expr.replace(at, var.size(), ".+");
      }
      if (health_row) may_be_empty.insert(expr);
      queries.emplace_back(panel.value("title", ""), expr);
    }
  }
  ASSERT_FALSE(may_be_empty.empty()) << "no hardware-health panels found";
  ASSERT_FALSE(queries.empty()) << "no panel queries found";
  // Rates need two scrapes of a series: ask until every query has its data.
  std::map<std::string, std::string> problems;
  EXPECT_TRUE(PollUntil(
      [&] {
        problems.clear();
        for (const auto& [title, expr] : queries) {
          std::string p = QueryProblem(expr);
          if (p == "no data" && may_be_empty.contains(expr)) continue;
          if (!p.empty()) problems[title + ": " + expr] = p;
        }
        return problems.empty();
      },
      std::chrono::seconds(60)))
      << Json(problems).dump(1);
}

}  // namespace
}  // namespace vardel::integration
