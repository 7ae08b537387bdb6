// Text from outside the service (a client's message, a path it named) made
// fit for one log entry: short, and unable to start a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalmet {

/// The most bytes of a client's text that reach a log line.
inline constexpr std::size_t kLogTextLimit = 256;

/// `text` with its first kLogTextLimit bytes kept (never half a UTF-8
/// character) and "...(N bytes)" added when it was longer, N its whole size.
/// A backslash comes out as \\, line feed and carriage return as \n and \r;
/// other control characters (C0, DEL, C1), the line and paragraph separators
/// U+2028 and U+2029, the bidirectional controls U+061C, U+200E, U+200F,
/// U+202A to U+202E and U+2066 to U+2069, and bytes that are not part of valid
/// UTF-8 as \xNN, one per byte.
std::string LogSafeText(std::string_view text);

}  // namespace kalmet
