/*
 * Converts between seconds and local calendar time with the C runtime's 64-bit calls, letting the
 * system choose daylight saving.
 */
#include <time.h>

#include "platform/clock.h"

namespace kalmet::platform {

bool ToLocalTime(std::int64_t seconds, std::tm* local) {
  const __time64_t value = static_cast<__time64_t>(seconds);
  return _localtime64_s(local, &value) == 0;
}

bool FromLocalTime(const std::tm& local, std::int64_t* seconds) {
  std::tm copy = local;
  // -1 asks _mktime64 to decide daylight saving itself.
  copy.tm_isdst = -1;
  const __time64_t value = _mktime64(&copy);
  if (value == static_cast<__time64_t>(-1)) return false;
  *seconds = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace kalmet::platform
