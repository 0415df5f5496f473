// The busy rules of the Redfish client, one table each: what a Retry-After or a 503's body
// asks, whether a read answered 503 is asked again and after how long, how long a BMC is
// then left alone, what a request does that finds it resting, and how long an order waits
// before it sends a refused action again.

#include "bmc/redfish_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bmc/redfish_client.h"

namespace vardel::bmc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds hand-built HTTP answers through the rules for a busy BMC and compares each result with a
// table row. The rules that depend on the time take `now` as an argument, and the tests pass one
// fixed moment, so a Retry-After date gives the same delay on every run. The two parsers, for the
// header and for the body text, have tables of their own, apart from the rules that choose a
// pause. The last test asks for a resend wait through a RedfishClient, where the client's role as
// an order also counts.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "fleet-sim-bmc";

// An empty `retry_after` leaves the header out altogether, so rows with "" stand for a BMC that
// sent no Retry-After, not for one that sent a blank value.
net::HttpResponse Busy(const std::string& retry_after, const std::string& body = "{}",
                       int status = 503) {
  net::HttpResponse r;
  r.status = status;
  if (!retry_after.empty()) r.headers["Retry-After"] = {retry_after};
  r.body = body;
  return r;
}

// A header delay that does not fit ends the retries, while a delay in the body that does not fit
// only falls back to the short pause. The header is the BMC's explicit demand, and it also wins
// when both are given.
TEST(RedfishBusyRules, WhetherAReadAnswered503IsAskedAgain) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // The body delays come both inside a Redfish error object and as bare text, so the rule must not
  // depend on the body being valid JSON.
  const std::string named2 =
      R"({"error":{"message":"The service is starting. Retry in 2 seconds."}})";
  const std::string named30 = "SYS518: The service is busy. Retry in 30 seconds.";
  const std::string named1 = "Starting. Retry in 1 seconds.";
  struct Case {
    const char* name;
    net::HttpResponse answer;
    // Retries already made: `kBusyRetries` means none is left, `kBusyRetries - 1` that the next
    // one is the last.
    int retries;
    std::optional<milliseconds> left;  // nothing: no time-out
    bool again;
    milliseconds pause;
  };
  // The time-out must hold the pause and still leave time for the request: 3000 ms is refused with
  // 3400 ms left, as only 400 ms would remain. On the last try a delay named in the body is
  // stretched: with 5000 ms left, 1 s becomes 4000 ms, one second before the end. A Retry-After is
  // not stretched, so 2 s stays 2000 ms, and without a time-out there is no end to stretch to.
  const std::vector<Case> cases = {
      {"no Retry-After: the short pause", Busy(""), 0, milliseconds(8000), true, kRetryPause},
      {"Retry-After 3", Busy("3"), 0, milliseconds(8000), true, milliseconds(3000)},
      {"Retry-After as a date", Busy("Sun, 06 Nov 1994 08:49:40 GMT"), 0, milliseconds(8000), true,
       milliseconds(3000)},
      {"Retry-After garbage: the short pause", Busy("soon-ish"), 0, milliseconds(8000), true,
       kRetryPause},
      {"Retry-After that the time-out cannot hold", Busy("3"), 0, milliseconds(3400), false,
       milliseconds(0)},
      {"Retry-After a year", Busy("31536000"), 0, milliseconds(8000), false, milliseconds(0)},
      {"no room left for the short pause", Busy(""), 0, milliseconds(1400), false, milliseconds(0)},
      {"every retry used", Busy(""), kBusyRetries, milliseconds(8000), false, milliseconds(0)},
      {"not a 503", Busy("1", "{}", 500), 0, milliseconds(8000), false, milliseconds(0)},
      {"delay named in the body", Busy("", named2), 0, milliseconds(8000), true,
       milliseconds(2000)},
      {"named delay the time-out cannot hold: the short pause", Busy("", named30), 0,
       milliseconds(8000), true, kRetryPause},
      {"last try a second before the time-out ends", Busy("", named1), kBusyRetries - 1,
       milliseconds(5000), true, milliseconds(4000)},
      {"Retry-After wins over the body", Busy("2", named30), kBusyRetries - 1, milliseconds(8000),
       true, milliseconds(2000)},
      {"no time-out: the named delay each time", Busy("", named1), kBusyRetries - 1, std::nullopt,
       true, milliseconds(1000)},
      {"no time-out: any Retry-After fits", Busy("600"), 0, std::nullopt, true,
       milliseconds(600000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BusyStep step = NextBusyStep(c.answer, c.retries, c.left, now);
    EXPECT_EQ(step.again, c.again);
    // The pause counts only when the read is asked again; the zeros in the other rows are
    // placeholders and are not compared.
    if (c.again) {
      EXPECT_EQ(step.pause.count(), c.pause.count());
    }
  }
}

TEST(RedfishBusyRules, HowLongABusyBmcIsLeftAlone) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string retry_after;
    seconds rest;
  };
  // The rest is the asked delay held between the two limits: 1 s is raised to the minimum, 20 s is
  // kept and 600 s is cut to the maximum. A missing or unreadable header gives the minimum, so a
  // 503 always brings some rest.
  const std::vector<Case> cases = {
      {"", kBusyPauseMin},    {"1", kBusyPauseMin},       {"20", seconds(20)},
      {"600", kBusyPauseMax}, {"garbage", kBusyPauseMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BusyRest(Busy(c.retry_after), now).count(), c.rest.count()) << c.retry_after;
  }
}

