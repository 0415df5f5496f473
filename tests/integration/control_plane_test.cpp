// The registry, the workers and the control-plane client against the simulated control
// plane of tools/fleet-sim, with two Redfish BMCs faked in this process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "base/json.h"
#include "client/vardel_api_client.h"
#include "config/config.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"
#include "worker/healthy_handler.h"
#include "worker/physical_servers_manager.h"
#include "worker/power_checker.h"
#include "worker/server_list_pull.h"
#include "worker/worker.h"

namespace vardel {
namespace {

using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::ScriptedAnswer;

// A Redfish BMC with the fixed system path of the "nettrix" flavour.
std::unique_ptr<FakeHttpServer> FakeBmc(const std::string& power, const std::string& serial) {
  FakeHttpServerOptions options;
  options.tls = true;
  auto bmc = std::make_unique<FakeHttpServer>(options);
  // Both parameters are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  bmc->SetDefault(
      "GET", "/redfish/v1/Systems/Self",
      ScriptedAnswer::Json(200, R"({"Id":"Self","PowerState":")" + power + R"(","SerialNumber":")" +
                                    serial + R"(","Manufacturer":"Sim","Model":"M1"})"));
  // Empty collections here and below mean that no linked member needs an answer of its own.
  bmc->SetDefault("GET", "/redfish/v1/Systems/Self/Processors",
                  ScriptedAnswer::Json(200, R"({"Members":[]})"));
  bmc->SetDefault("GET", "/redfish/v1/Systems/Self/Memory",
                  ScriptedAnswer::Json(200, R"({"Members":[]})"));
  return bmc;
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bmc_on_ = FakeBmc("On", "SN-ON");
    bmc_off_ = FakeBmc("Off", "SN-OFF");
    Json list = Json::array();
    // This address carries an extra "/" and the one for s-off does not; the first test checks that
    // the registry stores it without the slash.
    list.push_back({{"physical_server_name", "s-on"},
                    {"bmc_address", bmc_on_->url() + "/"},
                    {"bmc_username", "admin"},
                    {"bmc_password", "pw"},
                    {"manufacturer", "nettrix"}});
    list.push_back({{"physical_server_name", "s-off"},
                    {"bmc_address", bmc_off_->url()},
                    {"bmc_username", "admin"},
                    {"bmc_password", "pw"},
                    {"manufacturer", "nettrix"}});
    std::string list_file = dir_.WriteFile("servers.json", JsonMarshal(list));

