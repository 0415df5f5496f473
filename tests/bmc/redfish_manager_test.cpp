// The Redfish driver's actions against the scriptable HTTPS peer: reset rules, the boot
// override state machine, the restart sequences, the VNC password and the discovery of the
// system identifier.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "redfish_test_util.h"
#include "support/raw_http_peer.h"

namespace vardel::bmc {
namespace {

using redfish_test::Answer;
using redfish_test::HasLogLine;
using redfish_test::KeepsBootOverride;
using redfish_test::LogCapture;
using redfish_test::MakeDriver;
using redfish_test::Orderable;
using redfish_test::Summaries;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;

constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kSD = "/redfish/v1/Systems/1/SD";
constexpr const char* kReset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";

FakeHttpServerOptions Tls() {
  FakeHttpServerOptions o;
  o.tls = true;
  return o;
}

std::string Req(const std::string& method, const std::string& path, const std::string& rest = "") {
  return method + " " + path + (rest.empty() ? "" : " " + rest);
}

TEST(RedfishRequestTest, EveryRequestCarriesTheFixedHeaders) {
  FakeHttpServer server(Tls());
  KeepsBootOverride(server, kSys, Answer(200, "W/\"7\"", R"({"PowerState": "On"})"));
  server.SetDefault("PATCH", kSys, Answer(204));
  auto driver = MakeDriver(server.url());
  ASSERT_FALSE(driver->UpdateNextBootDevice("Pxe", "UEFI"));

  // The system, the override, the system again to see that the override was kept.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("User-Agent"), "vardel-client") << r.method;
    EXPECT_EQ(r.Header("Accept"), "*/*") << r.method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.method;
    EXPECT_EQ(r.Header("Authorization"), "Basic YWRtaW46czNjcjN0LVBhNTU=") << r.method;
    EXPECT_EQ(r.Header("Host"), "127.0.0.1") << r.method;  // no port
  }
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[2].method + " " + requests[2].body, "GET ");
  EXPECT_EQ(requests[1].Header("If-Match"), "W/\"7\"");
  EXPECT_EQ(requests[1].body,
            R"({"Boot":{"BootSourceOverrideEnabled":"Once","BootSourceOverrideTarget":"Pxe",)"
            R"("BootSourceOverrideMode":"UEFI"}})");
}

