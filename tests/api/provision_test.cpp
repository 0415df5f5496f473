// Provisioning routes: validation, what reaches the install service, the watch, and the
// network boot, in that order. Handlers are called without sockets; the install service is
// a scripted server on loopback and the BMC a scripted driver.

#include "api/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "api_fixture.h"
#include "config/config.h"
#include "netinstall/watchdog.h"
#include "scripted_bmc.h"
#include "support/log_lines.h"

namespace vardel::api {
namespace {

using testing::InstallService;
using testing::Registry;
using testing::ScriptedAnswer;
using testing::ScriptedFactory;

constexpr char kSuccess[] = "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}";
// Each kind of order posts to a path of its own, so the tests can tell from the path which request
// a handler made.
constexpr char kInstallPath[] = "/api/v1/vardel/";
constexpr char kDiscardPath[] = "/api/v1/vardel/discard/";
constexpr char kImagePath[] = "/api/v1/imagebuilds/";

// Goes through the marshaller, so a message with quotes or control characters is escaped as in a
// real answer.
std::string ErrorBody(const std::string& message) {
  return JsonMarshal(OrderedJson{{"Message", message}}, 4);
}

// Severity and text of each log line, without the NetInstallAPI client's own lines and the
// audit line (EveryOrderLeavesAnAuditLine).
std::vector<std::pair<char, std::string>> HandlerLines(const std::string& captured) {
  std::vector<std::pair<char, std::string>> out;
  for (auto& line : vardel::testing::ParseLogLines(captured)) {
    // With a start position of 0, rfind tests the beginning of the text alone. A line that merely
    // mentions one of these words further on is kept.
    if (line.second.rfind("NetInstallAPI", 0) != 0 && line.second.rfind("Order ", 0) != 0)
      out.push_back(std::move(line));
  }
  return out;
}

// The audit line in `captured` from "Order " to " in ", or "".
std::string AuditLine(const std::string& captured) {
  for (const auto& [level, text] : vardel::testing::ParseLogLines(captured)) {
    if (text.rfind("Order ", 0) != 0) continue;
    // Searches from the end because the quoted error text may itself contain " in "; the duration
    // follows the last one.
    const size_t in = text.rfind(" in ");
    // The text is known to start with "Order ", so taking its last three characters cannot run
    // below zero. A line of the wrong severity or form is returned with a mark, which makes the
    // comparison fail and shows the line.
    if (level != 'I' || in == std::string::npos || text.substr(text.size() - 3) != " ms") {
      return "malformed: " + text;
    }
    // Adding 4 keeps " in " with its trailing space and cuts off the duration: "done in 12 ms"
    // becomes "done in ".
    return text.substr(0, in + 4);
  }
  return "";
}

// Pushes nowhere: the watchdog loop is never started here.
class NoReporter : public netinstall::StatusReporter {
 public:
  Result<net::HttpResponse> ReportStatus(const netinstall::JobKindInfo&, const std::string&,
                                         const std::string&, const std::string&) override {
    return {net::HttpResponse{}, Error("not used")};
  }
};

// Wires one server to a registry that knows node1 as SN1, a scripted install service and a
// scripted driver. The server comes last among the members and so is destroyed before the objects
// it points to.
class ProvisionTest : public ::testing::Test {
 protected:
  ProvisionTest() {
    cfg.BMCTimeout = 7;
    server.Config = &cfg;
    server.ServerManager = registry.manager;
    server.NetInstall = install.client;
    server.WatchDogMgr = watchdogs;
    server.NewBMCManager = factory.Factory();
    for (const char* path : {kInstallPath, kDiscardPath, kImagePath}) {
      // A default answers any number of requests. A test that wants a failure queues one answer,
      // which is used up first, after which this success applies again.
      install.server.SetDefault("POST", path, ScriptedAnswer::Json(200, R"({"code":0})"));
    }
  }

