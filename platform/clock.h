// Wall-clock time and its local (time-zone) form, for log lines and log file
// names.
//
// On Windows local time is converted with the C runtime's _localtime64_s and
// _mktime64; on POSIX with localtime_r and mktime. Either way daylight saving
// is decided by the system.
#pragma once

#include <cstdint>
#include <ctime>

namespace kalmet::platform {

/// The current wall-clock time in 100-nanosecond units since 1970-01-01 UTC.
std::int64_t WallClockTicks();

/// Number of WallClockTicks units in one second.
inline constexpr std::int64_t kTicksPerSecond = 10000000;

/// The local calendar time of `seconds` since 1970. False when the system
/// cannot represent it.
bool ToLocalTime(std::int64_t seconds, std::tm* local);

/// The seconds since 1970 of a local calendar time; `local.tm_isdst` is
/// ignored (the system decides). False when the time cannot be represented.
bool FromLocalTime(const std::tm& local, std::int64_t* seconds);

}  // namespace kalmet::platform