TEST(RedfishRequestTest, AddressWithoutSchemeFailsBeforeSending) {
  // A plain-HTTP peer: libcurl's guess would reach it, credentials in the clear.
  FakeHttpServer server;
  server.SetFallback(Answer(200, "", R"({"PowerState": "On"})"));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto driver = MakeDriver(address);
  auto [state, err] = driver->CollectPowerState();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Get \"" + address +
                               "/redfish/v1/Systems/1\": unsupported protocol scheme \"\" (the "
                               "address must start with https:// or http://)");
  EXPECT_TRUE(driver->PowerOn());
  {
    LogCapture logs;
    EXPECT_TRUE(createRedfishManager(address, "u", "p", "default", 5)->PowerOff());
  }
  // Other schemes are refused by every HTTP client.
  net::HttpClient client;
  for (const std::string& url :
       std::vector<std::string>{"ftp://" + address + "/x", "file:///etc/hostname",
                                "gopher://" + address + "/x", address + "/x"}) {
    net::HttpRequest request;
    request.url = url;
    auto [response, client_err] = client.Do(request);
    ASSERT_TRUE(client_err) << url;
    EXPECT_NE(client_err.message().find("unsupported protocol scheme"), std::string::npos)
        << client_err.message();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(RedfishResetTest, ResetTypesAndStatusRules) {
  struct Op {
    const char* reset_type;
    Error (RedfishManager::*call)();
  };
  const std::vector<Op> ops = {
      {"On", &RedfishManager::PowerOn},
      {"ForceOff", &RedfishManager::PowerOff},
      {"GracefulShutdown", &RedfishManager::Shutdown},
      {"ForceRestart", &RedfishManager::Restart},
  };
  for (const auto& op : ops) {
    FakeHttpServer server(Tls());
    server.SetDefault("GET", kSys, Answer(200, "", Orderable()));
    server.SetDefault("POST", kReset, Answer(204, "", ""));
    auto driver = MakeDriver(server.url());
    EXPECT_FALSE(((*driver).*op.call)()) << op.reset_type;
    // The system first: its reset action and what it allows.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, std::string("GET ") + kSys);
    EXPECT_EQ(requests[1].body, std::string(R"({"ResetType":")") + op.reset_type + "\"}");
  }

  struct StatusCase {
    int status;
    bool ok;
  };
  const std::vector<StatusCase> statuses = {{200, true},  {201, true},  {202, true},
                                            {204, true},  {203, false}, {205, false},
                                            {400, false}, {409, false}, {500, false}};
  FakeHttpServer server(Tls());
  server.SetDefault("GET", kSys, Answer(200, "", Orderable()));
  auto driver = MakeDriver(server.url());
  for (const auto& c : statuses) {
    server.Enqueue("POST", kReset, Answer(c.status, "", R"({"msg":"answer"})"));
    LogCapture logs;
    Error err = driver->Restart();
    auto lines = logs.Lines();
    EXPECT_EQ(!err, c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(err.message(), "Update power state request got error: " + std::to_string(c.status));
    }
    // Every answer, good or bad, is logged at info level with its body.
    const std::string body = c.status == 204 || c.status == 205 ? "" : R"({"msg":"answer"})";
    EXPECT_TRUE(HasLogLine(lines, 'I', "Status Code: " + std::to_string(c.status) + ", " + body))
        << c.status;
  }
}

// The settle polls after a refused "On" wait on the driver's clock: a minute of polling is a
// few steps of the test's clock.
TEST(RedfishResetTest, SettlePollsRunOnTheInjectedClock) {
  FakeHttpServer server(Tls());
  server.Enqueue("GET", kSys, Answer(200, "", Orderable(R"({"PowerState": "PoweringOff"})")));
  server.Enqueue("GET", kSys, Answer(200, "", R"({"PowerState": "PoweringOff"})"));
  server.Enqueue("GET", kSys, Answer(200, "", R"({"PowerState": "Off"})"));
  server.Enqueue("POST", kReset, Answer(409, "", "{}"));
  server.Enqueue("POST", kReset, Answer(204, "", ""));
  auto driver = MakeDriver(server.url());
  ManualWaitClock clock;
  driver->SetClock(&clock);
  auto order = std::async(std::launch::async, [&] { return driver->PowerOn(); });
  for (int poll = 0; poll < 2; ++poll) {
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(driver->SettlePoll);
  }
  Error err = order.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Summaries(server),
            (std::vector<std::string>{Req("GET", kSys), Req("POST", kReset, "On"), Req("GET", kSys),
                                      Req("GET", kSys), Req("POST", kReset, "On")}));
}

// One row of the boot override table: the answers of the four routes and what must happen.
struct BootCase {
  std::string name;
  testing::ScriptedAnswer get_system;
  std::vector<testing::ScriptedAnswer> patch_system;
  testing::ScriptedAnswer get_sd;
  std::vector<testing::ScriptedAnswer> patch_sd;
  std::vector<std::string> want_requests;
  std::string want_error;  // "" for success
  std::vector<std::pair<char, std::string>> want_logs;
};

