// The Redfish client against BMCs that fail for a passing reason (a connection closed
// unanswered, 503s with or without a delay, a controller restarting), on a stepped clock: a
// bare peer on loopback answers, and notes when (on the test's clock) each request came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_manager.h"
#include "redfish_clock_util.h"
#include "support/raw_http_peer.h"

namespace vardel::bmc {
namespace {

using redfish_test::SendStepped;
using std::chrono::milliseconds;
using vardel::testing::RawHttpPeer;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "fleet-sim-bmc";
const std::string kSystem = R"({"PowerState":"On"})";

std::string Http(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A bare peer whose answers come from `answer(request line, ms since the start)`, which
// notes when each request came on the test's clock.
class TimedPeer {
 public:
  TimedPeer(ManualWaitClock& clock, std::function<std::string(const std::string&, int64_t)> answer)
      : clock_(clock),
        start_(clock.Now()),
        peer_([this, answer = std::move(answer)](const std::string& line) {
          const int64_t at =
              std::chrono::duration_cast<milliseconds>(clock_.Now() - start_).count();
          {
            std::lock_guard<std::mutex> lock(mu_);
            at_.push_back(at);
          }
          return answer(line, at);
        }) {}

  std::string url() const { return peer_.url(); }
  // When each request came, in ms of the test's clock from the start.
  std::vector<int64_t> At() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  ManualWaitClock& clock_;
  const ManualWaitClock::Clock::time_point start_;
  std::mutex mu_;
  std::vector<int64_t> at_;
  RawHttpPeer peer_;  // last: stops before the state above goes
};

// `script` gives each answer in turn ("" closes the connection unanswered); past its end
// every request gets `tail`.
std::function<std::string(const std::string&, int64_t)> Script(std::vector<std::string> script,
                                                               std::string tail) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [script = std::move(script), tail = std::move(tail), next](const std::string&, int64_t) {
    const size_t i = next->fetch_add(1);
    return i < script.size() ? script[i] : tail;
  };
}

// Reads that fail for a passing reason are asked again within the time-out: once after a
// connection that ended unanswered, twice after 503s with or without Retry-After, each after
// the pause it asked; a Retry-After that does not fit, or one failure more, ends the
// reading; actions are never sent twice.
TEST(RedfishTransientFailures, AskedAgainWhenItFits) {
  const std::string in_a_year = "Retry-After: 31536000\r\n";
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> script;
    int want_status;               // 0: a transport error
    std::vector<int64_t> want_at;  // when each request came, in ms (-1: any time)
  };
  const std::string date = [] {
    // Three seconds from now as an HTTP date (a whole second of it may pass meanwhile).
    std::time_t t = std::time(nullptr) + 3;
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  }();
  const std::vector<Case> cases = {
      {"closed unanswered, read", "GET", {""}, 200, {0, 0}},
      {"closed unanswered twice", "GET", {"", ""}, 0, {0, 0}},
      {"closed unanswered, action", "POST", {""}, 0, {0}},
      {"503 without Retry-After", "GET", {Http(503, "", "{}")}, 200, {0, 1000}},
      {"503 Retry-After 2", "GET", {Http(503, "Retry-After: 2\r\n", "{}")}, 200, {0, 2000}},
      {"503 Retry-After as a date",
       "GET",
       {Http(503, "Retry-After: " + date + "\r\n", "{}")},
       200,
       {0, -1}},
      {"503 Retry-After garbage",
       "GET",
       {Http(503, "Retry-After: soon-ish\r\n", "{}")},
       200,
       {0, 1000}},
      {"503 Retry-After a year", "GET", {Http(503, in_a_year, "{}")}, 503, {0}},
      // A delay named only in the body that the time-out cannot hold: the short pause.
      {"503 naming 30 s in its body",
       "GET",
       {Http(503, "", R"({"error":{"message":"SYS518: busy. Retry in 30 seconds."}})")},
       200,
       {0, 1000}},
      {"503 twice", "GET", {Http(503, "", "{}"), Http(503, "", "{}")}, 200, {0, 1000, 2000}},
      {"503 three times",
       "GET",
       {Http(503, "", "{}"), Http(503, "", "{}"), Http(503, "", "{}")},
       503,
       {0, 1000, 2000}},
      {"503 on an action", "POST", {Http(503, "", "{}")}, 503, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWaitClock clock;
    TimedPeer peer(clock, Script(c.script, Http(200, "", kSystem)));
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, 8);
    client->SetClock(&clock);
    const OrderedJson reset = {{"ResetType", "On"}};
    const bool get = std::string(c.method) == "GET";
    Result<net::HttpResponse> r =
        get ? SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1")
            : SendStepped(*client, clock, "POST",
                          "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", &reset);
    if (c.want_status == 0) {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.status, c.want_status);
    }
    const std::vector<int64_t> at = peer.At();
    ASSERT_EQ(at.size(), c.want_at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      if (c.want_at[i] < 0) {
        EXPECT_GE(at[i], 1000) << i;
        EXPECT_LE(at[i], 3000 + 2 * redfish_test::kClockStep.count()) << i;
        continue;
      }
      // The clock moves in steps: a try goes within a step or two after its pause.
      EXPECT_GE(at[i], c.want_at[i]) << i;
      EXPECT_LE(at[i], c.want_at[i] + 2 * redfish_test::kClockStep.count()) << i;
    }
  }
}

