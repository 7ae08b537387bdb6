// The order of the product's versions: dotted numbers with an optional
// "-suffix".
#pragma once

#include <string>

namespace kalmet {

/// How a current version compares with a target version.
enum class VersionOrder : int {
  kUndetermined = 0,  ///< no order (both carry a suffix, or a malformed part)
  kOlder = 1,         ///< current is older than target
  kEqual = 2,
  kNewer = 3,
};

/// Compares dotted versions with an optional "-suffix". Numeric components
/// decide first ("1.2" equals "1.2.0"); when they are equal a version with a
/// suffix is older than one without, and two suffixes are undetermined. A
/// component that is empty, has no leading digits or does not fit a 32-bit
/// integer gives kUndetermined.
VersionOrder CompareVersions(const std::string& current,
                             const std::string& target);

}  // namespace kalmet