  using HandlerFn = void (Server::*)(const net::ServerRequest&, net::ServerResponse&);
  // The handler is chosen by pointer, so no path is set. The remote address is given because the
  // audit line quotes it.
  net::ServerResponse Call(HandlerFn fn, const std::string& body) {
    net::ServerRequest req;
    req.method = "POST";
    req.body = body;
    req.remote_addr = "192.0.2.7:40000";
    net::ServerResponse res;
    (server.*fn)(req, res);
    return res;
  }
  // The same with standard error captured; the handler's own lines are returned.
  net::ServerResponse CallLogged(HandlerFn fn, const std::string& body,
                                 std::vector<std::pair<char, std::string>>* lines,
                                 std::string* raw = nullptr) {
    ::testing::internal::CaptureStderr();
    // The test framework allows one capture of standard error at a time, so this must not be
    // called while another capture is open, nor from two threads at once.
    net::ServerResponse res = Call(fn, body);
    const std::string captured = ::testing::internal::GetCapturedStderr();
    *lines = HandlerLines(captured);
    // The raw text still has the lines that HandlerLines removes, which the audit and password
    // checks need.
    if (raw != nullptr) *raw = captured;
    return res;
  }

  // The bodies the install service received on `path`, decoded.
  std::vector<Json> Sent(const std::string& path) {
    // Requests are decoded in order of arrival. Comparing decoded values instead of text makes
    // spacing and member order irrelevant.
    std::vector<Json> out;
    for (const auto& r : install.server.Requests("POST", path))
      out.push_back(JsonParse(r.body).value);
    return out;
  }
  // "type/server/sn/status" of every watch.
  std::vector<std::string> Watches() {
    // One string for each watch, such as install/node1/SN1/Pending. The server name is not part of
    // the order; it comes from looking up the serial number in the registry.
    std::vector<std::string> out;
    for (const auto& w : watchdogs->Describe()) {
      out.push_back(w.at("type") + "/" + w.at("server_name") + "/" + w.at("sn") + "/" +
                    w.at("status"));
    }
    return out;
  }

