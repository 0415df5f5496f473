#include "bmc/redfish_power_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bmc/bmc_manager.h"
#include "bmc/redfish_health_decode.h"

namespace vardel::bmc {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The reading of one answer: the member's text where it stands at the top level, "Unknown"
// where it is absent or of another type, and the full decoder's error where the answer
// fails before the member.
TEST(RedfishPowerStateTest, ReadsTheTopLevelMemberOnly) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;      // the reading, when no error is wanted
    std::string want_err;  // part of the error text
  };
  const Case cases[] = {
      {"plain", 200, R"({"Id":"1","PowerState":"On"})", "On", ""},
      {"after a large member", 200,
       R"({"Oem":{"A":[1,2,{"B":null}],"PowerState":"Off"},"Links":{},"PowerState":"PoweringOn"})",
       "PoweringOn", ""},
      {"nested member only", 200, R"({"Oem":{"PowerState":"On"}})", kPowerUnknown, ""},
      {"in an array at the top", 200, R"({"Members":[{"PowerState":"On"}]})", kPowerUnknown, ""},
      {"absent", 200, R"({"Id":"1"})", kPowerUnknown, ""},
      {"null", 200, R"({"PowerState":null,"Id":"1"})", kPowerUnknown, ""},
      {"number", 200, R"({"PowerState":1})", kPowerUnknown, ""},
      {"object", 200, R"({"PowerState":{"x":"On"}})", kPowerUnknown, ""},
      {"escaped text", 200, R"({"PowerState":"O\u006e"})", "On", ""},
      {"Latin-1 byte repaired", 200, "{\"PowerState\":\"On\xe9\"}", "On\xEF\xBF\xBD", ""},
      {"broken after the member", 200, R"({"PowerState":"Off",)", "Off", ""},
      {"first of two", 200, R"({"PowerState":"On","PowerState":"Off"})", "On", ""},
      {"broken before the member", 200, R"({"Id":x,"PowerState":"On"})", "", "invalid character"},
      {"cut short", 200, R"({"Id":"1")", "", "unexpected end of JSON input"},
      {"empty", 200, "", "", "unexpected end of JSON input"},
      {"not an object", 200, R"(["PowerState","On"])", "", "map"},
      {"too deep before the member", 200, R"({"Oem":)" + Nested(600) + R"(,"PowerState":"On"})", "",
       "nested deeper"},
      {"other status", 503, R"({"PowerState":"On"})", "", "Request Error: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    auto [state, err] = PowerStateFromAnswer(response);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(state, c.want);
    } else {
      ASSERT_TRUE(err) << state;
      EXPECT_NE(err.message().find(c.want_err), std::string::npos) << err.message();
    }
  }
}

// More values before the member than a decoded answer may hold fail as the decoder's bound
// does; an answer whose body could not be read fails with that reason.
TEST(RedfishPowerStateTest, BoundsAndBodyErrorsAreErrors) {
  std::string many = R"({"A":[)";
  for (int i = 0; i < 70000; ++i) many += "0,";
  many += R"(0],"PowerState":"On"})";
  net::HttpResponse response;
  response.status = 200;
  response.body = many;
  auto [state, err] = PowerStateFromAnswer(response);
  ASSERT_TRUE(err) << state;
  EXPECT_TRUE(err.oversized()) << err.message();

  net::HttpResponse cut;
  cut.status = 200;
  cut.body_err = Error("Get \"https://bmc/redfish/v1/Systems/1\": connection reset");
  auto [cut_state, cut_err] = PowerStateFromAnswer(cut);
  ASSERT_TRUE(cut_err);
  EXPECT_NE(cut_err.message().find("connection reset"), std::string::npos);
}

