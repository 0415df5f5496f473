// Power routes through a listening remote API with real drivers: an IPMI action carried out
// by the fake ipmitool, and a hanging Redfish BMC that holds up neither /health nor other
// requests and ends in a 400 after the BMC time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/server.h"
#include "api_fixture.h"
#include "bmc/ipmi_manager.h"
#include "config/config.h"
#include "support/fake_ipmitool.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;
using testing::SignedHeaders;

// A Server serving in a background thread for the life of the object.
class Running {
 public:
  explicit Running(Server& server) : server_(server) {
    server_.ListenAddr = "127.0.0.1:0";
    listen_err_ = server_.Listen();
    if (listen_err_) return;
    done_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Running() {
    server_.Shutdown();
    if (done_.valid()) (void)done_.get();
  }
  const Error& listen_err() const { return listen_err_; }

  // A signed POST (or an unsigned GET of /health).
  Result<HttpResponse> Send(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    HttpClientOptions options;
    options.timeout = 20s;
    HttpClient client(options);
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    if (method == "POST") {
      req.headers = SignedHeaders(method, path, SystemNow(), "ak", "sk");
      req.body = body;
      req.has_body = true;
    }
    return client.Do(req);
  }

 private:
  Server& server_;
  Error listen_err_;
  std::future<Error> done_;
};

class RemoteActionsTest : public ::testing::Test {
 protected:
  RemoteActionsTest() {
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.BMCTimeout = 1;
    server.Config = &cfg;
    server.Options.access_log = false;
  }
  config::Config cfg;
  Server server;
};

TEST_F(RemoteActionsTest, IpmiPowerActionThroughTheTool) {
  vardel::testing::FakeIpmitool tool;
  tool.Answer("chassis_bootdev_pxe", "Set Boot Device to pxe\n");
  tool.Answer("power_on", "", 1);  // the tool fails to power on
  server.NewBMCManager = [&](const std::string& a, const std::string& u, const std::string& p,
                             const std::string& m, int64_t t) {
    return bmc::createIPMIManager(a, u, p, m, t, {tool.path()});
  };
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  const std::string bmc = R"("bmc_address":"127.0.0.1","bmc_username":"admin",)"
                          R"("bmc_password":"ipmi-secret","manufacturer":"IPMI")";
  auto [res, err] =
      running.Send("POST", "/api/power/restart_from_pxe", "{" + bmc + R"(,"restart_mode":"UEFI"})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}");
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset"}));
  for (const auto& call : tool.Calls()) {
    // The password travels in the environment, never on the command line.
    EXPECT_EQ(call.password, "ipmi-secret");
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("ipmi-secret"), std::string::npos);
  }

  auto [failed, err2] = running.Send("POST", "/api/power/on", "{" + bmc + "}");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("\"Message\": \"Power On server got error: "), std::string::npos)
      << failed.body;
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"chassis_bootdev_pxe", "power_reset",
                                                   "chassis_bootdev_disk", "power_on"}));
}

TEST_F(RemoteActionsTest, HangingBmcHoldsUpNothingElse) {
  // A Redfish BMC that reads every request and answers none within the time-out.
  vardel::testing::FakeHttpServerOptions tls;
  tls.tls = true;
  FakeHttpServer bmc(tls);
  ScriptedAnswer hang = ScriptedAnswer::Json(200, "{}");
  hang.delay = 15s;
  bmc.SetFallback(hang);
  cfg.BMCTimeout = 3;  // long enough for the other requests to finish first on a busy machine
  Running running(server);
  ASSERT_FALSE(running.listen_err()) << running.listen_err().message();

  // More hanging requests than the server has I/O threads.
  std::vector<std::future<Result<HttpResponse>>> powers;
  for (int i = 0; i < 3; ++i) {
    powers.push_back(std::async(std::launch::async, [&] {
      return running.Send("POST", "/api/power/on",
                          R"({"bmc_address":")" + bmc.url() + R"(","bmc_password":"pw"})");
    }));
  }
  ASSERT_TRUE(bmc.WaitForRequests(3, 10s));  // every handler is now waiting on the BMC

  auto [health, err] = running.Send("GET", "/health");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(health.status, 200);
  auto [nudge, err2] = running.Send("POST", "/api/notify/update_servers");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(nudge.status, 200);
  // Both answered while the power requests were still waiting on the BMC.
  EXPECT_EQ(powers[0].wait_for(0s), std::future_status::timeout);

  for (auto& power : powers) {
    ASSERT_EQ(power.wait_for(15s), std::future_status::ready);
    auto [res, err3] = power.get();
    ASSERT_FALSE(err3) << err3.message();
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("\"Message\": \"Power On server got error: "), std::string::npos)
        << res.body;
  }
}

}  // namespace
}  // namespace vardel::api