  config::Config cfg;
  Registry registry{testing::Servers{{"node1", "SN1"}}};
  InstallService install;
  std::shared_ptr<netinstall::WatchDogManager> watchdogs =
      std::make_shared<netinstall::WatchDogManager>(install.client, std::make_shared<NoReporter>());
  ScriptedFactory factory;
  Server server;
};

TEST(IPConfigTest, ValidationRulesFirstFailureWins) {
  struct Case {
    // Filled by position: MAC, address, mask, gateway, family and the primary flag.
    IPConfig ip;
    std::string want;  // "" when valid
  };
  const Case cases[] = {
      {{"", "", "", "", "", false}, "require MAC address"},
      {{"m", "", "", "", "", false}, "require IP address"},
      {{"m", "10.0.0.5", "", "nonsense", "", false}, "require network mask"},
      {{"m", "10.0.0.256", "24", "x", "", false}, "Invalid IP address 10.0.0.256"},
      {{"m", "10.0.0.5", "24", "x", "", false}, "Invalid network mask 24"},
      {{"m", "10.0.0.5", "/24", "", "", false}, "Invalid network mask /24"},
      {{"m", "10.0.0.5", "255.255.255.0", "10.0.0", "", false}, "Invalid gateway 10.0.0"},
      {{"m", " 10.0.0.5", "255.255.255.0", "", "", false}, "Invalid IP address  10.0.0.5"},
      {{"m", "10.0.0.5/24", "255.255.255.0", "", "", false}, "Invalid IP address 10.0.0.5/24"},
      {{"m", "fe80::1%eth0", "ffff::", "", "", false}, "Invalid IP address fe80::1%eth0"},
      {{"m", "host.example", "255.255.255.0", "", "", false}, "Invalid IP address host.example"},
      // A JSON text may carry a NUL; the address must not end there.
      {{"m", std::string("10.0.0.5\0x", 10), "255.255.255.0", "", "", false},
       "Invalid IP address " + std::string("10.0.0.5\0x", 10)},
      // What is not checked: the MAC's form, the family, whether the gateway is in the net.
      {{"not a mac", "10.0.0.5", "255.255.255.0", "", "ipv9", true}, ""},
      {{"m", "10.0.0.5", "255.255.255.0", "192.168.7.1", "", false}, ""},
      {{"m", "fd00::5", "ffff:ffff:ffff:ffff::", "fd00::1", "ipv6", false}, ""},
      {{"m", "::ffff:10.0.0.5", "255.255.0.0", "", "", false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.MAC + " " + c.ip.IP + " " + c.ip.Netmask + " " + c.ip.Gateway);
    Error err = c.ip.Validate();
    EXPECT_EQ(err.message(), c.want);
    // Checks the error's truth value apart from its text, because callers may test just one of the
    // two.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty());
  }
}

// A bad interface does not refuse the order. It is left out of what is sent and reported as an
// error line with its place in the request, while the rest go on in their original order.
TEST_F(ProvisionTest, InvalidInterfacesAreDroppedAndLoggedByPosition) {
  const std::string good1 =
      R"({"mac":"aa:01","ip":"10.0.0.5","netmask":"255.255.255.0","gateway":"10.0.0.1","family":"ipv4","primaryIP":true})";
  const std::string good2 = R"({"mac":"aa:02","ip":"fd00::5","netmask":"ffff:ffff::"})";
  const std::string bad_gateway =
      R"({"mac":"aa:03","ip":"10.0.0.6","netmask":"255.255.255.0","gateway":"10.0.0.256"})";
  const std::string prefix = R"({"mac":"aa:04","ip":"10.0.0.7","netmask":"24"})";
  struct Case {
    std::string ips;  // the "ips" member, or "" for none
    std::vector<std::string> sent_macs;
    std::vector<std::string> errors;
  };
  // The number in brackets counts from zero over the list as sent, not over what is kept: in the
  // second row entries 0 and 2 of four are dropped. A null entry is treated as an interface with
  // nothing set, so it fails on the missing MAC address. Where no interface remains, the order
  // still goes through.
  const Case cases[] = {
      {"[" + good1 + "," + bad_gateway + "," + good2 + "]",
       {"aa:01", "aa:02"},
       {"Invalid IP [1] Invalid gateway 10.0.0.256"}},
      {"[" + prefix + "," + good1 + "," + R"({"ip":"10.0.0.9"})" + "," + good2 + "]",
       {"aa:01", "aa:02"},
       {"Invalid IP [0] Invalid network mask 24", "Invalid IP [2] require MAC address"}},
      {"[null," + good2 + "]", {"aa:02"}, {"Invalid IP [0] require MAC address"}},
      {"[" + bad_gateway + "]", {}, {"Invalid IP [0] Invalid gateway 10.0.0.256"}},
      {"", {}, {}},
      {"[]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ips);
    // Each row expects exactly one request, so those of the row before must be forgotten.
    install.server.ClearRequests();
    std::string body = R"({"bmc_address":"https://bmc-node1","sn":"SN1","image":"ubuntu")";
    if (!c.ips.empty()) body += R"(,"ips":)" + c.ips;
    body += "}";
    std::vector<std::pair<char, std::string>> lines;
    net::ServerResponse res = CallLogged(&Server::DoNetInstall, body, &lines);
    EXPECT_EQ(res.body, kSuccess);

    std::vector<std::string> errors;
    // The order also logs its normal progress, so just the error lines are picked for the
    // comparison.
    for (const auto& [severity, text] : lines) {
      if (severity == 'E') errors.push_back(text);
    }
    EXPECT_EQ(errors, c.errors);

    auto sent = Sent(kInstallPath);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0]["ips"].is_array());  // an empty list, not an absent one
    std::vector<std::string> macs;
    for (const auto& ip : sent[0]["ips"]) macs.push_back(ip["mac"]);
    EXPECT_EQ(macs, c.sent_macs);
  }
  // Every member of a kept interface is copied.
  install.server.ClearRequests();
  // The rows above compare MAC addresses alone. This request checks the remaining members,
  // including the gateway and the primary flag, on one complete interface.
  ASSERT_EQ(Call(&Server::DoNetInstall, R"({"sn":"SN1","ips":[)" + good1 + "]}").body, kSuccess);
  EXPECT_EQ(Sent(kInstallPath)[0]["ips"][0], (Json{{"mac", "aa:01"},
                                                   {"ip", "10.0.0.5"},
                                                   {"netmask", "255.255.255.0"},
                                                   {"family", "ipv4"},
                                                   {"gateway", "10.0.0.1"},
                                                   {"primaryIP", true}}));
}

TEST_F(ProvisionTest, InstallOrderAndLogLines) {
  // At the first BMC call the job must already be at the install service and watched.
  std::vector<std::string> seen_at_boot;
  // The hook is set after the fixture has already handed the factory to the server, and still has
  // to take effect for the driver built during this order.
  factory.script.on_call = [&](const std::string& op) {
    // Records the first driver call and ignores later ones, since the question is what had already
    // happened when the BMC was first contacted.
    if (!seen_at_boot.empty()) return;
    seen_at_boot.push_back(op);
    seen_at_boot.push_back(std::to_string(install.server.Requests("POST", kInstallPath).size()));
    for (const auto& w : Watches()) seen_at_boot.push_back(w);
  };
  // The two passwords differ so that the test can tell them apart: one belongs to the BMC login,
  // the other to the system being installed.
  const std::string body = R"({"bmc_address":"https://bmc-node1","bmc_username":"admin",)"
                           R"("bmc_password":"bmc-secret","password":"root-secret",)"
                           R"("public_key":"ssh-ed25519 AAA","sn":"SN1","image":"ubuntu-22.04",)"
                           R"("instance_id":"i-9","metadata":{"b":"2","a":"1"}})";
  std::vector<std::pair<char, std::string>> lines;
  std::string raw;
  net::ServerResponse res = CallLogged(&Server::DoNetInstall, body, &lines, &raw);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kSuccess);

