// The driver against the shapes of Redfish services other than the simulator's own (the
// layouts of fleet-sim, served in process): what it asks, what it reads, what an order does
// and what the BMC holds afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "sim_bmc_farm.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using fleetsim::BmcLayout;
using fleetsim::BmcQuirks;
using fleetsim::SimBmc;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Sh4pe-pw-31";

BmcQuirks Layout(std::initializer_list<const char*> names) {
  BmcQuirks q;
  for (const char* n : names) EXPECT_TRUE(q.layout.Set(n)) << n;
  return q;
}

struct Served {
  std::shared_ptr<SimBmc> bmc;
  std::string url;
  std::shared_ptr<RedfishManager> driver;  // built as the factory builds it

  // "GET /path?query", in order.
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const auto& r : bmc->RequestLog()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }
  bool Asked(const std::string& part) const {
    for (const auto& s : Seen()) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class ShapesTest : public SimBmcFarmTest {
 protected:
  static Served Serve(const BmcQuirks& quirks, RedfishAuth auth = RedfishAuth::kBasic) {
    fleetsim::BmcInventory inventory;
    inventory.serial = "SN-31";
    Served s;
    s.bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    s.bmc->KeepRequestLog(SimBmc::kMaxRequestRecords);
    auto [url, err] = farm_->Serve(s.bmc);
    EXPECT_FALSE(err) << err.message();
    s.url = url;
    auto client = NewRedfishClient(url, kUser, kPassword, 5);
    client->SetAuth(auth);
    s.driver = NewRedfishManager(std::move(client), "default");
    return s;
  }
};

// Every shape of a service is read to the same inventory (or the failure that says why),
// through the links it gives.
TEST_F(ShapesTest, InventoryOfEveryShape) {
  struct Case {
    std::string name;
    BmcQuirks quirks;
    std::string want_error;  // "" for success
    size_t want_cpus;        // records
    size_t want_dimms;
    int64_t want_cores;  // totals
    int64_t want_gib;
    std::string want_serial;
    std::string not_asked;  // a request that must not go out ("" none)
    // Of building the driver and one inventory (the firmware's: the manager, the update
    // service, its FirmwareInventory and, without $expand, its 3 members).
    size_t max_requests;
  };
  // The simulator's own shape: 2 CPUs of 16 cores, 8 DIMMs of 16 GiB.
  const std::vector<Case> cases = {
      {"own shape", {}, "", 2, 8, 32, 128, "SN-31", "", 21},
      {"a virtual system listed first", Layout({"virtual-first"}), "", 2, 8, 32, 128, "SN-31",
       "/vm0/Processors", 23},
      {"no Memory link", Layout({"no-memory-link"}), "", 2, 0, 32, 0, "SN-31", "/Memory", 12},
      {"no Processors link", Layout({"no-processors-link"}), "", 0, 8, 0, 128, "SN-31",
       "/Processors", 18},
      {"collections at paths of their own", Layout({"own-paths"}), "", 2, 8, 32, 128, "SN-31",
       "/Systems/1/Processors", 21},
      {"paged collections", Layout({"paged"}), "", 2, 8, 32, 128, "SN-31", "", 24},
      {"absolute member links", Layout({"absolute-links"}), "", 2, 8, 32, 128, "SN-31",
       "https:", 21},
      {"relative member links", Layout({"relative-links"}), "", 2, 8, 32, 128, "SN-31", "", 21},
      {"trailing slashes", Layout({"trailing-slash"}), "", 2, 8, 32, 128, "SN-31", "", 21},
      {"GPUs and absent slots", Layout({"gpus-absent"}), "", 5, 10, 32, 128, "SN-31", "", 26},
      {"identity only on the chassis", Layout({"chassis-identity"}), "", 2, 8, 32, 128, "SN-31", "",
       22},
      {"$expand served", Layout({"expand"}), "", 2, 8, 32, 128, "SN-31", "", 8},
      {"$expand served wrong", Layout({"expand-wrong"}), "", 2, 8, 32, 128, "SN-31", "", 18},
      {"all at once",
       Layout({"virtual-first", "own-paths", "paged", "absolute-links", "gpus-absent",
               "chassis-identity"}),
       "", 5, 10, 32, 128, "SN-31", "/vm0/Processors", 35},
      {"no computer system", Layout({"no-system"}), "serves no computer system", 0, 0, 0, 0, "",
       "/Systems", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(c.quirks);
    auto [info, err] = s.driver->CollectServerInfo();
    if (!c.want_error.empty()) {
      EXPECT_NE(err.message().find(c.want_error), std::string::npos) << err.message();
      EXPECT_NE(err.message().find(s.url), std::string::npos) << err.message();
    } else if (err || info == nullptr) {
      ADD_FAILURE() << err.message();
      continue;
    } else {
      EXPECT_EQ(info->Processors.size(), c.want_cpus);
      EXPECT_EQ(info->Memory.size(), c.want_dimms);
      EXPECT_EQ(info->TotalCores, c.want_cores);
      EXPECT_EQ(info->MemorySizeGiB, c.want_gib);
      EXPECT_EQ(info->SerialNumber, c.want_serial);
      EXPECT_EQ(info->Manufacturer, "Contoso");
      EXPECT_EQ(s.driver->Describe()["selfID"], "1");
      // The FirmwareInventory's members; the system's BIOS and the manager's BMC version
      // only once, as the members that name them (updateable).
      ASSERT_EQ(info->Firmware.size(), 3u);
      EXPECT_EQ(info->Firmware[1], (FirmwareInfo{"BMC", "5.10.00", true}));
      EXPECT_EQ(info->Firmware[2], (FirmwareInfo{"Simulated 25GbE", "22.31.6", false}));
    }
    if (!c.not_asked.empty()) {
      EXPECT_FALSE(s.Asked(c.not_asked)) << c.not_asked;
    }
    EXPECT_LE(s.Seen().size(), c.max_requests);
    std::printf("%-40s %zu requests\n", c.name.c_str(), s.Seen().size());
    // The event loop's reading is the same one.
    if (!err) {
      std::promise<Result<std::unique_ptr<ServerInfo>>> looped;
      s.driver->CollectServerInfoAsync(
          [&looped](Result<std::unique_ptr<ServerInfo>> r) { looped.set_value(std::move(r)); });
      auto again = looped.get_future().get();
      EXPECT_FALSE(again.err) << again.err.message();
      if (again.value && info) {
        EXPECT_EQ(*again.value, *info);
      }
    }
  }
}

TEST_F(ShapesTest, RecordsKeepStateAndTypeOfEveryMember) {
  Served s = Serve(Layout({"gpus-absent", "virtual-first"}));
  auto [info, err] = s.driver->CollectServerInfo();
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> cpus;
  for (const auto& p : info->Processors) cpus.push_back(p.ProcessorType + " " + p.State);
  EXPECT_EQ(cpus, (std::vector<std::string>{"CPU Enabled", "CPU Enabled", "CPU Absent",
                                            "GPU Enabled", "GPU Enabled"}));
  EXPECT_EQ(info->Memory.back().State, "Absent");
  const Json reported = Json::parse(JsonMarshal(ToJson(*info)));
  EXPECT_EQ(reported["processors"][3]["processorType"], "GPU");
  EXPECT_EQ(reported["memory"][9]["state"], "Absent");
  EXPECT_EQ(s.driver->Describe()["otherSystems"], "1");
}

// Orders check what the system publishes before the first write; what the BMC holds
// afterwards is what it held, or what was asked.
TEST_F(ShapesTest, OrdersAgainstWhatTheSystemPublishes) {
  struct Case {
    std::string name;
    BmcQuirks quirks;
    std::function<Error(RedfishManager&)> order;
    std::string want_error;  // a part of it; "" for success
    std::string want_held;   // "Enabled Target Mode" afterwards
    std::vector<std::string> want_resets;
    bool want_writes;  // any PATCH or POST sent
  };
  auto pxe = [](const std::string& mode) {
    return [mode](RedfishManager& d) { return d.RestartFromPxe(mode); };
  };
  const std::vector<Case> cases = {
      {"PXE restart without a reset action",
       Layout({"no-reset"}),
       pxe("UEFI"),
       "has no reset action: ForceRestart not sent; the boot override was not set",
       "Disabled  Legacy",
       {},
       false},
      {"a reset type outside the list",
       Layout({"short-lists"}),
       [](RedfishManager& d) { return d.PowerOn(); },
       "Reset type On is not allowed by the BMC (allowed: ForceRestart, ForceOff, PowerCycle)",
       "Disabled  Legacy",
       {},
       false},
      {"the same list behind ActionInfo",
       Layout({"action-info"}),
       [](RedfishManager& d) { return d.PowerOn(); },
       "Reset type On is not allowed by the BMC (allowed: ForceRestart, ForceOff, PowerCycle)",
       "Disabled  Legacy",
       {},
       false},
      {"a boot target outside the list",
       Layout({"short-lists"}),
       [](RedfishManager& d) { return d.RestartFromCD(""); },
       "the system allows the boot targets None, Pxe, Hdd, not Cd",
       "Disabled  Legacy",
       {},
       false},
      {"a listed target",
       Layout({"short-lists"}),
       pxe(""),
       "",
       "Disabled Pxe Legacy",
       {"ForceRestart"},
       true},
      {"Legacy on a UEFI-only system",
       Layout({"uefi-only"}),
       pxe("Legacy"),
       "the system allows the boot modes UEFI, not Legacy",
       "Disabled  UEFI",
       {},
       false},
      {"no mode keeps UEFI",
       Layout({"uefi-only"}),
       pxe(""),
       "",
       "Disabled Pxe UEFI",
       {"ForceRestart"},
       true},
      {"a mode no system takes",
       {},
       pxe("BIOS"),
       "Invalid boot mode BIOS",
       "Disabled  Legacy",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(c.quirks);
    Error err = c.order(*s.driver);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.want_error), std::string::npos) << err.message();
    }
    EXPECT_EQ(s.bmc->BootEnabled() + " " + s.bmc->BootTarget() + " " + s.bmc->BootMode(),
              c.want_held);
    EXPECT_EQ(s.bmc->ResetLog(), c.want_resets);
    bool wrote = false;
    for (const auto& r : s.bmc->RequestLog()) wrote = wrote || r.method != "GET";
    EXPECT_EQ(wrote, c.want_writes);
  }
}

