/*
 * Counts wall-clock time in 100-nanosecond ticks since the system clock's epoch, truncating any
 * finer precision.
 */
#include "platform/clock.h"

#include <chrono>

namespace kalmet::platform {

std::int64_t WallClockTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kalmet::platform