  // Reads as: first call, number of install requests by then, and the watch. A boot before the
  // request would give "0", and a watch added after the boot would be missing from the list.
  EXPECT_EQ(seen_at_boot,
            (std::vector<std::string>{"CollectServerBasicInfo", "1", "install/node1/SN1/Pending"}));
  EXPECT_EQ(factory.journal->Entries(),
            (std::vector<std::string>{"New", "CollectServerBasicInfo", "RestartFromPxe(Legacy)",
                                      "Close"}));
  EXPECT_EQ(factory.Built(), (std::vector<ScriptedFactory::Args>{
                                 {"https://bmc-node1", "admin", "bmc-secret", "default", 7}}));
  EXPECT_EQ(lines, (std::vector<std::pair<char, std::string>>{
                       {'I', "Prepare net install ..."},
                       {'I', "Prepare net install success"},
                       {'I', "Restart physical server using Legacy"},
                       {'I', "Server https://bmc-node1 is already power on"},
                       {'I', "Restart physical server using Legacy success"},
                   }));
  // The install service gets the root password; no log line shows either password.
  auto sent = Sent(kInstallPath);
  ASSERT_EQ(sent.size(), 1u);
  // The whole object is compared, so the BMC's address, user name and password must not be among
  // what the install service receives. The interface list is present though the order has none.
  EXPECT_EQ(sent[0], (Json{{"serialNumber", "SN1"},
                           {"imageName", "ubuntu-22.04"},
                           {"password", "root-secret"},
                           {"publicKey", "ssh-ed25519 AAA"},
                           {"instanceId", "i-9"},
                           {"metadata", {{"a", "1"}, {"b", "2"}}},
                           {"ips", Json::array()}}));
  // Searches the unfiltered capture, so the install client's own lines and the audit line are
  // covered as well as the handler's.
  EXPECT_EQ(raw.find("bmc-secret"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("root-secret"), std::string::npos) << raw;
}

// Only the exact text "On" leads to a restart. "Off", "Unknown" and even "on" lead to a start from
// PXE. If the state cannot be read, neither is tried, and the driver is still closed.
TEST_F(ProvisionTest, PowerStateDecidesTheBootAndFailuresKeepTheJob) {
  struct Case {
    std::string power;
    std::string failing;
    std::vector<std::string> journal;
    std::string body;
    std::pair<char, std::string> last_line;
  };
  // Each failing row names one driver call. The prefix of its message tells which step failed, and
  // the same text must appear in the answer and in the last log line.
  const Case cases[] = {
      {"On",
       "",
       {"New", "CollectServerBasicInfo", "RestartFromPxe(UEFI)", "Close"},
       kSuccess,
       {'I', "Restart physical server using UEFI success"}},
      {"Off",
       "",
       {"New", "CollectServerBasicInfo", "StartFromPxe(UEFI)", "Close"},
       kSuccess,
       {'I', "Start physical server using UEFI success"}},
      {"Unknown",
       "",
       {"New", "CollectServerBasicInfo", "StartFromPxe(UEFI)", "Close"},
       kSuccess,
       {'I', "Start physical server using UEFI success"}},
      {"on",
       "",
       {"New", "CollectServerBasicInfo", "StartFromPxe(UEFI)", "Close"},
       kSuccess,
       {'I', "Start physical server using UEFI success"}},
      {"On",
       "CollectServerBasicInfo",
       {"New", "CollectServerBasicInfo", "Close"},
       ErrorBody("Get server power state got error: connection refused"),
       {'E', "Get server power state got error: connection refused"}},
      {"On",
       "RestartFromPxe",
       {"New", "CollectServerBasicInfo", "RestartFromPxe(UEFI)", "Close"},
       ErrorBody("Restart server from PXE got error: connection refused"),
       {'E', "Restart server from PXE got error: connection refused"}},
      {"Off",
       "StartFromPxe",
       {"New", "CollectServerBasicInfo", "StartFromPxe(UEFI)", "Close"},
       ErrorBody("Start server from PXE got error: connection refused"),
       {'E', "Start server from PXE got error: connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.power + " failing " + c.failing);
    install.server.ClearRequests();
    // Removes the watch of the row before; otherwise the check at the end would pass even if this
    // order had added none.
    watchdogs->Clean();
    ScriptedFactory f;
    f.script.power_state = c.power;
    if (!c.failing.empty()) f.script.failures[c.failing] = "connection refused";
    server.NewBMCManager = f.Factory();

    std::vector<std::pair<char, std::string>> lines;
    net::ServerResponse res = CallLogged(
        &Server::DoNetInstall,
        R"({"bmc_address":"https://bmc-node1","sn":"SN1","restart_mode":"UEFI"})", &lines);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(f.journal->Entries(), c.journal);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    // Whatever the BMC did, the job stays registered and watched.
    EXPECT_EQ(Sent(kInstallPath).size(), 1u);
    EXPECT_EQ(Watches(), std::vector<std::string>{"install/node1/SN1/Pending"});
  }
}

// Compares all that one order leaves behind: the record sent and its path, the watch, and the
// first log lines. A watch needs a serial number that the registry knows, and an image order adds
// none even with a known one.
TEST_F(ProvisionTest, EachRouteHandsItsRecordOverAndWatchesItsKind) {
  struct Case {
    const char* name;
    HandlerFn fn;
    std::string body;
    const char* path;
    Json sent;
    std::vector<std::string> watches;
    std::vector<std::pair<char, std::string>> lines;
    // The default covers the rows that leave restart_mode out of their body. The discard row with
    // "None" overrides it.
    std::string mode = "Legacy";
  };
  // Members the order leaves out are missing from the record instead of being sent empty, except
  // the interface list of an install, which goes as []. The image record calls the serial number
  // "sn" where the other two use "serialNumber".
  const Case cases[] = {
      {"install, unknown serial number: no watch",
       &Server::DoNetInstall,
       R"({"sn":"SN-OTHER","image":"img"})",
       kInstallPath,
       Json{{"serialNumber", "SN-OTHER"}, {"imageName", "img"}, {"ips", Json::array()}},
       {},
       {{'I', "Prepare net install ..."}, {'I', "Prepare net install success"}}},
      {"discard",
       &Server::DoNetDiscard,
       R"({"sn":"SN1","restart_mode":"None","metadata":{"k":"v"}})",
       kDiscardPath,
       Json{{"serialNumber", "SN1"}, {"metadata", {{"k", "v"}}}},
       {"discard/node1/SN1/Pending"},
       {{'I', "Prepare net discard ..."}, {'I', "Prepare net discard success"}},
       "None"},
      {"discard, no metadata",
       &Server::DoNetDiscard,
       R"({"sn":"SN1"})",
       kDiscardPath,
       Json{{"serialNumber", "SN1"}},
       {"discard/node1/SN1/Pending"},
       {{'I', "Prepare net discard ..."}, {'I', "Prepare net discard success"}}},
      {"create image: never watched, metadata goes nowhere",
       &Server::DoCreateImage,
       R"({"sn":"SN1","image_id":"im-1","image_version":"v2","metadata":{"k":"v"}})",
       kImagePath,
       Json{{"sn", "SN1"}, {"imageId", "im-1"}, {"imageVersion", "v2"}},
       {},
       {{'I', "Prepare net create image..."}, {'I', "Prepare net create image success"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install.server.ClearRequests();
    watchdogs->Clean();
    std::vector<std::pair<char, std::string>> lines;
    net::ServerResponse res = CallLogged(c.fn, c.body, &lines);
    EXPECT_EQ(res.body, kSuccess);
    // Counts requests on all paths together, so a second request to a different path would be
    // noticed too.
    ASSERT_EQ(install.server.RequestCount(), 1u);
    auto sent = Sent(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.sent);
    EXPECT_EQ(install.server.Requests("POST", c.path)[0].Header("Authorization"),
              "Bearer install-token");
    EXPECT_EQ(Watches(), c.watches);
    // The next two checks read the first three lines, so the test must stop if there are fewer.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 2), c.lines);
    EXPECT_EQ(lines[2], std::make_pair('I', "Restart physical server using " + c.mode));
  }
}

TEST_F(ProvisionTest, RefusedRequestsReachNeitherServiceNorBMC) {
  struct Case {
    HandlerFn fn;
    std::string body;
    std::string message;
  };
  // Wrong types are found first, then the restart mode, then what the image order requires:
  // {"restart_mode":"x"} also lacks image_id and image_version, but the message is about the mode.
  // Types are checked at any depth, as in a metadata value of 1 or a text for primaryIP.
  const Case cases[] = {
      {&Server::DoNetInstall, "", "Invalid request parameter"},
      {&Server::DoNetInstall, "{", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"ips":{"mac":"m"}})", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"ips":[1]})", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"ips":[{"primaryIP":"yes"}]})", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"metadata":{"a":1}})", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"sn":42})", "Invalid request parameter"},
      {&Server::DoNetInstall, R"({"restart_mode":"uefi"})", "Invalid restart mode uefi"},
      {&Server::DoNetDiscard, R"({"metadata":"k=v"})", "Invalid request parameter"},
      {&Server::DoNetDiscard, R"({"restart_mode":"PXE"})", "Invalid restart mode PXE"},
      {&Server::DoCreateImage, R"({"image_id":7})", "Invalid request parameter"},
      {&Server::DoCreateImage, R"({"restart_mode":"x"})", "Invalid restart mode x"},
      {&Server::DoCreateImage, R"({"image_version":"v1"})", "Invalid image_id parameter"},
      {&Server::DoCreateImage, R"({"image_id":"im-1"})", "Invalid image_version parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    net::ServerResponse res = Call(c.fn, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, ErrorBody(c.message));
  }
  // Checked once after all rows: a single request, driver or watch from any of them would show
  // here.
  EXPECT_EQ(install.server.RequestCount(), 0u);
  EXPECT_TRUE(factory.Built().empty());
  EXPECT_TRUE(Watches().empty());
}

// The install service has to accept the job before anything is started. A refusal leaves no watch
// and no driver, so the machine is not rebooted into an install that was not prepared.
TEST_F(ProvisionTest, InstallServiceRefusalStopsBeforeTheBMC) {
  struct Case {
    HandlerFn fn;
    const char* path;
    std::string body;
    // Has two layers: the handler's own words, then the install client's "prepare ... got error"
    // with the text of the answer. The audit line of a failed order quotes the inner layer alone.
    std::string message;
  };
  const Case cases[] = {
      {&Server::DoNetInstall, kInstallPath, R"({"sn":"SN1"})",
       "Prepare net install configuration got error: prepare net install got error: db down"},
      {&Server::DoNetDiscard, kDiscardPath, R"({"sn":"SN1"})",
       "Prepare net discard configuration got error: prepare net discard got error: db down"},
      {&Server::DoCreateImage, kImagePath, R"({"sn":"SN1","image_id":"a","image_version":"b"})",
       "Prepare net create image configuration got error: prepare create image got error: db "
       "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The queued answer is used once and takes the place of the default success on this path.
    install.server.Enqueue("POST", c.path, ScriptedAnswer::Text(500, "db down"));
    std::vector<std::pair<char, std::string>> lines;
    net::ServerResponse res = CallLogged(c.fn, c.body, &lines);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, ErrorBody(c.message));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::make_pair('E', c.message));
  }
  EXPECT_TRUE(factory.Built().empty());
  EXPECT_TRUE(Watches().empty());
}

// One information line per provisioning order when it ends, as the power orders leave.
TEST_F(ProvisionTest, EveryOrderLeavesAnAuditLine) {
  Registry known(testing::Servers{{"node1", "SN1"}});
  server.ServerManager = known.manager;
  const std::string bmc = R"("bmc_address":"https://bmc-node1","bmc_username":"u")";
  struct Case {
    HandlerFn fn;
    const char* path;      // the install service's
    std::string failure;   // the install service's answer 500 with this text; "" for 200
    std::string bmc_fail;  // a driver call that fails
    std::string body;
    std::string want;
  };
  // The middle part is the same for all three kinds of order, so the rows differ just in the
  // action and in how it ended.
  const std::string who = " of server node1 (BMC https://bmc-node1) from 192.0.2.7:40000: ";
  // The rows end at three points: a complete success, a refusal by the install service, and a BMC
  // failure after the service had accepted. The last is still a failed order, and its line quotes
  // the driver's text without the prefix the caller sees.
  const Case cases[] = {
      {&Server::DoNetInstall, kInstallPath, "", "", "{" + bmc + R"(,"sn":"SN1"})",
       "Order network install" + who + "done in "},
      {&Server::DoNetDiscard, kDiscardPath, "db down", "", "{" + bmc + R"(,"sn":"SN1"})",
       "Order discard" + who + "failed: prepare net discard got error: db down in "},
      {&Server::DoCreateImage, kImagePath, "", "CollectServerBasicInfo",
       "{" + bmc + R"(,"sn":"SN1","image_id":"a","image_version":"b"})",
       "Order create image" + who + "failed: BMC said no in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (!c.failure.empty()) {
      install.server.Enqueue("POST", c.path, ScriptedAnswer::Text(500, c.failure));
    }
    // A new driver script for each row, so a failure set for one order does not carry over to
    // another.
    ScriptedFactory driver;
    if (!c.bmc_fail.empty()) driver.script.failures[c.bmc_fail] = "BMC said no";
    server.NewBMCManager = driver.Factory();
    std::vector<std::pair<char, std::string>> lines;
    std::string raw;
    CallLogged(c.fn, c.body, &lines, &raw);
    EXPECT_EQ(AuditLine(raw), c.want) << raw;
  }
}

// Drops are reported in full up to a limit and then summed up. Of 600 interfaces, numbers 0, 3, 6
// and so on are bad, which makes 200. Five get a line each, and the remaining 195 share one.
TEST_F(ProvisionTest, HundredsOfInterfaces) {
  std::string ips = "[";
  // Splitting the counter by 250 keeps each part of the address within range: number 599 becomes
  // 10.1.2.99. The addresses are therefore valid, and the mask is the one reason for a drop.
  for (int i = 0; i < 600; ++i) {
    if (i > 0) ips += ",";
    // Every third one has a prefix length for a mask.
    ips += R"({"mac":"m)" + std::to_string(i) + R"(","ip":"10.1.)" + std::to_string(i / 250) + "." +
           std::to_string(i % 250) + R"(","netmask":")" + (i % 3 == 0 ? "24" : "255.255.0.0") +
           "\"}";
  }
  ips += "]";
  std::vector<std::pair<char, std::string>> lines;
  net::ServerResponse res =
      CallLogged(&Server::DoNetInstall, R"({"sn":"SN1","ips":)" + ips + "}", &lines);
  EXPECT_EQ(res.body, kSuccess);
  auto sent = Sent(kInstallPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["ips"].size(), 400u);
  // Number 0 is dropped, so the list starts with m1. It ends with m599, as 599 leaves 2 when
  // divided by 3. Together the two checks show that the order is kept.
  EXPECT_EQ(sent[0]["ips"][0]["mac"], "m1");
  EXPECT_EQ(sent[0]["ips"][399]["mac"], "m599");
  // Every error line is an alert: the first few bad interfaces are named, the rest counted.
  std::vector<std::string> errors;
  for (const auto& [severity, text] : lines) {
    if (severity == 'E') errors.push_back(text);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Invalid IP [0] Invalid network mask 24",
                        "Invalid IP [3] Invalid network mask 24",
                        "Invalid IP [6] Invalid network mask 24",
                        "Invalid IP [9] Invalid network mask 24",
                        "Invalid IP [12] Invalid network mask 24",
                        "Invalid IP: 195 more invalid interfaces dropped, 400 of 600 kept",
                    }));
}