    std::string err =
        sim_.Start(VARDEL_FLEET_SIM_BIN, {"--state-dir=" + dir_.File("state"),
                                          "--modules=control_plane", "--cp-servers=" + list_file});
    ASSERT_EQ(err, "");
    // The lines are scanned once below, so the endpoint has to be printed before READY.
    ASSERT_TRUE(sim_.WaitForLine("READY", std::chrono::seconds(60)));
    for (const std::string& line : sim_.lines()) {
      const std::string prefix = "ENDPOINT control-plane https://";
      if (line.rfind(prefix, 0) == 0) host_ = line.substr(prefix.size());
    }
    ASSERT_FALSE(host_.empty());
    // The agent trusts the simulator's CA as it would the system's roots.
    roots_ = std::make_unique<vardel::testing::EnvGuard>("SSL_CERT_FILE",
                                                         dir_.File("state") + "/ca.pem");
  }

  // The default secret is the one the simulator accepts. The access key stays the same whatever is
  // passed, so a test with another secret is refused for its signature alone.
  config::Config Config(const std::string& secret = "fleet-sim-secret-key") {
    config::Config cfg;
    cfg.VardelAPIHost = host_;
    cfg.AccessKey = "fleet-sim-access-key";
    cfg.SecretKey = secret;
    cfg.VardelAPITimeout = 10;
    cfg.BMCTimeout = 10;
    return cfg;
  }

  // What the simulated control plane received, by kind.
  Json Received(const std::string& kind) {
    net::HttpClient http(net::HttpClientOptions{});
    net::HttpRequest req;
    req.url = "https://" + host_ + "/sim/received?kind=" + kind;
    auto [resp, err] = http.Do(req);
    if (err || resp.status != 200) return Json::object();
    auto [doc, perr] = JsonParse(resp.body);
    return perr ? Json::object() : doc;
  }

  // Polls the simulator (another process) until `pred` holds; bounded.
  bool WaitFor(const std::string& kind, const std::function<bool(const Json&)>& pred) {
    return testing::PollUntil(
        [&] {
          Json got = Received(kind);
          return got.contains("received") && pred(got["received"]);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // simulator that keeps its state there, and the BMCs outlive it too.
  testing::TempDir dir_{"vardel-cp-test"};
  std::unique_ptr<FakeHttpServer> bmc_on_, bmc_off_;
  testing::BackgroundProcess sim_;
  std::string host_;
  std::unique_ptr<testing::EnvGuard> roots_;
};

// The states reported for each server, over every power report received.
std::map<std::string, std::string> LastPowerStates(const Json& received) {
  std::map<std::string, std::string> last;
  for (const Json& entry : received) {
    for (const Json& record : entry["body"]) {
      // A later report overwrites an earlier one for the same server: "On" and then "Off" for s-on
      // leaves "Off". Servers reported in separate requests still end up in one map.
      last[record["physical_server_name"].get<std::string>()] =
          record["power_state"].get<std::string>();
    }
  }
  return last;
}

TEST_F(ControlPlaneTest, WorkersReportToTheSimulatedControlPlane) {
  config::Config cfg = Config();
  auto api = client::NewVardelAPIClient(cfg);
  auto registry = worker::NewPhysicalServersManager(cfg);
  auto list_handler = worker::NewServerListPullHandler(api, registry);
  auto power_handler =
      worker::NewServerPowerCheckerHandler(api, registry, std::chrono::milliseconds(50));
  auto health = worker::NewWorker(std::chrono::milliseconds(200), worker::NewHealthyHandler(api));
  auto list_worker = worker::NewWorker(std::chrono::hours(24), list_handler);
  list_worker->InstantCall();

  // The first pull stores the list (one trailing "/" cut) and collects silently.
  ASSERT_TRUE(WaitFor("physical_servers", [](const Json& r) { return r.size() >= 1; }));
  for (int i = 0; i < 300 && registry->ServerInfoCache()->size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(registry->ServerInfoCache()->size(), 2u);
  EXPECT_EQ(registry->Servers()->at("s-on").BMCAddress, bmc_on_->url());
  EXPECT_EQ(registry->FindServerNameBySerialNumber("SN-OFF"),
            (std::pair<std::string, bool>{"s-off", true}));

  auto power_worker = worker::NewWorker(std::chrono::hours(1), power_handler);
  power_worker->InstantCall();
  ASSERT_TRUE(WaitFor("power", [](const Json& r) {
    return LastPowerStates(r) ==
           std::map<std::string, std::string>{{"s-off", "Off"}, {"s-on", "On"}};
  }));
  ASSERT_TRUE(WaitFor("health", [](const Json& r) { return r.size() >= 1; }));

  // Same list again: the inventories go out in one batch.
  list_handler->Handle();
  ASSERT_TRUE(WaitFor("server_infos", [](const Json& r) { return r.size() == 1; }));
  Json infos = Received("server_infos")["received"][0]["body"];
  EXPECT_EQ(infos["s-on"]["serialNumber"], "SN-ON");
  EXPECT_EQ(infos["s-off"]["powerState"], "Off");

  auto [resp, err] = api->UpdateJobStatus("/api/agent/netinstall/update_status", "s-on", "SN-ON",
                                          nullptr, "Installing");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
  Json install = Received("netinstall")["received"];
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0]["body"],
            (Json{{"name", "s-on"}, {"sn", "SN-ON"}, {"status", "Installing"}}));

  power_worker->Stop();
  health->Stop();
  list_worker->Stop();
  power_handler->StopRetry();
}

TEST_F(ControlPlaneTest, WrongSecretIsRefused) {
  auto api = client::NewVardelAPIClient(Config("not-the-secret"));
  auto [resp, err] = api->ReportHealth();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, R"({"Message":"Invalid authorization"})");
  auto [list, list_err] = api->ListPhysicalServers();
  EXPECT_EQ(
      list_err.message().rfind(
          R"(HTTP 403: {"Message":"Invalid authorization"} (check access_key and secret_key)", 0),
      0u)
      << list_err.message();
  Json got = Received("");
  EXPECT_EQ(got["rejected"], 2);
  EXPECT_TRUE(got["received"].empty());
}

}  // namespace
}  // namespace vardel
