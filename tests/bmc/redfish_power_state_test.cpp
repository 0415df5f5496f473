#include "bmc/redfish_power_state.h"

#include <gtest/gtest.h>

#include <string>

#include "bmc/bmc_manager.h"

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

}  // namespace
}  // namespace vardel::bmc
