// The Redfish client against BMCs as rude as real ones: the simulator's quirks served in
// process (sessions, busy, connection caps), and a bare peer for answers no simulator
// gives (a connection closed unanswered, odd Retry-After values, odd login answers).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bmc/redfish_client.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "redfish_test_util.h"
#include "sim_bmc_farm.h"
#include "support/raw_http_peer.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using fleetsim::BmcCounters;
using fleetsim::BmcQuirks;
using fleetsim::SimBmc;
using redfish_test::HasLogLine;
using redfish_test::LogCapture;
using vardel::testing::PollUntil;
using vardel::testing::RawHttpPeer;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "fleet-sim-bmc";

class RudeBmcTest : public SimBmcFarmTest {
 protected:
  // A simulated BMC with these quirks, and a client of it.
  std::unique_ptr<RedfishClient> Serve(const BmcQuirks& quirks, RedfishAuth auth,
                                       std::shared_ptr<SimBmc>* bmc, int64_t timeout = 5) {
    fleetsim::BmcInventory inventory;
    inventory.serial = "RUDE" + std::to_string(++served_);
    *bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    auto [url, err] = farm_->Serve(*bmc);
    EXPECT_FALSE(err) << err.message();
    auto client = NewRedfishClient(url, kUser, kPassword, timeout);
    client->SetAuth(auth);
    return client;
  }

  static Result<Json> GetSystem(RedfishClient& client) {
    auto [res, err] = client.Get("/Systems/1");
    if (err) return {Json(), err};
    return DecodeResponse(res);
  }

  int served_ = 0;
};

BmcQuirks Sessions() {
  BmcQuirks q;
  q.sessions = true;
  return q;
}