TEST(RedfishActionsTest, LostAnswerBodyIsJudgedByStatus) {
  using testing::RawHttpPeer;
  using testing::TruncatedAnswer;
  struct Case {
    std::string name;
    int status;  // of every action answer, each cut short in its body
    bool want_ok;
  };
  const std::vector<Case> cases = {{"success status", 200, true}, {"failure status", 500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer([&](const std::string& line) {
      if (line.starts_with("GET ")) {
        // The override the PATCH asks for, as the read-back after it wants to see.
        const std::string kept = redfish_test::Orderable(
            R"({"Boot":{"BootSourceOverrideEnabled":"Once","BootSourceOverrideTarget":"Pxe",)"
            R"("BootSourceOverrideMode":"UEFI"}})");
        return "HTTP/1.1 200 OK\r\nConnection: close\r\nETag: \"e1\"\r\nContent-Length: " +
               std::to_string(kept.size()) + "\r\n\r\n" + kept;
      }
      return TruncatedAnswer(c.status, "{\"partial\":");
    });
    auto driver = MakeDriver(peer.url());
    LogCapture logs;
    Error reset = driver->UpdatePowerState("On");
    Error boot = driver->UpdateNextBootDevice("Pxe", "UEFI");
    auto [vnc, vnc_err] = driver->UpdateVNCPassword("pw");
    // A body that cannot be read counts as empty.
    EXPECT_EQ(vnc, "");
    if (c.want_ok) {
      EXPECT_FALSE(reset) << reset.message();
      EXPECT_FALSE(boot) << boot.message();
      EXPECT_FALSE(vnc_err) << vnc_err.message();
    } else {
      EXPECT_EQ(reset.message(), "Update power state request got error: 500");
      EXPECT_EQ(boot.message(), "Update next boot device request got error: 500");
      EXPECT_EQ(vnc_err.message(), "Update VNC password got error: 500, ");
    }
    EXPECT_TRUE(HasLogLine(logs.Lines(), 'I', "Status Code: " + std::to_string(c.status) + ", "));
  }
  // A reader of the body still fails on the loss.
  RawHttpPeer peer([](const std::string&) { return TruncatedAnswer(200, "{\"PowerState\":"); });
  auto [state, err] = MakeDriver(peer.url())->CollectPowerState();
  EXPECT_TRUE(err);
}

TEST(RedfishBootOverrideTest, StateMachine) {
  const std::string pxe = "Pxe/Legacy";
  const std::vector<BootCase> cases = {
      {"tag from the system is sent",
       Answer(200, "\"e1\""),
       {Answer(204)},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" " + pxe), Req("GET", kSys)},
       "",
       {{'I',
         "Headers: map[Content-Length:[2] Content-Type:[application/json; charset=utf-8] "
         "Date:["},
        {'I', " Etag:[\"e1\"]]"}}},
      {"no tag, no If-Match",
       Answer(200),
       {Answer(200)},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe), Req("GET", kSys)},
       "",
       {}},
      {"system answered 204 still counts",
       Answer(204, "", ""),
       {Answer(202)},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe), Req("GET", kSys)},
       "",
       {}},
      {"system not readable",
       Answer(404, "", "nope"),
       {},
       Answer(200),
       {},
       {Req("GET", kSys)},
       "Get system info got error: 404 (GET /redfish/v1/Systems/1)",
       {{'E', "Get system info failed: 404: nope"}}},
      {"system answered 500",
       Answer(500, "", "down"),
       {},
       Answer(200),
       {},
       {Req("GET", kSys)},
       "Get system info got error: 500 (GET /redfish/v1/Systems/1)",
       {{'E', "Get system info failed: 500: down"}}},
      {"412 retried with the system's tag",
       Answer(200, "\"e1\""),
       {Answer(412, "\"e9\""), Answer(204)},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" " + pxe),
        Req("PATCH", kSys, "if-match=\"e1\" " + pxe), Req("GET", kSys)},
       "",
       {{'I', "Etag:[\"e9\"]"}}},
      {"412 without a system tag takes the answer's tag",
       Answer(200),
       {Answer(412, "\"e2\""), Answer(200)},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe), Req("PATCH", kSys, "if-match=\"e2\" " + pxe),
        Req("GET", kSys)},
       "",
       {}},
      {"428 without any tag retries bare, then fails",
       Answer(200),
       {Answer(428), Answer(500, "", "boom")},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe), Req("PATCH", kSys, pxe)},
       "Update next boot device request got error: 500",
       {{'E', "500: boom"}}},
      {"412 then 404 does not go to SD",
       Answer(200, "\"e1\""),
       {Answer(412), Answer(404, "", "gone")},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" " + pxe),
        Req("PATCH", kSys, "if-match=\"e1\" " + pxe)},
       "Update next boot device request got error: 404",
       {{'E', "404: gone"}}},
      {"400 moves to SD with its own tag",
       Answer(200, "\"e1\""),
       {Answer(400)},
       Answer(200, "\"s1\""),
       {Answer(204)},
       {Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" " + pxe), Req("GET", kSD),
        Req("PATCH", kSD, "if-match=\"s1\" " + pxe), Req("GET", kSD)},
       "",
       {{'I', "Etag:[\"s1\"]"}}},
      {"405, SD unreadable and refused",
       Answer(200, "\"e1\""),
       {Answer(405)},
       Answer(404),
       {Answer(400, "", "no sd")},
       {Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" " + pxe), Req("GET", kSD),
        Req("PATCH", kSD, pxe)},
       "Update next boot device request got error: 400",
       {{'E', "400: no sd"}}},
      {"500 is not retried",
       Answer(200),
       {Answer(500, "", "boom")},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe)},
       "Update next boot device request got error: 500",
       {{'E', "500: boom"}}},
      {"205 is a failure",
       Answer(200),
       {Answer(205, "", "")},
       Answer(200),
       {},
       {Req("GET", kSys), Req("PATCH", kSys, pxe)},
       "Update next boot device request got error: 205",
       {{'E', "205: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    KeepsBootOverride(server, kSys, c.get_system);
    for (const auto& a : c.patch_system) server.Enqueue("PATCH", kSys, a);
    KeepsBootOverride(server, kSD, c.get_sd);
    for (const auto& a : c.patch_sd) server.Enqueue("PATCH", kSD, a);
    auto driver = MakeDriver(server.url());

    LogCapture logs;
    Error err = driver->UpdateNextBootDevice("Pxe", "Legacy");
    auto lines = logs.Lines();
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_EQ(!err, c.want_error.empty());
    EXPECT_EQ(Summaries(server), c.want_requests);
    for (const auto& [severity, text] : c.want_logs) {
      EXPECT_TRUE(HasLogLine(lines, severity, text)) << severity << " " << text;
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(redfish_test::kPassword), std::string::npos) << line;
    }
  }
}

