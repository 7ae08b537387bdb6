#include "updater/account_clock.h"

#include <gtest/gtest.h>

namespace kalmet {
namespace {

constexpr std::uint64_t kSecond = 1000000000u;

TEST(AccountClockTest, SpacesOutEachAccountAlone) {
  AccountClock clock;
  const struct {
    std::uint32_t account;
    std::uint64_t at;
    bool too_soon;
  } steps[] = {
      {7, 100 * kSecond, false}, {7, 129 * kSecond, true},
      {8, 129 * kSecond, false},  // another account is not held back
      {7, 130 * kSecond, false},  // the interval has passed
      {7, 131 * kSecond, true},   // and the refusal did not renew it
  };
  for (const auto& step : steps) {
    EXPECT_EQ(clock.TooSoon(step.account, step.at, 30 * kSecond), step.too_soon)
        << "account " << step.account << " at " << step.at / kSecond;
  }
  EXPECT_FALSE(clock.TooSoon(9, 0, 0));
  EXPECT_FALSE(clock.TooSoon(9, 0, 0)) << "an interval of 0 never refuses";
}

TEST(AccountClockTest, ANewAccountTakesThePlaceOfTheOldest) {
  AccountClock clock;
  const std::uint64_t hour = 3600 * kSecond;
  for (std::uint32_t account = 0; account < AccountClock::kSlots; ++account) {
    EXPECT_FALSE(clock.TooSoon(account, (account + 1) * kSecond, hour));
  }
  // All remembered.
  for (std::uint32_t account = 0; account < AccountClock::kSlots; ++account) {
    EXPECT_TRUE(clock.TooSoon(account, 100 * kSecond, hour)) << account;
  }
  // One more: account 0, noted first, is forgotten; the rest are kept.
  EXPECT_FALSE(clock.TooSoon(1000, 200 * kSecond, hour));
  EXPECT_FALSE(clock.TooSoon(0, 201 * kSecond, hour));
  EXPECT_TRUE(clock.TooSoon(1000, 202 * kSecond, hour));
}

}  // namespace
}  // namespace kalmet
