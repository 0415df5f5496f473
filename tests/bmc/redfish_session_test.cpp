// Redfish sessions: what a login answer gives (200, 201 or 204; a token or none; where the
// session lives), a session of no use ended on the BMC's own address, no new login within
// the minute after one, and no session left open by an order, whatever failed.

#include "bmc/redfish_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "bmc/redfish_client.h"
#include "redfish_clock_util.h"
#include "redfish_test_util.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using redfish_test::HasLogLine;
using redfish_test::kPassword;
using redfish_test::kUser;
using redfish_test::LogCapture;
using redfish_test::SendStepped;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

constexpr const char* kAddress = "https://10.0.0.7:8443";
const std::string kToken = "tok-" + std::string(40, 'x');

net::HttpResponse Login(int status, const std::string& token, const std::string& location,
                        const std::string& body = "") {
  net::HttpResponse r;
  r.status = status;
  if (!token.empty()) r.headers["X-Auth-Token"] = {token};
  if (!location.empty()) r.headers["Location"] = {location};
  r.body = body;
  return r;
}

TEST(RedfishLoginAnswer, WhatALoginGives) {
  const std::string sessions = std::string(kAddress) + kSessionsPath;
  const std::string huge(size_t{1} << 20, 'A');
  struct Case {
    const char* name;
    net::HttpResponse answer;
    std::string url;      // the session used, where it is ended; "" when not used
    std::string end_url;  // a session not used: where it is ended ("" nowhere)
    bool end_with_token;
  };
  const std::vector<Case> cases = {
      {"201, Location", Login(201, kToken, "/redfish/v1/SessionService/Sessions/1"),
       sessions + "/1", "", false},
      {"200, Location", Login(200, kToken, "/redfish/v1/SessionService/Sessions/2"),
       sessions + "/2", "", false},
      {"204, Location", Login(204, kToken, "/redfish/v1/SessionService/Sessions/3"),
       sessions + "/3", "", false},
      {"Location as a URL on the BMC, in other letters",
       Login(201, kToken, "HTTPS://10.0.0.7:8443/redfish/v1/SessionService/Sessions/4"),
       "HTTPS://10.0.0.7:8443/redfish/v1/SessionService/Sessions/4", "", false},
      {"no Location: the session's @odata.id",
       Login(201, kToken, "", R"({"@odata.id":"/redfish/v1/SessionService/Sessions/5"})"),
       sessions + "/5", "", false},
      {"no Location, no @odata.id: its Id", Login(200, kToken, "", R"({"Id":"s6"})"),
       sessions + "/s6", "", false},
      {"no token", Login(201, "", "/redfish/v1/SessionService/Sessions/7"), "", sessions + "/7",
       false},
      {"204 without a token", Login(204, "", "/redfish/v1/SessionService/Sessions/8"), "",
       sessions + "/8", false},
      {"a 1 MiB token", Login(201, huge, "/redfish/v1/SessionService/Sessions/9"), "",
       sessions + "/9", false},
      {"Location on another host: ended by its Id",
       Login(201, kToken, "https://192.0.2.1/redfish/v1/SessionService/Sessions/abc",
             R"({"Id":"abc"})"),
       "", sessions + "/abc", true},
      {"Location on another host, no Id: its last segment",
       Login(201, kToken, "https://192.0.2.1/redfish/v1/SessionService/Sessions/10/"), "",
       sessions + "/10", true},
      {"scheme-relative Location", Login(201, kToken, "//192.0.2.1/x/11"), "", sessions + "/11",
       true},
      {"an Id that would leave the collection",
       Login(201, kToken, "https://192.0.2.1/s", R"({"Id":"../../Systems/1?x"})"), "",
       sessions + "/..%2F..%2FSystems%2F1%3Fx", true},
      {"nothing says where the session is", Login(204, kToken, ""), "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginAnswer got = ReadLoginAnswer(c.answer, kAddress);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.token.empty(), c.url.empty());
    EXPECT_EQ(static_cast<bool>(got.unusable), c.url.empty());
    if (got.unusable) {
      EXPECT_EQ(got.unusable.kind(), ErrorKind::kAuth);
      EXPECT_EQ(got.unusable.message().find("AAAA"), std::string::npos);
    }
    EXPECT_EQ(got.end_url, c.end_url);
    EXPECT_EQ(got.end_token, c.end_with_token ? kToken : "");
  }
}

// A BMC with a session service whose login answers as `login` says; every login makes a
// new session (numbered from 1), which DELETE on its path ends.
struct SessionBmc {
  explicit SessionBmc(std::function<ScriptedAnswer(int id)> login) {
    server.SetResponder("POST", kSessionsPath,
                        [this, login](const testing::RecordedRequest&) { return login(++logins); });
    for (int id = 1; id <= 8; ++id) {
      server.SetDefault("DELETE", std::string(kSessionsPath) + "/" + std::to_string(id),
                        ScriptedAnswer::Json(204, ""));
    }
    server.SetDefault("GET", "/redfish/v1", ScriptedAnswer::Json(200, R"({"SessionService":{}})"));
    server.SetDefault("GET", "/redfish/v1/Systems/1",
                      ScriptedAnswer::Json(200, R"({"PowerState":"On"})"));
  }
  // Sessions made and not ended.
  std::set<std::string> Open() const {
    std::set<std::string> open;
    for (int id = 1; id <= logins; ++id) open.insert(std::to_string(id));
    for (const auto& r : server.Requests()) {
      if (r.method == "DELETE") open.erase(r.path.substr(r.path.rfind('/') + 1));
    }
    return open;
  }
  std::vector<testing::RecordedRequest> Deletes() const {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : server.Requests()) {
      if (r.method == "DELETE") out.push_back(r);
    }
    return out;
  }

  std::atomic<int> logins{0};
  FakeHttpServer server;
};