TEST(RedfishBootOverrideTest, InvalidWordsSendNothing) {
  struct Case {
    std::string target;
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Pxe", "uefi", "Invalid boot mode uefi"},
      {"Pxe", "None", "Invalid boot mode None"},
      {"pxe", "UEFI", "Invalid target device pxe"},
      {"Floppy", "Legacy", "Invalid target device Floppy"},
      {"bogus", "bogus", "Invalid boot mode bogus"},  // the mode is checked first
  };
  FakeHttpServer server(Tls());
  auto driver = MakeDriver(server.url());
  for (const auto& c : cases) {
    EXPECT_EQ(driver->UpdateNextBootDevice(c.target, c.mode).message(), c.error);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(RedfishBootOverrideTest, RestartSequences) {
  struct Case {
    std::string name;
    Error (RedfishManager::*call)(const std::string&);
    std::string mode;
    std::vector<int> patch_system;  // statuses, in order
    std::vector<int> patch_sd;
    std::vector<std::string> want_requests;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"mixed case accepted",
       &RedfishManager::RestartFromHDD,
       "UEFI",
       {204},
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "Hdd/UEFI"), Req("GET", kSys),
        Req("POST", kReset, "ForceRestart")},
       ""},
      {"empty mode keeps the system's; upper case after both paths refused",
       &RedfishManager::RestartFromPxe,
       "",
       {400, 204},
       {400},
       {Req("GET", kSys), Req("PATCH", kSys, "Pxe/UEFI"), Req("GET", kSD),
        Req("PATCH", kSD, "Pxe/UEFI"), Req("GET", kSys), Req("PATCH", kSys, "PXE/UEFI"),
        Req("GET", kSys), Req("POST", kReset, "ForceRestart")},
       ""},
      {"CD",
       &RedfishManager::RestartFromCD,
       "Legacy",
       {500, 204},
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "Cd/Legacy"), Req("GET", kSys),
        Req("PATCH", kSys, "CD/Legacy"), Req("GET", kSys), Req("POST", kReset, "ForceRestart")},
       ""},
      {"mode None: nothing sent",
       &RedfishManager::RestartFromCD,
       "None",
       {},
       {},
       {},
       "Invalid boot mode None"},
      {"start from PXE powers on",
       &RedfishManager::StartFromPxe,
       "Legacy",
       {204},
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "Pxe/Legacy"), Req("GET", kSys),
        Req("POST", kReset, "On")},
       ""},
      {"both targets refused, the BMC busy: no reset, nothing more",
       &RedfishManager::RestartFromPxe,
       "UEFI",
       {500, 503},
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "Pxe/UEFI"), Req("GET", kSys),
        Req("PATCH", kSys, "PXE/UEFI")},
       "Update next boot device request got error: 503"},
      {"both targets refused: the override without its mode, then no reset",
       &RedfishManager::RestartFromPxe,
       "UEFI",
       {500, 500, 500},
       {},
       {Req("GET", kSys), Req("PATCH", kSys, "Pxe/UEFI"), Req("GET", kSys),
        Req("PATCH", kSys, "PXE/UEFI"), Req("GET", kSys), Req("PATCH", kSys, "Pxe/?")},
       "Update next boot device request got error: 500"},
      {"invalid mode: nothing sent",
       &RedfishManager::RestartFromPxe,
       "BIOS",
       {},
       {},
       {},
       "Invalid boot mode BIOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    // The BMC boots in UEFI mode until told otherwise.
    KeepsBootOverride(server, kSys,
                      Answer(200, "", Orderable(R"({"Boot":{"BootSourceOverrideMode":"UEFI"}})")));
    KeepsBootOverride(server, kSD, Answer(200));
    for (int s : c.patch_system) server.Enqueue("PATCH", kSys, Answer(s));
    for (int s : c.patch_sd) server.Enqueue("PATCH", kSD, Answer(s));
    server.SetDefault("POST", kReset, Answer(204, "", ""));
    auto driver = MakeDriver(server.url());
    Error err = ((*driver).*c.call)(c.mode);
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_EQ(Summaries(server), c.want_requests);
  }
}

