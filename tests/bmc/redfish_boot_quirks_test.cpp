// Boot overrides and resets against the simulator's boot and power quirks, served in
// process: the requests each BMC saw, the override it holds afterwards, whether the system
// started from the network, and what the driver answered.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "redfish_test_util.h"
#include "sim_bmc_farm.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using fleetsim::BmcQuirks;
using fleetsim::SimBmc;
using redfish_test::LogCapture;

// Runs a table of orders, each against its own simulated BMC. Serve starts the BMC and returns a
// RedfishManager pointed at it; a row may first act on the BMC directly, then gives the driver its
// order. The BMC object is shared with the test, which afterwards reads the request log, the boot
// override, the network boots and the reset records straight from it, without sending further
// requests. Expected requests are written as text and compared in full, so one request more, less
// or in another order fails the row.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Qu1rk-pw-77";
// The system "1" in these paths is also the one Serve gives to GeneralPathGenerator; the two have
// to change together.
constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kSD = "/redfish/v1/Systems/1/SD";
constexpr const char* kSettings = "/redfish/v1/Systems/1/Settings";
constexpr const char* kReset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";

// Builds a request in the form redfish_test::Summary gives a recorded one, with no trailing space
// when rest is empty. The if-match tag shows which writes the BMC took: it is still W/"1" on the
// second try in refused_twice, but W/"2" in not_kept, where the first PATCH was answered 200.
std::string R(const std::string& method, const std::string& path, const std::string& rest = "") {
  return method + " " + path + (rest.empty() ? "" : " " + rest);
}

class BootQuirksTest : public SimBmcFarmTest {
 protected:
  // Returns the driver and hands the BMC back through the out parameter, so the test can look at
  // its state after the order. The request log is on from the start and so also holds what a row's
  // before step sends.
  std::unique_ptr<RedfishManager> Serve(const BmcQuirks& quirks, const std::string& serial,
                                        std::shared_ptr<SimBmc>* bmc) {
    fleetsim::BmcInventory inventory;
    inventory.serial = serial;
    *bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    (*bmc)->KeepRequestLog(SimBmc::kMaxRequestRecords);
    auto [url, err] = farm_->Serve(*bmc);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(err) << err.message();
    return std::make_unique<RedfishManager>(NewRedfishClient(url, kUser, kPassword, 5), "default",
                                            std::make_unique<GeneralPathGenerator>("1"));
  }
};

// Switches on the one quirk the member pointer names and leaves the others at their defaults:
// With(&BmcQuirks::busy) is a BMC that differs from the polite one in that flag alone.
BmcQuirks With(bool BmcQuirks::*quirk) {
  BmcQuirks q;
  q.*quirk = true;
  return q;
}

