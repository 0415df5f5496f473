/*
 * Checks time formatting against fixed instants built from UTC calendar fields. Hour stamps are
 * compared without touching the time zone, while the local formats run under a fixture that sets
 * TZ and puts the old value back afterwards.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vardel {
namespace {

SysTime Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so the instants stay the same across zones.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library pick up the changed variable.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_value_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer; a null result is
    // remembered so that TearDown can unset TZ instead of leaving it empty.
    const char* v = std::getenv("TZ");
    saved_ = v != nullptr;
    if (saved_) saved_value_ = v;
  }
  bool saved_ = false;
  std::string saved_value_;
};

TEST(HourStampTest, RoundsHalfUp) {
  EXPECT_EQ(HourStamp(Utc(2024, 3, 5, 10, 29, 59)), "2024-03-05T10:00");
  EXPECT_EQ(HourStamp(Utc(2024, 3, 5, 10, 30, 0)), "2024-03-05T11:00");
  EXPECT_EQ(HourStamp(Utc(2024, 12, 31, 23, 45, 0)), "2025-01-01T00:00");
  // One millisecond short of the half hour must still round down.
  EXPECT_EQ(HourStamp(Utc(2024, 3, 5, 10, 30, 0) - std::chrono::milliseconds(1)),
            "2024-03-05T10:00");
}

TEST_F(TimeZoneTest, UnixDateAndRfc3339) {
  SetTz("UTC");
  EXPECT_EQ(UnixDate(Utc(2024, 3, 5, 7, 8, 9)), "Tue Mar  5 07:08:09 UTC 2024");
  EXPECT_EQ(UnixDate(Utc(2024, 3, 15, 17, 8, 9)), "Fri Mar 15 17:08:09 UTC 2024");
  EXPECT_EQ(Rfc3339Local(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(LocalDateTime(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05 07:08:09");
  // POSIX TZ signs count west as positive: CST-8 is eight hours ahead of UTC, and XYZ+3:30 turns
  // 07:08:09 into 03:38:09 with the offset -03:30.
  SetTz("CST-8");
  EXPECT_EQ(UnixDate(Utc(2024, 3, 5, 7, 8, 9)), "Tue Mar  5 15:08:09 CST 2024");
  EXPECT_EQ(Rfc3339Local(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05T15:08:09+08:00");
  SetTz("XYZ+3:30");
  EXPECT_EQ(Rfc3339Local(Utc(2024, 3, 5, 7, 8, 9)), "2024-03-05T03:38:09-03:30");
}

}  // namespace
}  // namespace vardel
