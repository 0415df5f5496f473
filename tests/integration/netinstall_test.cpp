// An install job followed from "Pending" to "Finished": the agent's install-service client
// and watchdog manager against the simulated install service and control plane of
// fleet-sim, over HTTPS verified against the simulator's CA.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "client/vardel_api_client.h"
#include "config/config.h"
#include "net/http_client.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::EnvGuard;
using vardel::testing::TempDir;

const netinstall::JobKindInfo& kInstall = netinstall::KindInfo(netinstall::JobKind::Install);
const netinstall::JobKindInfo& kDiscard = netinstall::KindInfo(netinstall::JobKind::Discard);
const netinstall::JobKindInfo& kImage = netinstall::KindInfo(netinstall::JobKind::CreateImage);

// Plain requests to the simulator's control routes.
Json Call(const std::string& method, const std::string& url, const std::string& body = "") {
  net::HttpClientOptions options;
  options.timeout = 10s;
  net::HttpClient client(options);
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.has_body = !body.empty();
  auto [res, err] = client.Do(req);
  if (err) return Json(err.message());
  auto [doc, perr] = JsonParse(res.body);
  return perr ? Json(res.body) : doc;
}

class NetInstallFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        sim_.Start(VARDEL_FLEET_SIM_BIN, {"--state-dir=" + dir_.File("sim"), "--stdin-eof-exit",
                                          "--modules=install_service,control_plane,sim"}),
        "");
    ASSERT_TRUE(sim_.WaitForLine("READY", 60s));
    endpoints_ = vardel::testing::SimEndpoints(sim_.lines());
    ASSERT_TRUE(endpoints_.count("install-service") && endpoints_.count("control-plane"));
    certs_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", dir_.File("sim/ca.pem"));

    const Json install = Call("GET", endpoints_["sim"] + "/shared?key=install-service");
    const Json cp = Call("GET", endpoints_["sim"] + "/shared?key=control-plane");
    ASSERT_TRUE(install.is_object() && cp.is_object());
    cfg_.NetInstallAPI = install.value("url", "");
    cfg_.NetInstallAPIToken = install.value("token", "");
    cfg_.NetInstallAPITimeout = 10;
    cfg_.VardelAPIHost = cp.value("host", "");
    cfg_.AccessKey = cp.value("access_key", "");
    cfg_.SecretKey = cp.value("secret_key", "");
    cfg_.VardelAPITimeout = 10;
  }

  std::string Install(const std::string& path) { return endpoints_["install-service"] + path; }

  // The install reports the control plane accepted.
  Json InstallReports() {
    Json doc = Call("GET", endpoints_["control-plane"] + "/sim/received?kind=netinstall");
    return doc.is_object() ? doc["received"] : Json::array();
  }

  TempDir dir_{"vardel-netinstall"};
  BackgroundProcess sim_;
  std::map<std::string, std::string> endpoints_;
  std::unique_ptr<EnvGuard> certs_;
  config::Config cfg_;
};

TEST_F(NetInstallFleetTest, JobFollowedFromPendingToFinished) {
  auto net = netinstall::NewNetInstallAPI(cfg_);
  const std::string sn = "SN-INT 1&2";

  // Unknown serial numbers come back in the agent's own word.
  EXPECT_EQ(net->GetJobStatus(kInstall, sn).value.Status, "NotFound");
  EXPECT_EQ(net->GetJobStatus(kDiscard, sn).value.Status, "NotFound");
  EXPECT_EQ(net->GetJobStatus(kImage, sn).value.Status, "NotFound");

  // A wrong token is refused with the service's answer in the error.
  config::Config wrong = cfg_;
  wrong.NetInstallAPIToken = "not-the-token";
  EXPECT_EQ(netinstall::NewNetInstallAPI(wrong)->PrepareNetDiscard({sn, {}}),
            Error(R"(prepare net discard got error: {"code":401,"msg":"invalid token"})"));

  netinstall::NetInstallParameter p;
  p.SerialNumber = sn;
  p.ImageName = "ubuntu-22.04";
  p.Password = "root-pw";
  p.IPs = {{"aa:bb:cc:dd:ee:ff", "10.1.0.5", "255.255.255.0", "ipv4", "10.1.0.1", true}};
  ASSERT_FALSE(net->PrepareNetInstall(p));
  EXPECT_EQ(net->GetJobStatus(kInstall, sn).value.Status, "Pending");

  // The job moves one step per query from now on; the first poll meets a failing service.
  Json set = Call(
      "POST", Install("/sim/install/jobs"),
      JsonMarshal(OrderedJson{{"sn", sn}, {"sequence", {"Installing", "Installing", "Finished"}}}));
  ASSERT_EQ(set.value("status", ""), "Pending") << set.dump();
  ASSERT_EQ(
      Call("POST", Install("/sim/install/fail"), R"({"status":500,"count":1})").value("count", 0),
      1);

  netinstall::WatchDogOptions opts;
  opts.pass_period = 20ms;
  opts.poll_interval = 0ms;
  netinstall::WatchDogManager mgr(
      net, netinstall::NewVardelAPIReporter(client::NewVardelAPIClient(cfg_)), opts);
  mgr.Watch(kInstall, "node-int", sn);
  mgr.Start();
  const bool finished = vardel::testing::PollUntil(
      [&] {
        const Json reports = InstallReports();
        return !reports.empty() && reports.back()["body"].value("status", "") == "Finished";
      },
      30s);
  mgr.Stop();  // waits for the pass that reported, which also ends the watch
  ASSERT_TRUE(finished) << InstallReports().dump();
  EXPECT_TRUE(mgr.Describe().empty());

  // The control plane heard every change once, under the server's name.
  const Json reports = InstallReports();
  ASSERT_EQ(reports.size(), 2u) << reports.dump();
  const std::vector<std::string> want = {"Installing", "Finished"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports[i]["path"], "/api/agent/netinstall/update_status");
    EXPECT_EQ(reports[i]["body"], (Json{{"name", "node-int"}, {"sn", sn}, {"status", want[i]}}));
  }

  // The install service saw the job with its password (masked in its records), and the
  // status queries: one by hand, the failed poll, and three polls walking the sequence.
  Json jobs = Call("GET", Install("/sim/install/jobs"));
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["kind"], "install");
  EXPECT_EQ(jobs[0]["status"], "Finished");
  EXPECT_EQ(jobs[0]["queries"], 4);
  EXPECT_EQ(jobs[0]["request"]["password"], "******");
  EXPECT_EQ(jobs[0]["request"]["ips"][0]["primaryIP"], true);
  int status_queries = 0;
  for (const Json& r : Call("GET", Install("/sim/install/requests"))) {
    EXPECT_TRUE(r.value("token_ok", false) || r.value("path", "") == "/api/v1/vardel/discard/")
        << r.dump();
    if (r.value("path", "") == "/api/v1/vardel/status" &&
        r.value("query", "") == "serialNumber=SN-INT+1%262") {
      ++status_queries;
    }
  }
  EXPECT_EQ(status_queries, 6);  // the unknown-job check, the one by hand, four polls
}

}  // namespace
}  // namespace vardel::integration
