// The Redfish driver against the simulated BMCs of fleet-sim: the real executable's -I and
// -C console commands, and the driver's actions checked against the simulator's state.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "bmc/redfish_manager.h"
#include "net/http_client.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

constexpr const char* kUser = "admin";
// Handed to the simulator as its BMC password and to the agent as the login, and also the text the
// console test searches for in the output, so it must stay distinct from anything the agent prints
// normally.
constexpr const char* kPassword = "Sim-Redfish-pw";

// BMC 0 plain, 1 a Dell that wants If-Match and upper-case targets, 2 Nettrix, 3 answers
// 500, 4 never answers.
class RedfishFleetTest : public ::testing::Test {
 protected:
  // Brings up a new simulator for each test, so power states, reset lists and boot overrides
  // changed by one test don't reach the next. Faults are assigned by BMC index, and the tests rely
  // on those indexes.
  void SetUp() override {
#ifndef VARDEL_FLEET_SIM_BIN
    // Skipping here in SetUp also keeps the test body from running, so nothing below ever sees an
    // empty endpoint map.
    GTEST_SKIP() << "fleet-sim is not built";
#else
    ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                        {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--modules=bmc,sim",
                         "--bmcs=5", "--bmc-vendors=default,dell,nettrix",
                         std::string("--bmc-password=") + kPassword, "--bmc-if-match=1",
                         "--bmc-upper-case=1", "--bmc-500=3", "--bmc-hang=4"}),
              "");
    ASSERT_TRUE(sim.WaitForLine("READY", std::chrono::seconds(60)));
    // The endpoints are parsed from lines the simulator has already printed, so this has to follow
    // the wait for READY. The loop then checks every name, because a later endpoints[...] on a
    // missing key would silently insert an empty address.
    endpoints = vardel::testing::SimEndpoints(sim.lines());
    for (const char* name : {"bmc-0", "bmc-1", "bmc-2", "bmc-3", "bmc-4", "bmc-control"}) {
      ASSERT_TRUE(endpoints.count(name)) << name;
    }
#endif
  }

  // The simulator's view of one BMC.
  Json SimState(int index) {
    // Each call makes a fresh request, so a caller must call again after an action to see its
    // effect. A transport error, a status other than 200, a body that isn't an array or an index
    // past its end all give a null Json.
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    net::HttpClient client(options);
    net::HttpRequest req;
    req.url = endpoints["bmc-control"] + "/sim/bmcs";
    auto [res, err] = client.Do(req);
    if (err || res.status != 200) return Json();
    auto [doc, perr] = JsonParse(res.body);
    return !perr && doc.is_array() && index < static_cast<int>(doc.size()) ? doc[index] : Json();
  }

  // Runs a console command and returns its JSON answer after the announcement line.
  Json RunJson(const std::vector<std::string>& args, const std::string& announcement) {
    CommandResult r = RunAgent(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // rfind with position 0 tests for a prefix only. EXPECT doesn't stop the helper, so the same
    // test is repeated below to return before substr cuts at the wrong place.
    EXPECT_EQ(r.out.rfind(announcement, 0), 0u) << r.out;
    if (r.out.rfind(announcement, 0) != 0) return Json();
    std::string rest = r.out.substr(announcement.size());
    // Checks the raw text, since the layout is lost once the JSON is parsed.
    EXPECT_NE(rest.find("\n\t\""), std::string::npos) << "tab-indented JSON expected: " << rest;
    auto [doc, err] = JsonParse(rest);
    EXPECT_FALSE(err) << rest;
    return doc;
  }

  // Declared before the simulator because members are destroyed in reverse order: the process
  // object goes first, then the directory holding its state.
  TempDir dir{"vardel-redfish"};
  BackgroundProcess sim;
  std::map<std::string, std::string> endpoints;
};