ScriptedAnswer LoginAnswered(int status, bool token, const std::string& location, int id) {
  auto a =
      ScriptedAnswer::Json(status, status == 204 ? "" : "{\"Id\":\"" + std::to_string(id) + "\"}");
  if (token) a.headers.emplace_back("X-Auth-Token", kToken + std::to_string(id));
  if (location == "own") {
    a.headers.emplace_back("Location", std::string(kSessionsPath) + "/" + std::to_string(id));
  } else if (location == "other") {
    a.headers.emplace_back(
        "Location", "https://192.0.2.1/redfish/v1/SessionService/Sessions/" + std::to_string(id));
  }
  return a;
}

// Each login answer, under `session` and `auto`: whether the reading goes, how the session
// not used is ended (on the BMC's own address, with the token when it is usable, else the
// password), and that the BMC is not asked to log in again within the minute (under auto:
// Basic from then on, for new clients too), then is once the minute is over.
TEST(RedfishSessionLogin, LoginAnswersAndSessionsOfNoUse) {
  struct Case {
    const char* name;
    int status;
    bool token;
    const char* location;  // "own", "other" or "none"
    RedfishAuth auth;
    bool used;
    const char* log_text;  // the error line of a session not used
  };
  const std::vector<Case> cases = {
      {"201 with a token", 201, true, "own", RedfishAuth::kSession, true, ""},
      {"200 with a token", 200, true, "own", RedfishAuth::kSession, true, ""},
      {"204 with a token", 204, true, "own", RedfishAuth::kSession, true, ""},
      {"204 without a token", 204, false, "own", RedfishAuth::kSession, false,
       "got no usable X-Auth-Token"},
      {"201 without a token", 201, false, "own", RedfishAuth::kSession, false,
       "got no usable X-Auth-Token"},
      {"Location on another host", 201, true, "other", RedfishAuth::kSession, false,
       "is not on the BMC; not used"},
      {"auto: 204 without a token", 204, false, "own", RedfishAuth::kAuto, false,
       "got no usable X-Auth-Token"},
      {"auto: Location on another host", 201, true, "other", RedfishAuth::kAuto, false,
       "is not on the BMC; not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWaitClock clock;
    SessionBmc bmc([c](int id) { return LoginAnswered(c.status, c.token, c.location, id); });
    auto client = NewRedfishClient(bmc.server.url(), kUser, kPassword, 5);
    client->SetAuth(c.auth);
    client->SetClock(&clock);
    LogCapture log;
    auto [first, first_err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    const bool read = !first_err && first.status == 200;
    EXPECT_EQ(read, c.used || c.auth == RedfishAuth::kAuto) << first_err.message();
    EXPECT_EQ(client->HasSession(), c.used);
    EXPECT_EQ(bmc.logins.load(), 1);
    if (c.used) {
      EXPECT_EQ(bmc.server.Requests("GET", "/redfish/v1/Systems/1").back().Header("X-Auth-Token"),
                kToken + "1");
      (void)client->Close();
      ASSERT_TRUE(testing::PollUntil([&] { return bmc.Open().empty(); }, std::chrono::seconds(5)));
      continue;
    }
    if (c.auth == RedfishAuth::kSession) {
      EXPECT_EQ(first_err.kind(), ErrorKind::kAuth);
      EXPECT_NE(first_err.message().find(c.log_text), std::string::npos) << first_err.message();
    }
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(HasLogLine(lines, 'E', c.log_text)) << ::testing::PrintToString(lines);
    // Ended on the BMC's own address, by its Id.
    ASSERT_TRUE(testing::PollUntil([&] { return bmc.Open().empty(); }, std::chrono::seconds(5)));
    const auto deletes = bmc.Deletes();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].path, std::string(kSessionsPath) + "/1");
    if (c.token) {
      EXPECT_EQ(deletes[0].Header("X-Auth-Token"), kToken + "1");
      EXPECT_EQ(deletes[0].Header("Authorization"), "");
    } else {
      EXPECT_EQ(deletes[0].Header("Authorization"), client->generateHttpBasicHeader());
    }
    for (const std::string& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos);

    // Within the minute: no new login, from this client or a new one.
    clock.Advance(std::chrono::seconds(30));
    auto again = NewRedfishClient(bmc.server.url(), kUser, kPassword, 5);
    again->SetAuth(c.auth);
    again->SetClock(&clock);
    auto [second, second_err] = SendStepped(*again, clock, "GET", "/redfish/v1/Systems/1");
    EXPECT_EQ(bmc.logins.load(), 1);
    if (c.auth == RedfishAuth::kAuto) {
      EXPECT_FALSE(second_err) << second_err.message();
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(bmc.server.Requests("GET", "/redfish/v1/Systems/1").back().Header("Authorization"),
                client->generateHttpBasicHeader());
    } else {
      EXPECT_EQ(second_err.kind(), ErrorKind::kAuth);
      // The refusal says what was wrong with the session.
      EXPECT_NE(second_err.message().find("gave no usable session a moment ago ("),
                std::string::npos)
          << second_err.message();
      EXPECT_NE(second_err.message().find(c.log_text), std::string::npos) << second_err.message();
      EXPECT_NE(second_err.message().find("): not tried again for 30 s"), std::string::npos)
          << second_err.message();
    }
    // A minute after it: the session BMC is asked again; under auto, Basic stays.
    clock.Advance(std::chrono::seconds(31));
    (void)SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    EXPECT_EQ(bmc.logins.load(), c.auth == RedfishAuth::kSession ? 2 : 1);
    ASSERT_TRUE(testing::PollUntil([&] { return bmc.Open().empty(); }, std::chrono::seconds(5)));
  }
}

