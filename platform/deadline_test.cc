/*
 * Checks Deadline's arithmetic with fixed clock readings through AfterFrom and the At methods,
 * including saturation near the top of uint64, then checks the clock-reading entry points against
 * a real sleep.
 */
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMostMillis = std::numeric_limits<std::int64_t>::max();

// One row: a deadline `ms` after `start_ns`, seen at `now_ns`, with the expected answers.
struct RemainingCase {
  const char* name;
  std::uint64_t start_ns;
  std::int64_t ms;
  std::uint64_t now_ns;
  bool expired;
  std::int64_t remaining_ms;
};

TEST(DeadlineTest, ExpiryAndRemainingMillis) {
  // In the last two rows the deadline saturates to kTop; seen 1 and 11 nanoseconds before it, the
  // part of a millisecond left rounds up to 1.
  const RemainingCase cases[] = {
      {"at the start", 1000, 5, 1000, false, 5},
      {"a nanosecond in", 1000, 5, 1001, false, 5},
      {"part of a millisecond left rounds up", 0, 5, 4000001, false, 1},
      {"exactly at the deadline", 0, 5, 5000000, true, 0},
      {"long past", 0, 5, 900000000, true, 0},
      {"zero span is over at once", 77, 0, 77, true, 0},
      {"negative span counts as zero", 77, -3, 77, true, 0},
      {"a span too long saturates", 10, kMostMillis, kTop - 1, false, 1},
      {"near the top does not wrap", kTop - 10, 1, kTop - 11, false, 1},
  };
  for (const RemainingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Deadline deadline = Deadline::AfterFrom(c.start_ns, c.ms);
    EXPECT_EQ(deadline.ExpiredAt(c.now_ns), c.expired);
    EXPECT_EQ(deadline.RemainingMillisAt(c.now_ns), c.remaining_ms);
  }
}

TEST(DeadlineTest, SaturatedDeadlineNeverExpires) {
  // The deadline saturates to kTop, and ExpiredAt turns true only at kTop itself.
  const Deadline deadline = Deadline::AfterFrom(kTop - 5, kMostMillis);
  EXPECT_EQ(deadline.Nanos(), kTop);
  EXPECT_FALSE(deadline.ExpiredAt(kTop - 1));
  EXPECT_EQ(Deadline::AfterNanos(kTop).Nanos(), kTop);
}

// The system clock behind After and Expired: a real wait ends the deadline,
// and none has passed right after a long one is set.
TEST(DeadlineTest, FollowsTheMonotonicClock) {
  const std::uint64_t before = MonotonicNanos();
  const Deadline soon = Deadline::After(20);
  const Deadline later = Deadline::After(60 * 60 * 1000);
  // The deadline is taken after `before`, so it is at least 20 ms, or 20000000 ns, past it.
  EXPECT_GE(soon.Nanos(), before + 20000000u);
  EXPECT_FALSE(later.Expired());
  EXPECT_GT(later.RemainingMillis(), 59 * 60 * 1000);
  EXPECT_LE(later.RemainingMillis(), 60 * 60 * 1000);
  // 30 ms outlasts the 20 ms deadline.
  SleepMillis(30);
  EXPECT_TRUE(soon.Expired());
  EXPECT_EQ(soon.RemainingMillis(), 0);
  EXPECT_TRUE(Deadline::After(0).Expired());
  EXPECT_TRUE(Deadline::AfterNanos(0).Expired());
}

}  // namespace
}  // namespace kalmet::platform