// A reset that fails after the override was set would leave the next ordinary start booting
// from the network: the override the system held goes back, and the answer says so.
TEST(RedfishBootOverrideTest, FailedResetPutsTheOverrideBack) {
  FakeHttpServer server(Tls());
  KeepsBootOverride(server, kSys, Answer(200, "", Orderable(R"({"Boot": {
      "BootSourceOverrideEnabled": "Disabled", "BootSourceOverrideTarget": "None",
      "BootSourceOverrideMode": "UEFI"}})")));
  server.SetDefault("PATCH", kSys, Answer(204));
  server.SetDefault("POST", kReset, Answer(500, "", "{}"));
  auto driver = MakeDriver(server.url());
  Error err = driver->RestartFromPxe("UEFI");
  EXPECT_EQ(err.message(),
            "Update power state request got error: 500; the boot device was restored "
            "(BootSourceOverrideTarget None, Disabled)");
  auto patches = server.Requests("PATCH", kSys);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches.back().body,
            R"({"Boot":{"BootSourceOverrideEnabled":"Disabled","BootSourceOverrideTarget":"None",)"
            R"("BootSourceOverrideMode":"UEFI"}})");

  // When the BMC will not take it back either, the answer says what it still holds.
  FakeHttpServer stuck(Tls());
  KeepsBootOverride(stuck, kSys, Answer(200, "", Orderable()));
  stuck.Enqueue("PATCH", kSys, Answer(204));
  stuck.SetDefault("PATCH", kSys, Answer(400, "", "{}"));
  stuck.SetDefault("POST", kReset, Answer(500, "", "{}"));
  err = MakeDriver(stuck.url())->RestartFromPxe("Legacy");
  EXPECT_EQ(err.message(),
            "Update power state request got error: 500; the boot override is still set "
            "(BootSourceOverrideTarget Pxe, Once)");
}

