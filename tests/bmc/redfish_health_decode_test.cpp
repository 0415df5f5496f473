// The values a BMC writes in the health resources, as the decoder keeps them: a number only
// where it is one (never 0 for null, a text or a boolean), a drive size only where it is a
// size, a health word of the standard or unknown, a cut text still UTF-8.

#include "bmc/redfish_health_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vardel::bmc {
namespace {

TEST(RedfishHealthDecodeTest, RobustValues) {
  struct Case {
    const char* value;  // the member's JSON
    std::optional<double> number;
    std::optional<int64_t> capacity;
    std::optional<HealthLevel> health;
  };
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"0", 0, 0, std::nullopt},
      {"-3.5", -3.5, std::nullopt, std::nullopt},
      {"1920383410176", 1920383410176.0, int64_t{1920383410176}, std::nullopt},
      {"-5", -5, std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615.0, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"\"42\"", std::nullopt, std::nullopt, HealthLevel::kUnknown},
      {"\"ok\"", std::nullopt, std::nullopt, HealthLevel::kOk},
      {"\"Critical\"", std::nullopt, std::nullopt, HealthLevel::kCritical},
      {"\"Degraded\"", std::nullopt, std::nullopt, HealthLevel::kUnknown},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json value = Json::parse(c.value);
    EXPECT_EQ(NumberOf(Json{{"v", value}}, "v"), c.number);
    EXPECT_EQ(DriveFrom(Json{{"CapacityBytes", value}}).capacity_bytes, c.capacity);
    EXPECT_EQ(HealthOf(Json{{"Health", value}}, "Health"), c.health);
  }
  EXPECT_EQ(NumberOf(Json::array(), "v"), std::nullopt);

  // Cut at 4 bytes: the 3-byte character that would be split goes whole.
  EXPECT_EQ(CutText("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(CutText("abc\xE2\x82\xAC", 6), "abc\xE2\x82\xAC");
  EXPECT_EQ(HealthWord(Json{{"Name", std::string(5000, 'n')}}, "Name").size(), kMaxHealthWordBytes);
}

}  // namespace
}  // namespace vardel::bmc