TEST_F(BootQuirksTest, EveryQuirkBootsFromTheNetworkOrSaysWhyNot) {
  struct Case {
    std::string name;
    BmcQuirks quirks;
    std::string serial;  // the weak-etag BMCs add "-gzip" to the tag by its last character
    // May be null. Requests it sends come first in want_seen, as the ForceOff does in the
    // transition rows.
    std::function<void(SimBmc&)> before;  // what happened to the BMC before the order
    std::function<Error(RedfishManager&)> order;
    std::vector<std::string> want_seen;
    std::string want_error;  // "" for success
    // A one-time override used up by the start reads "Disabled Pxe Legacy"; one still waiting
    // reads "Once Pxe Legacy", as after the reset refused with 503. An empty target leaves two
    // spaces: "Disabled  Legacy".
    std::string want_held;   // "Enabled Target Mode" the BMC holds afterwards
    int64_t want_network_boots;
    // The why is empty for a reset that was taken, so the trailing space in "ForceRestart 204 "
    // belongs to the value.
    std::string want_last_reset;  // "Type status why" of the last reset asked, "" for none
  };
  auto restart_pxe = [](const std::string& mode) {
    // Copies mode, since the returned order runs long after the argument of restart_pxe is gone.
    return [mode](RedfishManager& d) { return d.RestartFromPxe(mode); };
  };
  const std::string legacy = "Pxe/Legacy";
  const std::string upper = "PXE/Legacy";
  // What both attempts of a BMC that refuses the system's PATCH with a 400 send.
  auto refused_twice = [&](const std::string& mode) {
    // Each attempt tries the system first and the SD path next, with a fresh GET before each
    // PATCH; the second attempt only changes the spelling from Pxe to PXE.
    return std::vector<std::string>{
        R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" Pxe/" + mode),
        R("GET", kSD),  R("PATCH", kSD, "Pxe/" + mode),
        R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" PXE/" + mode),
        R("GET", kSD),  R("PATCH", kSD, "PXE/" + mode)};
  };
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    // a is the lambda's own copy, so a shared list such as busy_seen stays unchanged for the next
    // row.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Every attempt of a board that answers 200 and keeps less than it was sent: each PATCH is
  // read back, and the fallbacks follow. It takes only the mixed-case word: "PXE" is refused,
  // and so is the SD path.
  const std::vector<std::string> not_kept = {R("GET", kSys),
                                             R("PATCH", kSys, "if-match=W/\"1\" " + legacy),
                                             R("GET", kSys),
                                             R("GET", kSys),
                                             R("PATCH", kSys, "if-match=W/\"2\" " + upper),
                                             R("GET", kSD),
                                             R("PATCH", kSD, upper),
                                             R("GET", kSys),
                                             R("PATCH", kSys, "if-match=W/\"2\" Pxe/?"),
                                             R("GET", kSys)};
  BmcQuirks transition = With(&BmcQuirks::transition);
  BmcQuirks settling = transition;
  // Lets the power-off finish after a second. The plain transition quirk keeps the system in
  // PoweringOff for as long as its row runs.
  settling.transition_for = std::chrono::seconds(1);
  auto power_off = [](SimBmc& bmc) {
    fleetsim::SimRequest off{"POST", kReset, {}, R"({"ResetType":"ForceOff"})", ""};
    // A fixed string, not built from kUser and kPassword: changing either constant means changing
    // this header too.
    off.headers["Authorization"] = {"Basic YWRtaW46UXUxcmstcHctNzc="};
    // Goes to the BMC directly, so the driver knows nothing of the power-off. A failed ASSERT
    // leaves only this lambda, and the row then runs on.
    ASSERT_EQ(bmc.Handle(off).status, 204);
    ASSERT_EQ(bmc.PowerState(), "PoweringOff");
  };
  // The fourth request, the reset, is answered 503 ("Retry in 1 seconds"; the rest after a
  // 503 is 5 s at least).
  BmcQuirks busy = With(&BmcQuirks::busy);
  // Four hits the reset only because GET, PATCH and the read-back come before it. If the driver
  // sent one request more or less there, the 503 would fall on another request and both busy rows
  // would test something else.
  busy.busy_every = 4;
  busy.busy_retry_in = 1;
  const std::vector<std::string> busy_seen = {R("GET", kSys),
                                              R("PATCH", kSys, "if-match=W/\"1\" " + legacy),
                                              R("GET", kSys), R("POST", kReset, "ForceRestart")};
  // In the expected requests "Pxe/?" is an override sent without a mode. In the boot-no-mode rows
  // the driver gets there after both spellings were refused and a further GET showed the BMC's
  // mode: Legacy is what was asked, so the mode can be left out, while for UEFI it stops with an
  // error and sends no reset.
  const std::vector<Case> cases = {
      {"polite: today's requests and one read-back",
       {},
       "SN0",
       nullptr,
       restart_pxe(""),
       {R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" " + legacy), R("GET", kSys),
        R("POST", kReset, "ForceRestart")},
       "",
       "Disabled Pxe Legacy",
       1,
       "ForceRestart 204 "},
      {"boot-reverts: 200 and only the target kept", With(&BmcQuirks::boot_reverts), "SN0", nullptr,
       restart_pxe("Legacy"), not_kept,
       "The BMC did not keep the boot override (asked Pxe, Once, Legacy): it holds "
       "BootSourceOverrideTarget Pxe, BootSourceOverrideEnabled Disabled, BootSourceOverrideMode "
       "Legacy",
       "Disabled Pxe Legacy", 0, ""},
      {"boot-reverts-all: 200 and nothing kept", With(&BmcQuirks::boot_reverts_all), "SN0", nullptr,
       restart_pxe("Legacy"), not_kept,
       "The BMC did not keep the boot override (asked Pxe, Once, Legacy): it holds "
       "BootSourceOverrideTarget None, BootSourceOverrideEnabled Disabled, BootSourceOverrideMode "
       "Legacy",
       "Disabled  Legacy", 0, ""},
      {"boot-no-mode, the mode asked is the BMC's: the override without it",
       With(&BmcQuirks::boot_no_mode), "SN0", nullptr, restart_pxe("Legacy"),
       then(refused_twice("Legacy"), {R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" Pxe/?"),
                                      R("GET", kSys), R("POST", kReset, "ForceRestart")}),
       "", "Disabled Pxe Legacy", 1, "ForceRestart 204 "},
      {"boot-no-mode, another mode asked: fails and says so", With(&BmcQuirks::boot_no_mode), "SN0",
       nullptr, restart_pxe("UEFI"), then(refused_twice("UEFI"), {R("GET", kSys)}),
       "The BMC refuses to write BootSourceOverrideMode and boots in mode Legacy, not the UEFI "
       "asked: boot override not set",
       "Disabled  Legacy", 0, ""},
      {"settings-object: the override through @Redfish.Settings, kept until the start",
       With(&BmcQuirks::settings_object), "SN0", nullptr, restart_pxe("Legacy"),
       then(refused_twice("Legacy"), {R("GET", kSys), R("GET", kSettings),
                                      R("PATCH", kSettings, "if-match=W/\"1\" " + legacy),
                                      R("GET", kSettings), R("POST", kReset, "ForceRestart")}),
       "", "Disabled Pxe Legacy", 1, "ForceRestart 204 "},
      {"weak-etag with the -gzip suffix: the strong form refused too, then no If-Match",
       With(&BmcQuirks::weak_etag),
       "SN0",
       nullptr,
       restart_pxe("Legacy"),
       {R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1-gzip\" " + legacy),
        R("PATCH", kSys, "if-match=W/\"1-gzip\" " + legacy), R("GET", kSys),
        R("PATCH", kSys, "if-match=W/\"1-gzip\" " + upper),
        R("PATCH", kSys, "if-match=W/\"1-gzip\" " + upper), R("GET", kSys),
        R("PATCH", kSys, "if-match=\"1-gzip\" " + legacy), R("PATCH", kSys, legacy), R("GET", kSys),
        R("POST", kReset, "ForceRestart")},
       "",
       "Disabled Pxe Legacy",
       1,
       "ForceRestart 204 "},
      {"weak-etag: the strong form taken",
       With(&BmcQuirks::weak_etag),
       "SN1",
       nullptr,
       restart_pxe("Legacy"),
       {R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" " + legacy),
        R("PATCH", kSys, "if-match=W/\"1\" " + legacy), R("GET", kSys),
        R("PATCH", kSys, "if-match=W/\"1\" " + upper),
        R("PATCH", kSys, "if-match=W/\"1\" " + upper), R("GET", kSys),
        R("PATCH", kSys, "if-match=\"1\" " + legacy), R("GET", kSys),
        R("POST", kReset, "ForceRestart")},
       "",
       "Disabled Pxe Legacy",
       1,
       "ForceRestart 204 "},
      {"reset-types: a restart from PXE uses an allowed type",
       With(&BmcQuirks::reset_types),
       "SN0",
       nullptr,
       restart_pxe("Legacy"),
       {R("GET", kSys), R("PATCH", kSys, "if-match=W/\"1\" " + legacy), R("GET", kSys),
        R("POST", kReset, "ForceRestart")},
       "",
       "Disabled Pxe Legacy",
       1,
       "ForceRestart 204 "},
      {"reset-types: a type not allowed is refused before it is sent",
       With(&BmcQuirks::reset_types),
       "SN0",
       nullptr,
       [](RedfishManager& d) {
         // The power reading shows the allowed types.
         if (auto [state, err] = d.CollectPowerState(); err) return err;
         // GracefulShutdown is not among On, ForceOff and ForceRestart, so two GETs and no POST
         // are expected, and the BMC has no reset on record.
         return d.Shutdown();
       },
       {R("GET", kSys), R("GET", kSys)},
       "Reset type GracefulShutdown is not allowed by the BMC (allowed: On, ForceOff, "
       "ForceRestart)",
       "Disabled  Legacy",
       0,
       ""},
      {"reset-types: a fresh driver reads the allowed types before it sends",
       With(&BmcQuirks::reset_types),
       "SN0",
       nullptr,
       [](RedfishManager& d) { return d.Shutdown(); },
       {R("GET", kSys)},
       "Reset type GracefulShutdown is not allowed by the BMC (allowed: On, ForceOff, "
       "ForceRestart)",
       "Disabled  Legacy",
       0,
       ""},
      {"busy: an order's reset refused with 503 is sent again after the rest", busy, "SN0", nullptr,
       [](RedfishManager& d) {
         // Without this call the same 503 ends the order, as the next row shows. No stepped clock
         // is set here, so the rest before the second reset passes in real time.
         d.client().ServeOneOrder();
         return d.RestartFromPxe("Legacy");
       },
       then(busy_seen, {R("POST", kReset, "ForceRestart")}), "", "Disabled Pxe Legacy", 1,
       "ForceRestart 204 "},
      // The BMC still rests when the override is to be put back: the answer says it is set.
      {"busy: a reset refused with 503 outside an order is not sent again", busy, "SN0", nullptr,
       restart_pxe("Legacy"), busy_seen,
       "Update power state request got error: 503; the boot override is still set "
       "(BootSourceOverrideTarget Pxe, Once)",
       "Once Pxe Legacy", 0, "ForceRestart 503 busy"},
      {"transition: On refused with 409 while the system powers off, asked again once Off",
       settling,
       "SN0",
       power_off,
       [](RedfishManager& d) {
         // The second look at the system comes after the BMC has settled.
         d.SettlePoll = std::chrono::milliseconds(1500);
         // The poll has to be longer than the one second of settling: a shorter one could still
         // find PoweringOff and add GETs to the expected requests.
         return d.StartFromPxe("Legacy");
       },
       {R("POST", kReset, "ForceOff"), R("GET", kSys),
        R("PATCH", kSys, "if-match=W/\"2\" " + legacy), R("GET", kSys), R("POST", kReset, "On"),
        R("GET", kSys), R("POST", kReset, "On")},
       "",
       "Disabled Pxe Legacy",
       1,
       "On 204 "},
      {"transition: On refused with 409 while the system stays powering off",
       transition,
       "SN0",
       power_off,
       [](RedfishManager& d) {
         // Bounds the wait for a system that does not settle, so the row gives up after about a
         // second.
         d.SettleWait = std::chrono::milliseconds(1000);
         d.SettlePoll = std::chrono::milliseconds(600);
         // The power-off moved the tag from 1 to 2 and the override moved it to 3, hence W/"3" on
         // the PATCH that puts the target back to None.
         return d.StartFromPxe("Legacy");
       },
       {R("POST", kReset, "ForceOff"), R("GET", kSys),
        R("PATCH", kSys, "if-match=W/\"2\" " + legacy), R("GET", kSys), R("POST", kReset, "On"),
        R("GET", kSys), R("GET", kSys), R("PATCH", kSys, "if-match=W/\"3\" None/Legacy")},
       "Update power state request got error: 409: the BMC refused On while the system changes "
       "its power state; try again once the power state has settled; the boot device was "
       "restored (BootSourceOverrideTarget None, Disabled)",
       "Disabled None Legacy",
       0,
       "On 409 the system is PoweringOff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SimBmc> bmc;
    auto driver = Serve(c.quirks, c.serial, &bmc);
    if (c.before) c.before(*bmc);
    // Starts after the before step, so the captured lines are those of the driver's order.
    LogCapture logs;
    Error err = c.order(*driver);
    auto lines = logs.Lines();
    EXPECT_EQ(err.message(), c.want_error);
    // An error with an empty message would pass the comparison above in a success row, so the
    // error flag is checked as well.
    EXPECT_EQ(!err, c.want_error.empty());
    std::vector<std::string> seen;
    for (const auto& r : bmc->RequestLog()) seen.push_back(redfish_test::Summary(r));
    EXPECT_EQ(seen, c.want_seen);
    EXPECT_EQ(bmc->BootEnabled() + " " + bmc->BootTarget() + " " + bmc->BootMode(), c.want_held);
    // Tells a start from the network apart from a mere reset: a 204 alone does not show that the
    // override was used.
    EXPECT_EQ(bmc->NetworkBoots(), c.want_network_boots);
    auto resets = bmc->ResetRecords();
    // Stays empty when no reset reached the BMC; one that was asked and refused still leaves a
    // record, such as "ForceRestart 503 busy".
    std::string last_reset;
    if (!resets.empty()) {
      last_reset =
          resets.back().type + " " + std::to_string(resets.back().status) + " " + resets.back().why;
    }
    EXPECT_EQ(last_reset, c.want_last_reset);
    // A failure before any reset is said at error level (a reset's answer is logged at
    // info level, whatever it is).
    if (!c.want_error.empty() && c.want_last_reset.empty()) {
      // Looks for the first 40 characters of the message, so the log line need not carry all of
      // it.
      EXPECT_TRUE(redfish_test::HasLogLine(lines, 'E', c.want_error.substr(0, 40)));
    }
    // Holds for success rows too: whatever the driver logs, the password must not be in it.
    for (const auto& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vardel::bmc