TEST(RedfishBootOverrideTest, ReadBackThatFailsFailsTheAttempt) {
  FakeHttpServer server(Tls());
  server.Enqueue("GET", kSys, Answer(200, "\"e1\""));
  server.Enqueue("GET", kSys, Answer(500, "", "down"));
  server.SetDefault("PATCH", kSys, Answer(204));
  auto driver = MakeDriver(server.url());
  Error err = driver->UpdateNextBootDevice("Pxe", "UEFI");
  EXPECT_EQ(err.message(), "Reading back the boot override failed: Request Error: 500");
  EXPECT_EQ(Summaries(server), (std::vector<std::string>{
                                   Req("GET", kSys), Req("PATCH", kSys, "if-match=\"e1\" Pxe/UEFI"),
                                   Req("GET", kSys)}));
}

// A settings object is followed only as a plain path on the same BMC.
TEST(RedfishBootOverrideTest, SettingsLinkOnlyOnTheSameBmc) {
  struct Case {
    std::string link;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"/redfish/v1/Systems/1/Settings", true},
      {"https://198.51.100.7/redfish/v1/Systems/1/Settings", false},
      {"//198.51.100.7/redfish/v1/Systems/1/Settings", false},
      // Resolved as references are: the same object on the same BMC.
      {"/redfish/v1/Systems/1/../1/Settings", true},
      {"Systems/1/Settings", true},
  };
  constexpr const char* kSettings = "/redfish/v1/Systems/1/Settings";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    FakeHttpServer server(Tls());
    Json system;
    system["@Redfish.Settings"]["SettingsObject"]["@odata.id"] = c.link;
    // A mode other than the one asked: the override without its mode is not tried.
    system["Boot"]["BootSourceOverrideMode"] = "UEFI";
    server.SetDefault("GET", kSys, Answer(200, "", Orderable(system.dump())));
    server.SetDefault("PATCH", kSys, Answer(400, "", "{}"));
    server.SetDefault("GET", kSD, Answer(404));
    server.SetDefault("PATCH", kSD, Answer(404));
    KeepsBootOverride(server, kSettings, Answer(200));
    server.SetDefault("PATCH", kSettings, Answer(204));
    server.SetDefault("POST", kReset, Answer(204, "", ""));
    auto driver = MakeDriver(server.url());
    Error err = driver->RestartFromPxe("Legacy");
    std::vector<std::string> want = {Req("GET", kSys), Req("PATCH", kSys, "Pxe/Legacy"),
                                     Req("GET", kSD),  Req("PATCH", kSD, "Pxe/Legacy"),
                                     Req("GET", kSys), Req("PATCH", kSys, "PXE/Legacy"),
                                     Req("GET", kSD),  Req("PATCH", kSD, "PXE/Legacy"),
                                     Req("GET", kSys)};
    if (c.followed) {
      for (const auto& r : {Req("GET", kSettings), Req("PATCH", kSettings, "Pxe/Legacy"),
                            Req("GET", kSettings), Req("POST", kReset, "ForceRestart")}) {
        want.push_back(r);
      }
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), "Update next boot device request got error: 404");
    }
    EXPECT_EQ(Summaries(server), want);
  }
}

TEST(RedfishBootOverrideTest, UnreachableBmcFailsWithTheTransportError) {
  // Nothing listens on port 1 of the loopback: both attempts fail to connect.
  auto driver = MakeDriver("https://127.0.0.1:1");
  Error err = driver->RestartFromPxe("");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Get \"https://127.0.0.1:1/redfish/v1/Systems/1\": "))
      << err.message();
}