TEST(RedfishBusyRules, WhatARequestDoesThatFindsItsBmcResting) {
  struct Case {
    const char* name;
    bool order;
    milliseconds rest_left;
    std::optional<milliseconds> left;
    RestChoice want;
  };
  // A scan's request is refused even where its time-out would hold the rest. For an order the
  // second of margin is strict: a rest of 5000 ms with 6000 ms left is refused, although exactly
  // one second would remain.
  const std::vector<Case> cases = {
      {"not resting", false, milliseconds(0), milliseconds(5000), RestChoice::kGo},
      {"a scan's request", false, milliseconds(3000), milliseconds(10000), RestChoice::kRefuse},
      {"an order whose time-out outlasts the rest", true, milliseconds(5000), milliseconds(10000),
       RestChoice::kWait},
      {"an order whose time-out ends within a second of it", true, milliseconds(5000),
       milliseconds(6000), RestChoice::kRefuse},
      {"an order without a time-out", true, milliseconds(50000), std::nullopt, RestChoice::kWait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnResting(c.order, c.rest_left, c.left), c.want) << c.name;
  }
}

TEST(RedfishBusyRules, WaitBeforeARefusedActionIsSentAgain) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* name;
    net::HttpResponse refused;
    milliseconds rest_left;
    // Nothing means the rule gives no resend for this answer; 0 means a resend with no pause
    // asked, so the two must stay distinct.
    std::optional<int64_t> ms;
  };
  // The longer of the asked delay and the rest still running counts: 2 s asked during a rest of
  // 7000 ms gives 7000. A delay of 600 s is cut to 50000 ms.
  const std::vector<Case> cases = {
      {"Retry-After", Busy("20", "Retry in 3 seconds"), milliseconds(0), 20000},
      {"delay named in the body", Busy("", "Retry in 30 seconds."), milliseconds(0), 30000},
      {"no less than the rest", Busy("2"), milliseconds(7000), 7000},
      {"at most the longest rest", Busy("600"), milliseconds(0), 50000},
      {"no delay asked", Busy("", "busy"), milliseconds(0), 0},
      {"not a 503", Busy("20", "{}", 500), milliseconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResendPause(c.refused, c.rest_left, now);
    // Stops the test on a mismatch, so that `*c.ms` below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.ms.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.ms);
    }
  }
}

TEST(RedfishRetryAfter, Parses) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  };
  // Dates are measured from `now`: 08:49:47 is 10 s ahead, and 08:49:00, already past, gives 0
  // rather than a negative delay. A number too large is capped at 2147483647 instead of being
  // rejected, but a date without GMT is.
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
  // The wording may vary in case, in "in" or "after" and in "secs" or "seconds", but both the word
  // retry and a unit of seconds are needed. In the last row the phrase starts at offset 4096, just
  // past the part that is read.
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
    // Cut to 80 characters so that the 4 KiB row does not flood the failure message.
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
    // Without this call the client counts as one of the scans, and `ResendAfter` gives nothing
    // even for a 503 with Retry-After 20.
    if (c.order) client.ServeOneOrder();
    net::HttpResponse refused;
    refused.status = c.status;
    if (!c.retry_after.empty()) refused.headers["Retry-After"] = {c.retry_after};
    refused.body = c.body;
    auto got = client.ResendAfter(refused);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      // Rounding up accepts a wait slightly under the whole second: 19990 ms counts as 20 s, while
      // 20010 ms would count as 21 and fail.
      EXPECT_EQ(std::chrono::ceil<std::chrono::seconds>(*got).count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace vardel::bmc