// A login answered 204 (the standard allows it as it does 200 and 201): with a token the
// session carries the reading and the order, one session for both, ended when the driver
// closes; without one the session is ended by its Id and not used.
TEST_F(ShapesTest, SessionsWhereTheLoginIsAnswered204) {
  struct Case {
    std::string name;
    const char* layout;
    RedfishAuth auth;
    std::string want_read_error;   // a part of it; "" for success
    std::string want_order_error;  // the same
    bool want_basic;               // the reading and the order sent with Basic
  };
  const std::vector<Case> cases = {
      {"session, 204 with a token", "login-204", RedfishAuth::kSession, "", "", false},
      {"auto, 204 with a token", "login-204", RedfishAuth::kAuto, "", "", false},
      {"session, 204 without a token", "login-204-no-token", RedfishAuth::kSession,
       "got no usable X-Auth-Token (0 bytes)",
       "gave no usable session a moment ago (got no usable X-Auth-Token (0 bytes))", false},
      {"auto, 204 without a token", "login-204-no-token", RedfishAuth::kAuto, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BmcQuirks quirks = Layout({c.layout});
    quirks.sessions = true;
    quirks.basic_cost = std::chrono::milliseconds(0);
    Served s = Serve(quirks, c.auth);
    auto [info, err] = s.driver->CollectServerInfo();
    if (c.want_read_error.empty()) {
      EXPECT_FALSE(err) << err.message();
      if (info != nullptr) {
        EXPECT_EQ(info->SerialNumber, "SN-31");
      }
    } else {
      EXPECT_NE(err.message().find(c.want_read_error), std::string::npos) << err.message();
    }
    Error ordered = s.driver->RestartFromPxe("");
    if (c.want_order_error.empty()) {
      EXPECT_FALSE(ordered) << ordered.message();
      EXPECT_EQ(s.bmc->ResetLog(), (std::vector<std::string>{"ForceRestart"}));
      EXPECT_EQ(s.bmc->BootTarget(), "Pxe");
    } else {
      EXPECT_NE(ordered.message().find(c.want_order_error), std::string::npos) << ordered.message();
      EXPECT_TRUE(s.bmc->ResetLog().empty());
      EXPECT_EQ(s.bmc->BootTarget(), "");
    }
    const fleetsim::BmcCounters during = s.bmc->Counters();
    EXPECT_EQ(during.sessions_made, 1);
    EXPECT_EQ(during.sessions_max_open, 1);
    (void)s.driver->Close();
    EXPECT_TRUE(vardel::testing::PollUntil([&] { return s.bmc->Counters().sessions_open == 0; },
                                           std::chrono::seconds(5)));
    EXPECT_EQ(s.bmc->Counters().sessions_deleted, 1);
    EXPECT_TRUE(s.Asked("DELETE /redfish/v1/SessionService/Sessions/1"));
    // Basic only for ending the session that could not be used, or for everything.
    EXPECT_EQ(s.bmc->Counters().basic_requests > 1, c.want_basic)
        << s.bmc->Counters().basic_requests;
  }
}

}  // namespace
}  // namespace vardel::bmc