// The session life cycle: one login reused, one new login after the BMC dropped the session,
// the session ended at close, at the agent's stop and when the client goes; a refused login
// fails the reading once, without a storm of logins.
TEST_F(RudeBmcTest, SessionLifeCycle) {
  struct Case {
    const char* name;
    BmcQuirks quirks;
    RedfishAuth auth;
    int reads;
    bool drop_sessions_midway;  // the BMC forgets its sessions after the first read
    int reads_ok;               // readings that succeed
    int64_t sessions_made;      // logins the BMC saw succeed
    int64_t basic_requests;     // requests with Basic authentication
    int64_t logins_refused;     // 503 answers to logins
    const char* end;            // "close", "stop", "destroy": how the client ends
  };
  BmcQuirks no_basic;
  no_basic.no_basic = true;
  BmcQuirks full = Sessions();
  full.max_sessions = 0;
  const std::vector<Case> cases = {
      {"session: one login for every read", Sessions(), RedfishAuth::kSession, 3, false, 3, 1, 0, 0,
       "close"},
      {"session: dropped by the BMC, one new login", Sessions(), RedfishAuth::kSession, 3, true, 3,
       2, 0, 0, "close"},
      {"session: ended at the agent's stop", Sessions(), RedfishAuth::kSession, 2, false, 2, 1, 0,
       0, "stop"},
      {"session: ended when the client goes", Sessions(), RedfishAuth::kSession, 2, false, 2, 1, 0,
       0, "destroy"},
      {"auto: the root offers sessions", no_basic, RedfishAuth::kAuto, 2, false, 2, 1, 0, 0,
       "close"},
      {"auto: no SessionService, Basic", BmcQuirks{}, RedfishAuth::kAuto, 2, false, 2, 0, 2, 0,
       "close"},
      {"basic: a BMC without Basic refuses", no_basic, RedfishAuth::kBasic, 2, false, 0, 0, 0, 0,
       "close"},
      // The first reading fails on the full table; the second is not sent at all.
      {"session: login answered 503", full, RedfishAuth::kSession, 2, false, 0, 0, 0, 1, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SimBmc> bmc;
    auto client = Serve(c.quirks, c.auth, &bmc);
    int ok = 0;
    for (int i = 0; i < c.reads; ++i) {
      auto [system, err] = GetSystem(*client);
      if (!err && system.value("PowerState", "") == "On") ++ok;
      if (i == 0 && c.drop_sessions_midway) bmc->ForgetSessions();
    }
    EXPECT_EQ(ok, c.reads_ok);
    BmcCounters seen = bmc->Counters();
    EXPECT_EQ(seen.sessions_made, c.sessions_made);
    EXPECT_EQ(seen.basic_requests, c.basic_requests);
    EXPECT_EQ(seen.logins_refused, c.logins_refused);
    EXPECT_LE(seen.sessions_max_open, 1);
    EXPECT_EQ(client->HasSession(), c.sessions_made > 0);

    const std::string end = c.end;
    if (end == "close") {
      (void)client->Close();
    } else if (end == "stop") {
      EXPECT_EQ(EndAllRedfishSessions(std::chrono::seconds(5)), c.sessions_made > 0 ? 1u : 0u);
    } else {
      client.reset();
    }
    EXPECT_TRUE(
        PollUntil([&] { return bmc->Counters().sessions_open == 0; }, std::chrono::seconds(5)));
    if (c.sessions_made > 0 && !c.drop_sessions_midway) {
      EXPECT_EQ(bmc->Counters().sessions_deleted, 1);
    }
  }
}

// A closed client that is still used logs in for the reading and ends that session again.
TEST_F(RudeBmcTest, ClosedClientEndsTheSessionOfALateReading) {
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(Sessions(), RedfishAuth::kSession, &bmc);
  ASSERT_FALSE(GetSystem(*client).err);
  (void)client->Close();
  ASSERT_FALSE(GetSystem(*client).err);
  EXPECT_TRUE(
      PollUntil([&] { return bmc->Counters().sessions_deleted == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(bmc->Counters().sessions_open, 0);
  EXPECT_FALSE(client->HasSession());
}

// However many reads are asked at once, one BMC sees at most two connections from the agent,
// so a BMC that refuses a third serves every one of them.
TEST_F(RudeBmcTest, AtMostTwoConnectionsToOneBmc) {
  BmcQuirks capped;
  capped.conn_cap = true;
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(capped, RedfishAuth::kBasic, &bmc, 10);
  constexpr int kReads = 12;
  std::vector<std::future<Result<net::HttpResponse>>> answers;
  for (int i = 0; i < kReads; ++i) {
    auto done = std::make_shared<std::promise<Result<net::HttpResponse>>>();
    answers.push_back(done->get_future());
    client->GetAsync("/Systems/1", [done](Result<net::HttpResponse> r) { done->set_value(r); });
  }
  int ok = 0;
  for (auto& a : answers) {
    Result<net::HttpResponse> r = a.get();
    if (!r.err && r.value.status == 200) ++ok;
  }
  EXPECT_EQ(ok, kReads);
  BmcCounters seen = bmc->Counters();
  EXPECT_EQ(seen.connections_refused, 0);
  EXPECT_LE(seen.connections_max_open, 2);
}

// A busy BMC (every second request 503, the delay only in the body) is read through one more
// try; an action it refuses with 503 is not sent again.
TEST_F(RudeBmcTest, BusyBmcIsAskedOnceMoreForReadsOnly) {
  BmcQuirks busy;
  busy.busy = true;
  busy.busy_every = 2;
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(busy, RedfishAuth::kBasic, &bmc);
  // Request 1 answered, request 2 busy and its retry (3) answered.
  ASSERT_FALSE(GetSystem(*client).err);
  auto [system, err] = GetSystem(*client);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(bmc->Counters().answered_503, 1);
  EXPECT_EQ(bmc->Counters().requests, 3);

  // Request 4 is a reset, answered 503: no second reset, and the BMC rests.
  auto [reset, reset_err] =
      client->Post("/Systems/1/Actions/ComputerSystem.Reset", {{"ResetType", "ForceRestart"}});
  ASSERT_FALSE(reset_err);
  EXPECT_EQ(reset.status, 503);
  EXPECT_EQ(bmc->Counters().requests, 4);
  EXPECT_TRUE(bmc->ResetLog().empty());
  auto [late, late_err] = GetSystem(*client);
  EXPECT_NE(late_err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
      << late_err.message();
  EXPECT_EQ(bmc->Counters().requests, 4);
}

// After a 503 the BMC rests (5 s here): a scan's client asks it nothing meanwhile, a client
// that carries one API order waits the rest out when its time-out holds it, so the order's
// next step is sent instead of failing.
TEST_F(RudeBmcTest, OnlyAnOrderWaitsOutTheRestOfABusyBmc) {
  struct Case {
    const char* name;
    bool order;
    int64_t timeout;
    bool want_read;
  };
  const Case cases[] = {
      {"scan: not asked again", false, 10, false},
      {"order: waits the rest out", true, 10, true},
      {"order whose time-out ends within the rest: not asked again", true, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmcQuirks busy;
    busy.busy = true;
    busy.busy_every = 2;  // the reset, second of the three requests, is answered 503
    std::shared_ptr<SimBmc> bmc;
    auto client = Serve(busy, RedfishAuth::kBasic, &bmc, c.timeout);
    if (c.order) client->ServeOneOrder();
    ASSERT_FALSE(GetSystem(*client).err);
    auto [reset, reset_err] =
        client->Post("/Systems/1/Actions/ComputerSystem.Reset", {{"ResetType", "On"}});
    ASSERT_FALSE(reset_err);
    ASSERT_EQ(reset.status, 503);
    const auto started = std::chrono::steady_clock::now();
    auto [system, err] = GetSystem(*client);
    const auto waited = std::chrono::steady_clock::now() - started;
    if (c.want_read) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_GE(waited, std::chrono::milliseconds(4500));
      EXPECT_EQ(bmc->Counters().requests, 3);
    } else {
      EXPECT_NE(err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
          << err.message();
      EXPECT_LT(waited, std::chrono::seconds(1));
      EXPECT_EQ(bmc->Counters().requests, 2);
    }
  }
}

// A restarting BMC answers 503 ("Retry in 10 seconds", more than the time-out holds) for a
// while: a reading whose time-out outlasts the restart is read through the second try (a
// second later) or the third (a second before the time-out ends); one whose time-out ends
// before the BMC is back fails within its time-out, and the BMC then rests.
TEST_F(RudeBmcTest, RestartingBmcIsReadWhenItIsBack) {
  struct Case {
    const char* name;
    std::chrono::milliseconds busy_for;  // 503s after the restart
    bool read;
    int64_t answered_503;
  };
  const std::vector<Case> cases = {
      {"back after 1.5 s", std::chrono::milliseconds(1500), true, 2},
      {"back after 2.5 s", std::chrono::milliseconds(2500), true, 2},
      {"back after a minute", std::chrono::seconds(60), false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmcQuirks rebooting;
    rebooting.reboot = true;
    rebooting.reboot_down = std::chrono::milliseconds(0);
    rebooting.reboot_busy = c.busy_for;
    std::shared_ptr<SimBmc> bmc;
    auto client = Serve(rebooting, RedfishAuth::kBasic, &bmc, 4);
    bmc->Reboot();
    const auto started = std::chrono::steady_clock::now();
    auto [system, err] = GetSystem(*client);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(!err, c.read) << err.message();
    EXPECT_EQ(bmc->Counters().answered_503, c.answered_503);
    if (!c.read) {
      // Not asked again in the same scan.
      auto [late, late_err] = GetSystem(*client);
      EXPECT_NE(late_err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
          << late_err.message();
      EXPECT_EQ(bmc->Counters().answered_503, c.answered_503);
    }
  }
}

// The rest after a 503 that no try cured counts from the first 503: a reading that spent
// its whole time-out on a restarting BMC has left it alone long enough, and the next
// scan's reading is sent (and reads the BMC once it is back).
TEST_F(RudeBmcTest, RestartingBmcIsAskedInTheNextScan) {
  BmcQuirks rebooting;
  rebooting.reboot = true;
  rebooting.reboot_down = std::chrono::milliseconds(0);
  rebooting.reboot_busy = std::chrono::milliseconds(6500);
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(rebooting, RedfishAuth::kBasic, &bmc, 7);
  bmc->Reboot();
  // Tries at 0, 1 and 6 s, all answered 503.
  auto [first, first_err] = GetSystem(*client);
  ASSERT_TRUE(first_err);
  EXPECT_EQ(bmc->Counters().answered_503, 3);
  auto [next, next_err] = GetSystem(*client);
  ASSERT_FALSE(next_err) << next_err.message();
  EXPECT_EQ(next.value("PowerState", ""), "On");
}

// One bare-peer connection per request: `script` gives each answer in turn ("" closes the
// connection unanswered); past its end every request gets `tail`.
std::function<std::string(const std::string&)> Script(std::vector<std::string> script,
                                                      std::string tail) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [script = std::move(script), tail = std::move(tail), next](const std::string&) {
    const size_t i = next->fetch_add(1);
    return i < script.size() ? script[i] : tail;
  };
}

std::string Http(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kSystem = R"({"PowerState":"On"})";

// Reads that fail for a passing reason are asked again within the time-out: once after a
// connection that ended unanswered, twice after 503s with or without Retry-After; a
// Retry-After that does not fit, or one failure more, ends the reading; actions are never
// sent twice.
TEST(RedfishTransientFailures, AskedAgainWhenItFits) {
  using std::chrono::seconds;
  const std::string in_a_year = "Retry-After: 31536000\r\n";
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> script;
    int want_status;  // 0: a transport error
    size_t want_requests;
  };
  const std::string date = [] {
    // Two seconds from now as an HTTP date.
    std::time_t t = std::time(nullptr) + 2;
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  }();
  const std::vector<Case> cases = {
      {"closed unanswered, read", "GET", {""}, 200, 2},
      {"closed unanswered twice", "GET", {"", ""}, 0, 2},
      {"closed unanswered, action", "POST", {""}, 0, 1},
      {"503 without Retry-After", "GET", {Http(503, "", "{}")}, 200, 2},
      {"503 Retry-After 1", "GET", {Http(503, "Retry-After: 1\r\n", "{}")}, 200, 2},
      {"503 Retry-After as a date",
       "GET",
       {Http(503, "Retry-After: " + date + "\r\n", "{}")},
       200,
       2},
      {"503 Retry-After garbage", "GET", {Http(503, "Retry-After: soon-ish\r\n", "{}")}, 200, 2},
      {"503 Retry-After a year", "GET", {Http(503, in_a_year, "{}")}, 503, 1},
      // A delay named only in the body that the time-out cannot hold: the short pause.
      {"503 naming 30 s in its body",
       "GET",
       {Http(503, "", R"({"error":{"message":"SYS518: busy. Retry in 30 seconds."}})")},
       200,
       2},
      {"503 twice", "GET", {Http(503, "", "{}"), Http(503, "", "{}")}, 200, 3},
      {"503 three times",
       "GET",
       {Http(503, "", "{}"), Http(503, "", "{}"), Http(503, "", "{}")},
       503,
       3},
      {"503 on an action", "POST", {Http(503, "", "{}")}, 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer(Script(c.script, Http(200, "", kSystem)));
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, 8);
    const auto started = std::chrono::steady_clock::now();
    Result<net::HttpResponse> r =
        std::string(c.method) == "GET"
            ? client->Get("/Systems/1")
            : client->Post("/Systems/1/Actions/ComputerSystem.Reset", {{"ResetType", "On"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(8));
    if (c.want_status == 0) {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.status, c.want_status);
    }
    EXPECT_EQ(peer.RequestLines().size(), c.want_requests);
  }
}

// A 503 that names its delay only in its body ("Retry in 2 seconds", as restarting and busy
// controllers answer) is asked again after that delay when the time-out holds it (asked
// after the usual second, the first BMC below would still be busy); a BMC still busy after
// the delay it named gets its last try a second before the time-out ends, not right after
// the second try.
TEST(RedfishTransientFailures, DelayNamedInTheBodyIsWaitedFor) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds busy_for;  // 503s from the first request on
    const char* message;
    int64_t timeout_s;  // 0: none
    size_t want_requests;
    milliseconds at_least;  // how long the reading takes
    milliseconds within;
  };
  const std::vector<Case> cases = {
      {"the named delay", milliseconds(1500), "The service is starting. Retry in 2 seconds.", 8, 2,
       milliseconds(2000), milliseconds(8000)},
      {"busy past the named delay", milliseconds(3500), "Starting. Retry in 1 seconds.", 6, 3,
       milliseconds(3500), milliseconds(6000)},
      // Without a time-out there is no end to wait for: the delay named, each time.
      {"busy past the named delay, no time-out", milliseconds(1500),
       "Starting. Retry in 1 seconds.", 0, 3, milliseconds(2000), milliseconds(4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<std::atomic<int64_t>>(0);
    RawHttpPeer peer([first, c](const std::string&) {
      const int64_t now = Clock::now().time_since_epoch().count();
      int64_t expected = 0;
      first->compare_exchange_strong(expected, now);
      if (Clock::duration(now - first->load()) < c.busy_for) {
        return Http(503, "", std::string(R"({"error":{"message":")") + c.message + "\"}}");
      }
      return Http(200, "", kSystem);
    });
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, c.timeout_s);
    const auto started = Clock::now();
    auto done = std::make_shared<std::promise<Result<net::HttpResponse>>>();
    auto answer = done->get_future();
    client->GetAsync("/Systems/1", [done](Result<net::HttpResponse> r) { done->set_value(r); });
    ASSERT_EQ(answer.wait_for(c.within), std::future_status::ready);
    const auto took = Clock::now() - started;
    auto [res, err] = answer.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(peer.RequestLines().size(), c.want_requests);
    EXPECT_GE(took, c.at_least);
  }
}

// An order that finds its BMC resting goes when the rest ends, also when it had to log in
// first: the login's time is not added to the wait (the 5 s rest plus a 3 s login would
// spend this 8 s time-out before the request is sent).
TEST(RedfishTransientFailures, LoginOnTheWayDoesNotLengthenTheRest) {
  auto logins = std::make_shared<std::atomic<int>>(0);
  RawHttpPeer peer([logins](const std::string& line) {
    if (line.starts_with("POST /redfish/v1/SessionService/Sessions ")) {
      if (logins->fetch_add(1) > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
      return Http(201,
                  "X-Auth-Token: tok-" + std::to_string(logins->load()) +
                      "\r\nLocation: /redfish/v1/SessionService/Sessions/1\r\n",
                  "{}");
    }
    if (line.starts_with("POST ")) return Http(503, "", "{}");
    if (line.starts_with("DELETE ")) return Http(204, "", "");
    return Http(200, "", kSystem);
  });
  auto client = NewRedfishClient(peer.url(), kUser, kPassword, 8);
  client->SetAuth(RedfishAuth::kSession);
  client->ServeOneOrder();
  auto [reset, reset_err] =
      client->Post("/Systems/1/Actions/ComputerSystem.Reset", {{"ResetType", "On"}});
  ASSERT_FALSE(reset_err) << reset_err.message();
  ASSERT_EQ(reset.status, 503);
  // The session ends: the next request logs in again, within the rest.
  ASSERT_FALSE(client->Close());
  auto [system, err] = client->Get("/Systems/1");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(logins->load(), 2);
}

// What a login answer may carry that a client must not take: no token, a huge one, a
// session location on another host. Each fails the reading with a clear line, and no token
// reaches the log or another host.
TEST(RedfishSessionLogin, BadLoginAnswersFailTheReading) {
  const std::string token = "tok-" + std::string(40, 'x');
  struct Case {
    const char* name;
    std::string login;
    const char* log_text;
  };
  const std::string huge(size_t{1} << 20, 'A');
  const std::vector<Case> cases = {
      {"no token", Http(201, "Location: /redfish/v1/SessionService/Sessions/1\r\n", "{}"),
       "got no usable X-Auth-Token"},
      {"a 1 MiB token",
       Http(201,
            "X-Auth-Token: " + huge + "\r\nLocation: /redfish/v1/SessionService/Sessions/1\r\n",
            "{}"),
       "Redfish login to"},
      {"location on another host",
       Http(201,
            "X-Auth-Token: " + token +
                "\r\nLocation: https://192.0.2.1/redfish/v1/SessionService/Sessions/1\r\n",
            "{}"),
       "is not on the BMC; not used"},
      {"login refused 503", Http(503, "", R"({"error":"RAC0218"})"), "got error: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer(Script({c.login}, Http(200, "", kSystem)));
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, 5);
    client->SetAuth(RedfishAuth::kSession);
    LogCapture log;
    auto [res, err] = client->Get("/Systems/1");
    EXPECT_TRUE(err);
    EXPECT_FALSE(client->HasSession());
    client.reset();
    std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(HasLogLine(lines, 'E', c.log_text)) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find("AAAAAAAA"), std::string::npos);
    }
    // The login only: nothing was sent with a token, here or elsewhere.
    EXPECT_EQ(peer.RequestLines().size(), 1u) << ::testing::PrintToString(peer.RequestLines());
  }
}

TEST(RedfishRetryAfter, Parses) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {" 3 ", 3},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},
      {"99999999999999999999", 2147483647},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.value;
    }
  }
}

TEST(RedfishRetryAfter, DelayNamedInTheBody) {
  struct Case {
    std::string body;
    std::optional<int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"The service is starting. Retry in 10 seconds."}})", 10},
      {"SYS518: The service is busy. Retry in 30 seconds.", 30},
      {"Please retry the operation after 5 secs", 5},
      {"RETRY IN 2 SECONDS", 2},
      {"retry in 1234567 seconds", std::nullopt},  // more digits than any delay
      {"Retry later", std::nullopt},
      {"retry in 10 minutes", std::nullopt},
      {"timeout 10 seconds", std::nullopt},
      {"", std::nullopt},
      // Only the first 4 KiB are looked at.
      {std::string(4096, ' ') + "Retry in 3 seconds", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = RetryDelayInBody(c.body);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.body.substr(0, 80);
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.body;
    }
  }
}

// How long an order waits before it sends again an action refused with 503: what the answer
// asks, at most the longest rest; nothing for another status or a client of the scans.
TEST(RedfishRetryAfter, WaitBeforeAnOrderSendsARefusedActionAgain) {
  struct Case {
    const char* name;
    bool order;
    int status;
    std::string retry_after;
    std::string body;
    std::optional<int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"Retry-After", true, 503, "20", "Retry in 3 seconds", 20},
      {"delay named in the body", true, 503, "",
       "SYS518: The service is busy. Retry in 30 seconds.", 30},
      {"more than the longest rest", true, 503, "600", "", kBusyPauseMax.count()},
      {"no delay asked", true, 503, "", "busy", 0},
      {"not a 503", true, 500, "20", "", std::nullopt},
      {"not an order", false, 503, "20", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedfishClient client("https://127.0.0.1:9", kUser, kPassword, 5);
    if (c.order) client.ServeOneOrder();
    net::HttpResponse refused;
    refused.status = c.status;
    if (!c.retry_after.empty()) refused.headers["Retry-After"] = {c.retry_after};
    refused.body = c.body;
    auto got = client.ResendAfter(refused);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::ceil<std::chrono::seconds>(*got).count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace vardel::bmc