// An address is outside text: whatever it holds, its line stays one line.
TEST_F(ProvisionTest, InterfaceTextCannotForgeLogLines) {
  std::vector<std::pair<char, std::string>> lines;
  std::string raw;
  // The escapes in the raw string are left for the JSON parser, so the server receives an address
  // holding a real line feed, carriage return and escape character.
  net::ServerResponse res = CallLogged(
      &Server::DoNetInstall,
      R"({"sn":"SN1","ips":[{"mac":"m","ip":"10.0.0.5\nE1214 00:00:00.000000 1 x.cpp:1] forged\r\u001b[2K","netmask":"255.0.0.0"}]})",
      &lines, &raw);
  EXPECT_EQ(res.body, kSuccess);
  // Control characters must reach the log as visible text: \x0a, \x0d and \x1b. The closing line
  // feed in the pattern shows that the whole message stays on one line.
  EXPECT_THAT(raw, ::testing::HasSubstr(
                       "] Invalid IP [0] Invalid IP address 10.0.0.5\\x0aE1214 00:00:00.000000 "
                       "1 x.cpp:1] forged\\x0d\\x1b[2K\n"));
  // Uses the unparsed capture because the question is whether a line begins with the false header.
  // The same words in the middle of a line are expected.
  EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("\nE1214 00:00:00.000000 1 x.cpp:1]")));
}

