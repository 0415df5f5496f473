#include "logs/alert_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel::logs {
namespace {

using std::chrono::seconds;

// One step of a case: an alert raised at `site` at second `at`, or (site empty) the
// flusher's look at the clock at second `at`.
struct Step {
  int at;
  std::string site;
  std::string message;
  int times = 1;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> sent;  // everything sent, in order
  bool followed_after = false;    // whether anything is still followed at the end
};

TEST(AlertFoldTest, Sequences) {
  const std::string a = "Report health got error: refused";
  const std::string b = "Get physical server list got error: refused";
  const Case cases[] = {
      {"different alerts all go at once, nothing is summarised",
       {{0, "x.cpp:1", a}, {0, "y.cpp:2", b}, {1, "x.cpp:1", b}, {60, "", ""}, {120, "", ""}},
       {a, b, b}},
      {"a flood is one alert now and one count at the end of the interval",
       {{0, "x.cpp:1", a, 1000}, {30, "y.cpp:2", b}, {59, "", ""}, {60, "", ""}, {120, "", ""}},
       {a, b, a + " (repeated 999 more times in the last 60 s)"}},
      {"while it goes on, one count per interval and nothing else",
       {{0, "x.cpp:1", a, 3},
        {60, "", ""},
        {61, "x.cpp:1", a, 5},
        {120, "", ""},
        {125, "x.cpp:1", a, 2},
        {180, "", ""},
        {240, "", ""},
        {300, "x.cpp:1", a}},
       {a, a + " (repeated 2 more times in the last 60 s)",
        a + " (repeated 5 more times in the last 60 s)",
        a + " (repeated 2 more times in the last 60 s)", a},
       true},
      {"the same text from two places is two alerts",
       {{0, "x.cpp:1", a, 2}, {0, "y.cpp:2", a, 2}},
       {a, a},
       true},
      {"an alert after the interval with no flusher look closes it first",
       {{0, "x.cpp:1", a, 4}, {75, "x.cpp:1", b}},
       {a, a + " (repeated 3 more times in the last 60 s)", b},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertFold fold(AlertFold::Limits{});
    const auto t0 = AlertFold::Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> sent;
    for (const Step& step : c.steps) {
      const auto now = t0 + seconds(step.at);
      for (int i = 0; i < step.times; ++i) {
        auto out = step.site.empty() ? fold.Due(now) : fold.Offer(step.site, step.message, now);
        sent.insert(sent.end(), out.begin(), out.end());
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(fold.NextDue().has_value(), c.followed_after);
  }
}

// Many different texts from one place (one per bad entry of a request) are a few alerts and
// one count; another place's alert still goes at once.
TEST(AlertFoldTest, DifferentTextsFromOnePlaceAreCapped) {
  AlertFold fold(AlertFold::Limits{seconds(60), 3, 256});
  const auto t0 = AlertFold::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> sent;
  for (int i = 0; i < 25000; ++i) {
    auto out = fold.Offer("provision.cpp:41", "Invalid IP [" + std::to_string(i) + "] bad", t0);
    sent.insert(sent.end(), out.begin(), out.end());
  }
  auto other = fold.Offer("server_list_pull.cpp:32", "Get physical server list got error", t0);
  sent.insert(sent.end(), other.begin(), other.end());
  auto due = fold.Due(t0 + seconds(60));
  sent.insert(sent.end(), due.begin(), due.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "Invalid IP [0] bad", "Invalid IP [1] bad", "Invalid IP [2] bad",
                      "Get physical server list got error",
                      "24997 more different alerts from provision.cpp:41 in the last 60 s, the "
                      "first: Invalid IP [3] bad"}));
}

// Places are bounded too: past the limit they share one entry, still capped and counted.
TEST(AlertFoldTest, PlacesBeyondTheLimitShareOneEntry) {
  AlertFold fold(AlertFold::Limits{seconds(60), 2, 2});
  const auto t0 = AlertFold::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    auto out = fold.Offer("f.cpp:" + std::to_string(i), "m" + std::to_string(i), t0);
    sent.insert(sent.end(), out.begin(), out.end());
  }
  auto due = fold.Due(t0 + seconds(60));
  sent.insert(sent.end(), due.begin(), due.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "m0", "m1", "m2", "m3",
                      "6 more different alerts from (other places) in the last 60 s, the first: "
                      "m4"}));
}

// A summary quotes a long message only in part.
TEST(AlertFoldTest, LongMessagesAreShownInPart) {
  AlertFold fold(AlertFold::Limits{});
  const auto t0 = AlertFold::Clock::time_point{} + std::chrono::hours(1);
  const std::string body(100000, 'x');
  ASSERT_EQ(fold.Offer("x.cpp:1", body, t0), std::vector<std::string>{body});
  EXPECT_TRUE(fold.Offer("x.cpp:1", body, t0).empty());
  auto due = fold.Due(t0 + seconds(60));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0],
            std::string(AlertFold::kShownLimit, 'x') + " (repeated 1 more times in the last 60 s)");
}

}  // namespace
}  // namespace vardel::logs