TEST(RedfishVncTest, PasswordUpdate) {
  constexpr const char* kVnc = "/redfish/v1/Managers/1/VncService";
  struct Case {
    std::string name;
    std::vector<testing::ScriptedAnswer> answers;
    std::vector<std::string> want_requests;
    std::string want_text;
    std::string want_error;
    std::string want_log;  // error-level line
  };
  const std::vector<Case> cases = {
      {"200 returns the body",
       {Answer(200, "", R"({"Password": null})")},
       {Req("PATCH", kVnc)},
       R"({"Password": null})",
       "",
       ""},
      {"200 with an empty body", {Answer(200, "", "")}, {Req("PATCH", kVnc)}, "", "", ""},
      {"204", {Answer(204, "", "")}, {Req("PATCH", kVnc)}, "", "", ""},
      {"412 retried with the answer's tag",
       {Answer(412, "W/\"v1\""), Answer(200, "", "ok")},
       {Req("PATCH", kVnc), Req("PATCH", kVnc, "if-match=W/\"v1\"")},
       "ok",
       "",
       ""},
      {"412 without a tag retried bare",
       {Answer(412), Answer(202, "", "fine")},
       {Req("PATCH", kVnc), Req("PATCH", kVnc)},
       "fine",
       "",
       ""},
      {"412 twice",
       {Answer(412, "\"a\""), Answer(412, "\"b\"", "still")},
       {Req("PATCH", kVnc), Req("PATCH", kVnc, "if-match=\"a\"")},
       "",
       "Update VNC password got error: 412, still",
       "412: still"},
      {"428 is not retried",
       {Answer(428, "\"a\"", "need tag")},
       {Req("PATCH", kVnc)},
       "",
       "Update VNC password got error: 428, need tag",
       "428: need tag"},
      {"500",
       {Answer(500, "", "oops")},
       {Req("PATCH", kVnc)},
       "",
       "Update VNC password got error: 500, oops",
       "500: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    // The console's manager is the one the system names.
    server.SetDefault("GET", kSys, Answer(200, "", Orderable()));
    for (const auto& a : c.answers) server.Enqueue("PATCH", kVnc, a);
    auto driver = MakeDriver(server.url());
    LogCapture logs;
    auto [text, err] = driver->UpdateVNCPassword("vnc-Secret-77");
    auto lines = logs.Lines();
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(err.message(), c.want_error);
    std::vector<std::string> want = {Req("GET", kSys)};
    want.insert(want.end(), c.want_requests.begin(), c.want_requests.end());
    EXPECT_EQ(Summaries(server), want);
    for (const auto& r : server.Requests("PATCH", kVnc)) {
      EXPECT_EQ(r.body, R"({"Password":"vnc-Secret-77"})");
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("vnc-Secret-77"), std::string::npos) << line;
      EXPECT_EQ(line.find(redfish_test::kPassword), std::string::npos) << line;
    }
    if (!c.want_log.empty()) {
      EXPECT_TRUE(HasLogLine(lines, 'E', c.want_log)) << c.want_log;
    }
  }
}