// The system's Status, read in the same pass: wherever it stands among the members, its
// conditions bounded, nothing when it is absent, not an object or cut off by a broken
// document, and only the top-level one.
TEST(RedfishPowerStateTest, StatusReadInTheSamePass) {
  std::string many = R"({"PowerState":"On","Status":{"Conditions":[)";
  for (size_t i = 0; i < kMaxHealthConditions + 5; ++i) {
    many += (i > 0 ? "," : "") + std::string(R"({"MessageId":"M)") + std::to_string(i) + R"("})";
  }
  many += "]}}";
  const std::string long_message = std::string(5000, 'm');
  struct Case {
    const char* name;
    std::string body;
    std::string want_state;
    bool want_status;
    std::optional<HealthLevel> health;
    std::optional<HealthLevel> rollup;
    size_t conditions;
  };
  const Case cases[] = {
      {"after the power state",
       R"({"PowerState":"On","Status":{"State":"Enabled","Health":"OK","HealthRollup":"Critical"}})",
       "On", true, HealthLevel::kOk, HealthLevel::kCritical, 0},
      {"before the power state",
       R"({"Status":{"Health":"Warning","Oem":{"Health":"OK"}},"Id":"1","PowerState":"Off"})",
       "Off", true, HealthLevel::kWarning, std::nullopt, 0},
      {"absent", R"({"PowerState":"On","Id":"1"})", "On", false, std::nullopt, std::nullopt, 0},
      {"not an object", R"({"Status":"OK","PowerState":"On"})", "On", false, std::nullopt,
       std::nullopt, 0},
      {"nested only", R"({"Oem":{"Status":{"Health":"OK"}},"PowerState":"On"})", "On", false,
       std::nullopt, std::nullopt, 0},
      {"a word outside the standard's", R"({"PowerState":"On","Status":{"Health":"Degraded"}})",
       "On", true, HealthLevel::kUnknown, std::nullopt, 0},
      {"null health", R"({"PowerState":"On","Status":{"Health":null,"HealthRollup":"OK"}})", "On",
       true, std::nullopt, HealthLevel::kOk, 0},
      {"first of two",
       R"({"Status":{"Health":"OK"},"PowerState":"On","Status":{"Health":"Critical"}})", "On", true,
       HealthLevel::kOk, std::nullopt, 0},
      {"broken inside the status", R"({"PowerState":"On","Status":{"Health":"OK",)", "On", false,
       std::nullopt, std::nullopt, 0},
      {"broken after both", R"({"PowerState":"On","Status":{"Health":"OK"},x)", "On", true,
       HealthLevel::kOk, std::nullopt, 0},
      {"a Latin-1 byte inside the status",
       "{\"PowerState\":\"On\",\"Status\":{\"State\":\"En\xe9\",\"Health\":\"OK\"}}", "On", true,
       HealthLevel::kOk, std::nullopt, 0},
      {"conditions past the bound", many, "On", true, std::nullopt, std::nullopt,
       kMaxHealthConditions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpResponse response;
    response.status = 200;
    response.body = c.body;
    auto [reading, err] = PowerReadingFromAnswer(response);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reading.state, c.want_state);
    ASSERT_EQ(reading.status.has_value(), c.want_status);
    if (!c.want_status) continue;
    EXPECT_EQ(reading.status->health, c.health);
    EXPECT_EQ(reading.status->rollup, c.rollup);
    EXPECT_EQ(reading.status->conditions.size(), c.conditions);
  }

  // A condition's members, nested links and arguments aside, and its message cut.
  net::HttpResponse response;
  response.status = 200;
  response.body =
      R"({"Status":{"Conditions":[{"MessageArgs":["x"],"MessageId":"Fan.1.0.FanFailed",)"
      R"("LogEntry":{"@odata.id":"/redfish/v1/x"},"Severity":"Critical","Message":")" +
      long_message +
      R"(","OriginOfCondition":{"@odata.id":"/redfish/v1/Chassis/1/Fans/1"}},)"
      R"("stray"]},"PowerState":"On"})";
  auto [reading, err] = PowerReadingFromAnswer(response);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(reading.status.has_value());
  ASSERT_EQ(reading.status->conditions.size(), 1U);
  const HealthCondition& got = reading.status->conditions[0];
  EXPECT_EQ(got.message_id, "Fan.1.0.FanFailed");
  EXPECT_EQ(got.severity, HealthLevel::kCritical);
  EXPECT_EQ(got.origin, "/redfish/v1/Chassis/1/Fans/1");
  EXPECT_EQ(got.message, long_message.substr(0, kMaxHealthMessageBytes));
  // The whole-document decoder (taken where the stream cannot go) reads the same.
  auto decoded = StatusFrom(Json::parse(response.body));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *reading.status);
}

}  // namespace
}  // namespace vardel::bmc