// A 503 that names its delay only in its body ("Retry in 2 seconds", as restarting and busy
// controllers answer) is asked again after that delay when the time-out holds it (asked
// after the usual second, the first BMC below would still be busy); a BMC still busy after
// the delay it named gets its last try a second before the time-out ends, not right after
// the second try.
TEST(RedfishTransientFailures, DelayNamedInTheBodyIsWaitedFor) {
  struct Case {
    const char* name;
    int64_t busy_for;  // ms of 503s from the start
    const char* message;
    int64_t timeout_s;  // 0: none
    std::vector<int64_t> want_at;
  };
  const std::vector<Case> cases = {
      {"the named delay", 1500, "The service is starting. Retry in 2 seconds.", 8, {0, 2000}},
      {"busy past the named delay", 3500, "Starting. Retry in 1 seconds.", 6, {0, 1000, 5000}},
      // Without a time-out there is no end to wait for: the delay named, each time.
      {"busy past the named delay, no time-out",
       1500,
       "Starting. Retry in 1 seconds.",
       0,
       {0, 1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWaitClock clock;
    TimedPeer peer(clock, [c](const std::string&, int64_t at) {
      if (at < c.busy_for) {
        return Http(503, "", std::string(R"({"error":{"message":")") + c.message + "\"}}");
      }
      return Http(200, "", kSystem);
    });
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, c.timeout_s);
    client->SetClock(&clock);
    auto [res, err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, 200);
    const std::vector<int64_t> at = peer.At();
    ASSERT_EQ(at.size(), c.want_at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      // The last try goes a second before the time-out, counted from the read's start.
      EXPECT_GE(at[i], c.want_at[i] - 2 * redfish_test::kClockStep.count()) << i;
      EXPECT_LE(at[i], c.want_at[i] + 2 * redfish_test::kClockStep.count()) << i;
    }
  }
}

// A restarting BMC answers 503 ("Retry in 10 seconds", more than the time-out holds) for a
// while: a reading whose time-out outlasts the restart is read through the second try (a
// second later) or the third (a second before the time-out ends); one whose time-out ends
// before the BMC is back fails within its time-out, and the BMC then rests: the same scan
// asks it nothing more, the next one (whose rest counts from the first 503) reads it.
TEST(RedfishTransientFailures, RestartingBmcIsReadWhenItIsBack) {
  struct Case {
    const char* name;
    int64_t busy_for;  // ms of 503s
    int64_t timeout_s;
    bool read;
    size_t requests;
    // After a failed read: the rest (5 s from the first 503) is already over, and the next
    // read goes at once.
    bool next_goes;
  };
  const std::vector<Case> cases = {
      {"back after 0.5 s: read by the second try", 500, 4, true, 2, true},
      {"back after 1.5 s: read by the third try", 1500, 4, true, 3, true},
      {"back after 2.5 s: read by the try a second before the time-out", 2500, 4, true, 3, true},
      {"back after a minute", 60000, 4, false, 3, false},
      // Tries at 0, 1 and 6 s: the rest has passed when the next scan comes.
      {"back after 6.5 s, time-out 7 s", 6500, 7, false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWaitClock clock;
    TimedPeer peer(clock, [c](const std::string&, int64_t at) {
      if (at < c.busy_for) {
        return Http(503, "",
                    R"({"error":{"message":"The service is starting. Retry in 10 seconds."}})");
      }
      return Http(200, "", kSystem);
    });
    auto client = NewRedfishClient(peer.url(), kUser, kPassword, c.timeout_s);
    client->SetClock(&clock);
    const auto started = clock.Now();
    auto [res, err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    EXPECT_LT(clock.Now() - started, std::chrono::seconds(c.timeout_s));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, c.read ? 200 : 503);
    EXPECT_EQ(peer.At().size(), c.requests);
    if (c.read) continue;
    if (!c.next_goes) {
      // Not asked again in the same scan.
      auto [late, late_err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
      EXPECT_NE(late_err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
          << late_err.message();
      EXPECT_EQ(late_err.kind(), ErrorKind::kHttpStatus);
      EXPECT_EQ(peer.At().size(), c.requests);
      // The next scan, a minute later, reads it once it is back.
      clock.Advance(std::chrono::seconds(60));
    }
    auto [next, next_err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
    EXPECT_FALSE(next_err) << next_err.message();
    EXPECT_EQ(next.status, 200);
  }
}

// An order that finds its BMC resting goes when the rest ends, also when it had to log in
// first: the login's time is not added to the wait (the 5 s rest plus a 3 s login would
// spend this 8 s time-out before the request is sent).
TEST(RedfishTransientFailures, LoginOnTheWayDoesNotLengthenTheRest) {
  ManualWaitClock clock;
  auto logins = std::make_shared<std::atomic<int>>(0);
  TimedPeer peer(clock, [logins, &clock](const std::string& line, int64_t) {
    if (line.starts_with("POST /redfish/v1/SessionService/Sessions ")) {
      // The second login takes 3 s of the clock.
      if (logins->fetch_add(1) > 0) clock.Advance(std::chrono::seconds(3));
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
  client->SetClock(&clock);
  client->ServeOneOrder();
  const OrderedJson reset = {{"ResetType", "On"}};
  auto [refused, refused_err] = SendStepped(
      *client, clock, "POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", &reset);
  ASSERT_FALSE(refused_err) << refused_err.message();
  ASSERT_EQ(refused.status, 503);
  const auto rested_from = clock.Now();
  // The session ends: the next request logs in again, within the rest.
  ASSERT_FALSE(client->Close());
  auto [system, err] = SendStepped(*client, clock, "GET", "/redfish/v1/Systems/1");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(logins->load(), 2);
  const auto waited = clock.Now() - rested_from;
  EXPECT_GE(waited, kBusyPauseMin);
  EXPECT_LT(waited, kBusyPauseMin + std::chrono::milliseconds(100));
}

// An order's reset refused with 503 "Retry in 30 seconds" was not carried out: the driver
// sends it once more after 30 s of its client's clock (stepped here), not before, and the
// order succeeds.
TEST(RedfishTransientFailures, RefusedResetSentAgainAfterTheDelayOnTheClientsClock) {
  ManualWaitClock clock;
  const std::string reset_path = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
  const std::string system =
      R"({"Id": "1", "PowerState": "On", "Actions": {"#ComputerSystem.Reset": {"target": ")" +
      reset_path + R"("}}})";
  std::mutex mu;
  std::vector<int64_t> resets_at;  // ms of the test's clock
  TimedPeer peer(clock, [&](const std::string& line, int64_t at) {
    if (!line.starts_with("POST " + reset_path)) return Http(200, "", system);
    std::lock_guard<std::mutex> lock(mu);
    resets_at.push_back(at);
    if (resets_at.size() == 1) {
      return Http(503, "", R"({"error":{"message":"SYS518: busy. Retry in 30 seconds."}})");
    }
    return Http(204, "", "");
  });
  auto client = NewRedfishClient(peer.url(), kUser, kPassword, 8);
  client->SetClock(&clock);
  client->ServeOneOrder();
  RedfishManager driver(std::move(client), "default", SystemAt("/redfish/v1/Systems/1", "1"));
  auto done = std::async(std::launch::async, [&driver] { return driver.Restart(); });
  ASSERT_TRUE(redfish_test::StepUntilReady(clock, done));
  const Error err = done.get();
  EXPECT_FALSE(err) << err.message();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(resets_at.size(), 2u);
  EXPECT_GE(resets_at[1] - resets_at[0], 30000);
  EXPECT_LE(resets_at[1] - resets_at[0], 30000 + 2 * redfish_test::kClockStep.count());
}

}  // namespace
}  // namespace vardel::bmc
