// The usage text of kalmet.
#pragma once

namespace kalmet {

/// The usage text, 126 lines, each ended by a line feed.
extern const char kUsageText[];

}  // namespace kalmet