// The two orders share one server, registry and watchdog manager, so the handler has to stand
// being run from two threads.
TEST_F(ProvisionTest, SameServerTwiceAtOnce) {
  auto one = [&] { return Call(&Server::DoNetInstall, R"({"sn":"SN1","image":"a"})").body; };
  // The launch policy forces a thread for each call. Without it the library may defer the work
  // until get(), and the orders would run one after the other.
  auto first = std::async(std::launch::async, one);
  auto second = std::async(std::launch::async, one);
  EXPECT_EQ(first.get(), kSuccess);
  EXPECT_EQ(second.get(), kSuccess);
  // Both jobs reach the install service; one watch follows the serial number.
  EXPECT_EQ(Sent(kInstallPath).size(), 2u);
  // The second order neither fails on the existing watch nor adds another beside it.
  EXPECT_EQ(Watches(), std::vector<std::string>{"install/node1/SN1/Pending"});
}

TEST_F(ProvisionTest, WithoutWatchdogsNothingIsWatched) {
  // A server may run without a watchdog manager, so the handlers have to cope with null. The
  // fixture keeps its own reference, and that is what Watches() asks afterwards.
  server.WatchDogMgr = nullptr;
  EXPECT_EQ(Call(&Server::DoNetInstall, R"({"sn":"SN1"})").body, kSuccess);
  EXPECT_EQ(Call(&Server::DoNetDiscard, R"({"sn":"SN1"})").body, kSuccess);
  EXPECT_TRUE(Watches().empty());
  // Both orders still reached the install service: leaving out the watch does not skip the work
  // itself.
  EXPECT_EQ(install.server.RequestCount(), 2u);
}

}  // namespace
}  // namespace vardel::api