// However an order fails, the sessions it opened on the BMC are ended once it is closed (an
// order reads the system and sends a reset; the reset is refused here).
TEST(RedfishSessionLogin, AFailedOrderLeavesNoSessionOpen) {
  struct Case {
    const char* name;
    int status;
    bool token;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"201 with a token", 201, true, "own"},
      {"204 with a token", 204, true, "own"},
      {"204 without a token", 204, false, "own"},
      {"Location on another host", 201, true, "other"},
  };
  const RedfishAuth before = DefaultRedfishAuth();
  SetDefaultRedfishAuth(RedfishAuth::kSession);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBmc bmc([c](int id) { return LoginAnswered(c.status, c.token, c.location, id); });
    bmc.server.SetDefault("POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset",
                          ScriptedAnswer::Json(400, "{}"));
    auto driver = redfish_test::MakeDriver(bmc.server.url());
    EXPECT_TRUE(driver->PowerOn());
    (void)driver->Close();
    driver.reset();
    EXPECT_TRUE(testing::PollUntil([&] { return bmc.Open().empty(); }, std::chrono::seconds(5)))
        << ::testing::PrintToString(bmc.Open());
    EXPECT_GE(bmc.logins.load(), 1);
  }
  SetDefaultRedfishAuth(before);
}

// A BMC that gave no usable session is one BMC whatever the spelling of its address: an
// order to "https://127.1:8443" must not log in again where "https://127.0.0.1:8443" failed.
TEST(RedfishSessionLogin, NoUsableSessionIsRememberedForEverySpellingOfTheBmc) {
  ManualWaitClock clock;
  NoteUnusableLogin("https://127.0.0.1:18443", clock);
  for (const char* spelling : {"https://127.1:18443", "https://2130706433:18443",
                               "https://[::ffff:127.0.0.1]:18443", "HTTPS://127.0.0.1:18443"}) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(GaveUnusableSession(spelling));
    EXPECT_TRUE(UnusableLoginRest(spelling, clock).has_value());
  }
  EXPECT_FALSE(GaveUnusableSession("https://127.0.0.2:18443"));
  EXPECT_FALSE(GaveUnusableSession("https://127.0.0.1:18444"));
}

}  // namespace
}  // namespace vardel::bmc
