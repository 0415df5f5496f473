// The firmware of the inventory: the system's BIOS, the manager's firmware and the update
// service's FirmwareInventory, and what an inventory does when that part fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redfish_test_util.h"

namespace vardel::bmc {
namespace {

using redfish_test::Answer;
using redfish_test::LogCapture;
using redfish_test::MakeDriver;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

constexpr const char* kRoot = "/redfish/v1";
constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kMgr = "/redfish/v1/Managers/1";
constexpr const char* kUpdate = "/redfish/v1/UpdateService";
constexpr const char* kFw = "/redfish/v1/UpdateService/FirmwareInventory";

Json Link(const std::string& path) { return {{"@odata.id", path}}; }

// A BMC with a BIOS version, a manager at version 7.10 and, as `shape` says, an update
// service with two components (one slot without firmware).
void Serve(FakeHttpServer& server, const std::string& shape) {
  server.SetDefault(
      "GET", kSys,
      Answer(200, "",
             Json{{"BiosVersion", "2.19.1"}, {"Links", {{"ManagedBy", Json::array({Link(kMgr)})}}}}
                 .dump()));
  server.SetDefault("GET", kMgr,
                    shape == "manager fails"
                        ? Answer(500)
                        : Answer(200, "", Json{{"FirmwareVersion", "7.10.30.00"}}.dump()));
  Json root = {{"Systems", Link("/redfish/v1/Systems")}};
  if (shape != "no update service") root["UpdateService"] = Link(kUpdate);
  server.SetDefault("GET", kRoot, Answer(200, "", root.dump()));
  server.SetDefault("GET", kUpdate, Answer(200, "", Json{{"FirmwareInventory", Link(kFw)}}.dump()));
  server.SetDefault("GET", kFw,
                    Answer(200, "",
                           Json{{"Members", Json::array({Link(std::string(kFw) + "/NIC.1"),
                                                         Link(std::string(kFw) + "/Disk.1"),
                                                         Link(std::string(kFw) + "/Empty")})}}
                               .dump()));
  server.SetDefault("GET", std::string(kFw) + "/NIC.1",
                    Answer(200, "",
                           Json{{"Id", "NIC.1"},
                                {"Name", "Broadcom 57414"},
                                {"Version", "22.31.6"},
                                {"Updateable", true}}
                               .dump()));
  server.SetDefault("GET", std::string(kFw) + "/Disk.1",
                    shape == "member fails"
                        ? Answer(500)
                        : Answer(200, "", Json{{"Id", "Disk.1"}, {"Version", "GDC5"}}.dump()));
  server.SetDefault("GET", std::string(kFw) + "/Empty",
                    Answer(200, "", Json{{"Id", "Empty"}, {"Name", "Slot 3"}}.dump()));
}

TEST(RedfishFirmwareTest, FirmwareWithTheInventory) {
  const FirmwareInfo bios{"BIOS", "2.19.1", false};
  const FirmwareInfo bmc{"BMC", "7.10.30.00", false};
  const FirmwareInfo nic{"Broadcom 57414", "22.31.6", true};
  const FirmwareInfo disk{"Disk.1", "GDC5", false};
  struct Case {
    std::string shape;
    std::vector<FirmwareInfo> want;
    bool logged;  // the inventory stands, the failure is logged
  };
  const std::vector<Case> cases = {
      {"whole", {bios, bmc, nic, disk}, false},
      {"no update service", {bios, bmc}, false},
      {"member fails", {bios, bmc}, true},
      {"manager fails", {bios, nic, disk}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    FakeHttpServer server;
    Serve(server, c.shape);
    LogCapture logs;
    auto driver = MakeDriver(server.url());
    auto [info, err] = driver->CollectServerInfo();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(info->Firmware, c.want);
    EXPECT_EQ(info->BiosVersion, "2.19.1");
    // This driver was given its system: the root is read for its UpdateService link.
    EXPECT_EQ(server.Requests("GET", kRoot).size(), 1U);
    auto [again, again_err] = driver->CollectServerInfo();
    ASSERT_FALSE(again_err);
    EXPECT_EQ(again->Firmware, c.want);
    size_t logged = 0;
    for (const auto& line : logs.Lines()) logged += line.find("Firmware of") != std::string::npos;
    EXPECT_EQ(logged, c.logged ? 1U : 0U);
  }
}

// A FirmwareInventory larger than an inventory may be fails the inventory, as processors
// or memory past the bound do.
TEST(RedfishFirmwareTest, OversizedFirmwareInventoryFails) {
  FakeHttpServer server;
  Serve(server, "whole");
  Json members = Json::array();
  for (int i = 0; i < 1024; ++i) {
    members.push_back({{"@odata.id", std::string(kFw) + "/" + std::to_string(i)},
                       {"Name", std::string(300, 'n')},
                       {"Version", std::string(300, 'v')}});
  }
  server.SetDefault("GET", kFw, Answer(200, "", Json{{"Members", members}}.dump()));
  auto driver = MakeDriver(server.url());
  auto [info, err] = driver->CollectServerInfo();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.oversized()) << err.message();
}

}  // namespace
}  // namespace vardel::bmc