// The system is found through the service root's link, whatever its id or link form.
TEST(RedfishSelfIdTest, DiscoveryCases) {
  struct Case {
    std::string name;
    testing::ScriptedAnswer answer;
    std::string want_id;  // "" when none is found
    size_t want_requests;
  };
  const std::vector<Case> cases = {
      {"vendor identifier",
       Answer(200, "", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/System.Embedded.1"}]})"),
       "System.Embedded.1", 2},
      {"trailing slash",
       Answer(200, "", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/1/"}]})"), "1", 2},
      {"relative to the service root",
       Answer(200, "", R"({"Members": [{"@odata.id": "Systems/7"}]})"), "7", 2},
      {"odd members skipped",
       Answer(200, "", R"({"Members": ["x", 5, null, {"@odata.id": "/redfish/v1/Systems/abc"}]})"),
       "abc", 2},
      {"empty members", Answer(200, "", R"({"Members": []})"), "", 2},
      {"no members", Answer(200, "", R"({"Name": "Systems"})"), "", 2},
      {"body is an array", Answer(200, "", "[]"), "", 2},
      {"garbage", Answer(200, "", "<html>"), "", 2},
      {"server error", Answer(500, "", "{}"), "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    server.SetDefault("GET", "/redfish/v1",
                      Answer(200, "", R"({"Systems": {"@odata.id": "/redfish/v1/Systems"}})"));
    server.SetDefault("GET", "/redfish/v1/Systems", c.answer);
    LogCapture logs;
    auto driver = NewRedfishManager(NewRedfishClient(server.url() + "/", "u", "p", 5), "Dell");
    auto lines = logs.Lines();
    auto describe = driver->Describe();
    EXPECT_EQ(describe["selfID"], c.want_id);
    EXPECT_EQ(describe["address"], server.url());
    EXPECT_EQ(describe["manufacturer"], "Dell");
    EXPECT_EQ(describe["dirver"], "redfish");
    EXPECT_EQ(describe.size(), 4u);
    EXPECT_EQ(server.RequestCount(), c.want_requests);
    EXPECT_EQ(HasLogLine(lines, 'E', "Collect self ID for " + server.url() + " got error: "),
              c.want_id.empty());
  }

  // A service without a computer system (a PDU, an enclosure) says so, and the driver asks
  // again when used.
  FakeHttpServer server(Tls());
  server.SetDefault("GET", "/redfish/v1", Answer(200, "", R"({"Chassis": {"@odata.id": "/c"}})"));
  LogCapture logs;
  auto driver = createRedfishManager(server.url(), "u", "p", "default", 5);
  const std::string none = "the BMC at " + server.url() + " serves no computer system";
  EXPECT_TRUE(
      HasLogLine(logs.Lines(), 'E', "Collect self ID for " + server.url() + " got error: " + none));
  EXPECT_EQ(driver->Describe()["selfID"], "");
  EXPECT_EQ(driver->CollectServerInfo().err.message(), none);
  EXPECT_EQ(driver->PowerOn().message(), none);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// The reset action and the console's manager are where the system links them, not where an
// id would put them.
TEST(RedfishSelfIdTest, OrdersGoWhereTheSystemLinks) {
  FakeHttpServer server(Tls());
  server.SetDefault("GET", "/redfish/v1",
                    Answer(200, "", R"({"Systems": {"@odata.id": "/redfish/v1/Systems"}})"));
  server.SetDefault(
      "GET", "/redfish/v1/Systems",
      Answer(200, "", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/S.E.1"}]})"));
  server.SetDefault("GET", "/redfish/v1/Systems/S.E.1", Answer(200, "", R"({
      "Id": "S.E.1",
      "Actions": {"#ComputerSystem.Reset": {"target": "/redfish/v1/Systems/S.E.1/Actions/Reset"}},
      "Links": {"ManagedBy": [{"@odata.id": "/redfish/v1/Managers/iDRAC.Embedded.1"}]}})"));
  server.SetDefault("POST", "/redfish/v1/Systems/S.E.1/Actions/Reset", Answer(204, "", ""));
  server.SetDefault("PATCH", "/redfish/v1/Managers/iDRAC.Embedded.1/VncService",
                    Answer(200, "", "{}"));
  auto driver = NewRedfishManager(NewRedfishClient(server.url(), "u", "p", 5), "Dell");
  EXPECT_FALSE(driver->PowerOff());
  auto [text, err] = driver->UpdateVNCPassword("x");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(server.Requests("POST", "/redfish/v1/Systems/S.E.1/Actions/Reset").size(), 1u);
}

}  // namespace
}  // namespace vardel::bmc
