// The agent's executable in server mode puts images into the simulated fleet's virtual
// media through its remote API, as the control plane would: a boot from an image that the
// simulated BMC records, the slots as they are, an eject, and a BMC whose slot will not let
// go, which leaves nothing of the agent's inserted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::FakeHttpServer;
using vardel::testing::ScriptedAnswer;
using vardel::testing::TempDir;

// Distinct from every other text the simulator sends, so that finding it in the log means
// the agent logged it.
constexpr char kBmcPassword[] = "bmc-pw-media-3e81";

class VirtualMediaE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                        {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit",
                         "--bmc-media-stuck=1", std::string("--bmc-password=") + kBmcPassword},
                        {}),
              "");
    ASSERT_TRUE(sim.WaitForLine("READY", 60s));
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("install-service") &&
                endpoints.count("sim") && endpoints.count("bmc-control"));
    Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
    Json install = Request("GET", endpoints["sim"] + "/shared?key=install-service");
    ASSERT_TRUE(cp.is_object() && install.is_object());
    images.SetDefault("HEAD", "/images/installer.iso", ScriptedAnswer::Text(200, ""));

    AgentConfig cfg;
    cfg.access_key = cp.value("access_key", "");
    cfg.secret_key = cp.value("secret_key", "");
    cfg.vardel_api_host = cp.value("host", "");
    cfg.netinstall_api_host = endpoints["install-service"];
    cfg.token = install.value("token", "");
    // The image server is this test's, on loopback.
    cfg.extra = "bmc_timeout: 10\nvnc_allowed_networks: [\"127.0.0.0/8\"]\n";
    ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}})) << agent.log();
  }

  Json Bmc(const std::string& address) {
    for (const Json& b : Request("GET", endpoints["bmc-control"] + "/sim/bmcs")) {
      if (b.value("address", "") == address) return b;
    }
    return Json();
  }
  // The slots of the BMC at `address` holding `image`.
  std::vector<std::string> Holding(const std::string& address, const std::string& image) {
    std::vector<std::string> out;
    const Json bmc = Bmc(address);  // kept: the loop reads into it
    for (const Json& s : bmc["virtual_media"]["slots"]) {
      if (s.value("image", "") == image) out.push_back(s.value("path", ""));
    }
    return out;
  }
  std::string BmcBody(const Json& server) {
    return R"("bmc_address":")" + server.value("bmc_address", "") + R"(","bmc_username":")" +
           server.value("bmc_username", "") + R"(","bmc_password":")" +
           server.value("bmc_password", "") + "\"";
  }

  TempDir dir{"vardel-media"};
  BackgroundProcess sim;
  std::map<std::string, std::string> endpoints;
  FakeHttpServer images;
  Agent agent;
};

TEST_F(VirtualMediaE2ETest, BootFromAnImageAndLeaveNothingBehind) {
  Json servers = Request("GET", endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(servers.is_array() && servers.size() >= 2u) << servers.dump();
  // The BMC whose CD slot is stuck, and one without a quirk of its media.
  Json plain, stuck;
  for (const Json& server : servers) {
    const Json quirks = Bmc(server.value("bmc_address", ""))["quirks"];
    const bool is_stuck = std::find(quirks.begin(), quirks.end(), "media-stuck") != quirks.end();
    if (is_stuck && stuck.is_null()) stuck = server;
    if (quirks.empty() && plain.is_null()) plain = server;
  }
  ASSERT_FALSE(plain.is_null() || stuck.is_null()) << servers.dump();
  const std::string address = plain.value("bmc_address", "");
  const std::string image = images.url() + "/images/installer.iso";
  const std::string with_login =
      "http://deploy:img-secret-55@127.0.0.1:" + std::to_string(images.port()) +
      "/images/installer.iso";

  CommandResult boot =
      agent.Call("/api/virtual_media/boot", "{" + BmcBody(plain) + R"(,"image_url":")" +
                                                with_login + R"(","restart_mode":"UEFI"})");
  EXPECT_EQ(boot.exit_status, 0) << boot.err << agent.log();
  auto [answer, bad] = JsonParse(boot.out);
  ASSERT_FALSE(bad) << boot.out;
  EXPECT_EQ(answer.value("Status", ""), "Success") << boot.out;
  const std::string slot = answer.value("Message", "");
  Json state = Bmc(address);
  EXPECT_EQ(Holding(address, image).size(), 1u) << state.dump();
  EXPECT_EQ(state["virtual_media"]["media_boots"].size(), 1u) << state.dump();
  EXPECT_EQ(images.Requests("HEAD", "/images/installer.iso").size(), 1u);

  // The slots as the BMC holds them, the agent's marked.
  CommandResult info = agent.Call("/api/virtual_media/info", "{" + BmcBody(plain) + "}");
  EXPECT_EQ(info.exit_status, 0) << info.err;
  auto [slots, slots_bad] = JsonParse(info.out);
  ASSERT_FALSE(slots_bad) << info.out;
  bool marked = false;
  for (const Json& s : slots["Slots"]) {
    if (s.value("path", "") == slot) marked = s.value("inserted_by_agent", false);
  }
  EXPECT_TRUE(marked) << info.out;
  const std::string state_file =
      agent.socket().substr(0, agent.socket().rfind('/')) + "/virtual-media.json";
  EXPECT_NE(vardel::testing::ReadFileOrEmpty(state_file).find(slot), std::string::npos);

  CommandResult eject = agent.Call("/api/virtual_media/eject", "{" + BmcBody(plain) + "}");
  EXPECT_EQ(eject.exit_status, 0) << eject.err << agent.log();
  EXPECT_TRUE(vardel::testing::PollUntil([&] { return Holding(address, image).empty(); }, 10s))
      << Bmc(address).dump();
  EXPECT_EQ(vardel::testing::ReadFileOrEmpty(state_file).find(slot), std::string::npos);

  // A slot that will not let its media go: the insert fails naming why, and nothing of the
  // agent's is left in any slot.
  const std::string stuck_address = stuck.value("bmc_address", "");
  CommandResult refused = agent.Call("/api/virtual_media/boot",
                                     "{" + BmcBody(stuck) + R"(,"image_url":")" + image + "\"}");
  EXPECT_NE(refused.out.find("Boot server from virtual media got error: slot_busy: "),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(Holding(stuck_address, image).empty()) << Bmc(stuck_address).dump();
  EXPECT_TRUE(Bmc(stuck_address)["virtual_media"]["media_boots"].empty());

  const std::string log = agent.log();
  EXPECT_EQ(log.find("img-secret-55"), std::string::npos);
  EXPECT_EQ(log.find(kBmcPassword), std::string::npos);
}

}  // namespace
}  // namespace vardel::integration