TEST_F(RedfishFleetTest, ConsoleInventoryCommands) {
  struct Case {
    const char* bmc;
    // The word passed with -M; the next field is the name expected back, which can differ, as with
    // "dell" and "Dell Inc.".
    const char* manufacturer_word;
    const char* manufacturer;
    const char* serial;  // Dell reports its service tag
  };
  const std::vector<Case> cases = {
      {"bmc-0", "default", "Contoso", "SIMSN00000"},
      {"bmc-1", "dell", "Dell Inc.", "ST00001"},
      {"bmc-2", "Nettrix", "Nettrix", "SIMSN00002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bmc);
    const std::vector<std::string> bmc_args = {"-A", endpoints[c.bmc], "-U", kUser,
                                               "-P", kPassword,        "-M", c.manufacturer_word};
    std::vector<std::string> args = {"-I"};
    args.insert(args.end(), bmc_args.begin(), bmc_args.end());
    Json basic = RunJson(args, "vardel-agent collect BMC power info\n");
    EXPECT_EQ(basic.value("manufacturer", ""), c.manufacturer);
    EXPECT_EQ(basic.value("serialNumber", ""), c.serial);
    EXPECT_EQ(basic.value("powerState", ""), "On");
    // The default of -1 tells a missing field from a real zero: the power command must report the
    // memory size, as 0, while leaving out the processor and memory lists.
    EXPECT_EQ(basic.value("memorySizeGiB", -1), 0);
    EXPECT_FALSE(basic.contains("processors"));
    EXPECT_FALSE(basic.contains("memory"));

    // Only the command changes; address, login and manufacturer word stay in place behind it, so
    // both answers describe the same BMC.
    args[0] = "-C";
    Json full = RunJson(args, "vardel-agent collect BMC info\n");
    EXPECT_EQ(full.value("serialNumber", ""), c.serial);
    // Eight modules of 16384 MiB make 131072 MiB, or 128 GiB. The totals below are sums over two
    // processors: 32 cores and 64 threads.
    EXPECT_EQ(full.value("memorySizeGiB", -1), 8 * 16384 / 1024);
    EXPECT_EQ(full.value("totalCores", -1), 2 * 16);
    EXPECT_EQ(full.value("totalThreads", -1), 2 * 32);
    ASSERT_TRUE(full["processors"].is_array());
    EXPECT_EQ(full["processors"].size(), 2u);
    ASSERT_TRUE(full["memory"].is_array());
    ASSERT_EQ(full["memory"].size(), 8u);
    EXPECT_EQ(full["memory"][0].value("name", ""), "DIMM.1");
    EXPECT_EQ(full["memory"][0].value("capacityMiB", -1), 16384);
  }

  CommandResult wrong = RunAgent({"-I", "-A", endpoints["bmc-0"], "-U", kUser, "-P", "nope"});
  // The whole of stdout is compared, so the announcement still comes first on failure and the
  // error follows on one line. The failed self ID lookup is reported on stderr instead.
  EXPECT_EQ(wrong.out,
            "vardel-agent collect BMC power info\n"
            "Collect server power info got error: the BMC refused user admin: Invalid "
            "username or password (GET /redfish/v1/Systems)\n");
  EXPECT_NE(wrong.err.find("Collect self ID for " + endpoints["bmc-0"] +
                           " got error: the BMC refused user admin: Invalid username or password"),
            std::string::npos)
      << wrong.err;

  // The trailing slash added to the address must not show up as a double slash in the path of the
  // reported request.
  CommandResult failing =
      RunAgent({"-C", "-A", endpoints["bmc-3"] + "/", "-U", kUser, "-P", kPassword});
  EXPECT_EQ(failing.out,
            "vardel-agent collect BMC info\nCollect server info got error: Request Error: 500 (GET "
            "/redfish/v1/Systems)\n");
  for (const CommandResult* r : {&wrong, &failing}) {
    EXPECT_EQ(r->out.find(kPassword), std::string::npos);
    EXPECT_EQ(r->err.find(kPassword), std::string::npos);
  }
}

TEST_F(RedfishFleetTest, DriverActionsChangeTheSimulatedBmc) {
  // The Dell refuses "Pxe" (400, then 404 on SD), takes "PXE" with the system's tag.
  auto dell = bmc::createRedfishManager(endpoints["bmc-1"], kUser, kPassword, "dell", 10);
  EXPECT_EQ(dell->Describe()["selfID"], "System.Embedded.1");
  // The actions return an error that tests false on success, hence ASSERT_FALSE throughout.
  ASSERT_FALSE(dell->RestartFromPxe("UEFI"));
  Json state = SimState(1);
  EXPECT_EQ(state.value("boot_override_target", ""), "PXE");
  EXPECT_EQ(state.value("boot_override_mode", ""), "UEFI");
  EXPECT_EQ(state["resets"], Json::array({"ForceRestart"}));
  // The restart used up the one-time override.
  EXPECT_EQ(state["boots"], Json::array({"PXE (UEFI)"}));
  EXPECT_EQ(state.value("boot_override_enabled", ""), "Disabled");

  // The steps build on each other: the server must be off here so that the network start below is
  // recorded as a plain "On" rather than another "ForceRestart". The simulator's reset and boot
  // lists accumulate, so the later checks include the earlier entries.
  ASSERT_FALSE(dell->PowerOff());
  EXPECT_EQ(dell->CollectPowerState().value, "Off");
  // No mode asked: the system keeps the one it has.
  ASSERT_FALSE(dell->StartFromPxe(""));
  state = SimState(1);
  EXPECT_EQ(state.value("power_state", ""), "On");
  EXPECT_EQ(state.value("boot_override_mode", ""), "UEFI");
  EXPECT_EQ(state["resets"], Json::array({"ForceRestart", "ForceOff", "On"}));
  EXPECT_EQ(state["boots"], Json::array({"PXE (UEFI)", "PXE (UEFI)"}));

  // The VNC service wants the tag too: the 412 answer carries it.
  auto [text, vnc_err] = dell->UpdateVNCPassword("vnc-pass");
  ASSERT_FALSE(vnc_err) << vnc_err.message();
  EXPECT_NE(text.find("Successfully Completed Request"), std::string::npos) << text;
  EXPECT_TRUE(SimState(1).value("vnc_password_set", false));

  auto plain = bmc::createRedfishManager(endpoints["bmc-0"], kUser, kPassword, "default", 10);
  ASSERT_FALSE(plain->RestartFromHDD(""));
  // This BMC gets the mixed-case "Hdd", whereas the Dell above ended up with the upper-case "PXE".
  EXPECT_EQ(SimState(0).value("boot_override_target", ""), "Hdd");
  ASSERT_FALSE(plain->Shutdown());
  EXPECT_EQ(SimState(0).value("power_state", ""), "Off");
  auto [info, info_err] = plain->CollectServerInfo();
  ASSERT_FALSE(info_err) << info_err.message();
  EXPECT_EQ(info->PowerState, "Off");
  EXPECT_EQ(info->Memory.size(), 8u);
}

TEST_F(RedfishFleetTest, SilentBmcIsBoundedByTheTimeout) {
  // The last argument is the timeout, cut from the 10 used elsewhere to 1 so the test fails fast
  // on a BMC that never answers.
  auto silent = bmc::createRedfishManager(endpoints["bmc-4"], kUser, kPassword, "default", 1);
  // Creating the manager succeeds even though the BMC is silent; the self ID is just left empty,
  // and the timeout surfaces as an error from the next call.
  EXPECT_EQ(silent->Describe()["selfID"], "");
  auto [state, err] = silent->CollectPowerState();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  // The other BMCs keep answering while one hangs.
  auto plain = bmc::createRedfishManager(endpoints["bmc-0"], kUser, kPassword, "default", 10);
  EXPECT_EQ(plain->CollectPowerState().value, "On");
}

}  // namespace
}  // namespace vardel::integration
