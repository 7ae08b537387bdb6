// The clock seam's contract, the same on both systems: wall-clock ticks of
// 100 ns since 1970, and local calendar time that converts both ways, also
// past 2038, whatever the machine's time zone.

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>

namespace kalmet::platform {
namespace {

TEST(ClockTest, WallClockTicksAreHundredsOfNanosecondsSince1970) {
  static_assert(kTicksPerSecond == 10000000);
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t ticks = WallClockTicks();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(ticks, before * kTicksPerSecond);
  EXPECT_LT(ticks, (after + 1) * kTicksPerSecond);
}

// Noon (UTC) in January or mid-July: no time zone changes its offset within a
// day of those.
constexpr std::int64_t kInstants[] = {
    1705320000,  // 2024-01-15
    1721044800,  // 2024-07-15
    946728000,   // 2000-01-01 12:00, a leap century
    2147515200,  // 2038-01-19 12:00, past 32-bit seconds
    4119336000,  // 2100-07-15
};

TEST(ClockTest, LocalTimeConvertsBackToTheSameSecond) {
  for (std::int64_t seconds : kInstants) {
    std::tm local{};
    ASSERT_TRUE(ToLocalTime(seconds, &local)) << seconds;
    std::int64_t back = 0;
    ASSERT_TRUE(FromLocalTime(local, &back)) << seconds;
    EXPECT_EQ(back, seconds);
  }
}

TEST(ClockTest, LocalTimeMovesWithTheSeconds) {
  for (std::int64_t seconds : kInstants) {
    std::tm now{}, next_day{}, later{};
    ASSERT_TRUE(ToLocalTime(seconds, &now));
    ASSERT_TRUE(ToLocalTime(seconds + 86400, &next_day));
    ASSERT_TRUE(ToLocalTime(seconds + 3661, &later));
    // The same clock time a calendar day later.
    EXPECT_EQ(next_day.tm_hour, now.tm_hour) << seconds;
    EXPECT_EQ(next_day.tm_min, now.tm_min);
    EXPECT_EQ(next_day.tm_sec, now.tm_sec);
    EXPECT_EQ((next_day.tm_wday + 7 - now.tm_wday) % 7, 1);
    // An hour, a minute and a second on, modulo a day.
    const int of_day = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    const int later_of_day =
        later.tm_hour * 3600 + later.tm_min * 60 + later.tm_sec;
    EXPECT_EQ((later_of_day - of_day + 86400) % 86400, 3661) << seconds;
  }
}

TEST(ClockTest, FromLocalTimeLeavesDaylightSavingToTheSystem) {
  for (std::int64_t seconds : kInstants) {
    std::tm local{};
    ASSERT_TRUE(ToLocalTime(seconds, &local));
    for (int isdst : {0, 1, -1}) {
      std::tm asked = local;
      asked.tm_isdst = isdst;
      std::int64_t back = 0;
      ASSERT_TRUE(FromLocalTime(asked, &back)) << isdst;
      EXPECT_EQ(back, seconds) << "tm_isdst " << isdst;
    }
  }
}

TEST(ClockTest, AnInstantNoCalendarHoldsIsRefused) {
  std::tm local{};
  EXPECT_FALSE(ToLocalTime(std::numeric_limits<std::int64_t>::max(), &local));
}

}  // namespace
}  // namespace kalmet::platform
