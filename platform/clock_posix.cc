#include <ctime>

#include "platform/clock.h"

namespace kalmet::platform {

bool ToLocalTime(std::int64_t seconds, std::tm* local) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  return localtime_r(&value, local) != nullptr;
}

bool FromLocalTime(const std::tm& local, std::int64_t* seconds) {
  std::tm copy = local;
  copy.tm_isdst = -1;
  const std::time_t value = std::mktime(&copy);
  // mktime's error value is also a valid instant (one second before 1970);
  // a round trip tells them apart.
  if (value == static_cast<std::time_t>(-1)) {
    std::tm check{};
    if (localtime_r(&value, &check) == nullptr ||
        check.tm_year != copy.tm_year || check.tm_sec != copy.tm_sec) {
      return false;
    }
  }
  *seconds = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace kalmet::platform
