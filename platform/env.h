// Process environment and temporary folders.
#pragma once

#include <string>

namespace kalmet::platform {

/// The value of the environment variable `name`; "" when unset.
std::string GetEnvironmentValue(const std::string& name);

/// Sets (or, with `value` null, removes) an environment variable of this
/// process; children started afterwards inherit it.
void SetEnvironmentValue(const std::string& name, const char* value);

/// Creates a new, empty folder only the caller may use, under the system's
/// temporary folder, and returns its path ("" on failure).
/// On Windows under %TEMP%; on POSIX under $TMPDIR or /tmp (mode 0700).
std::string MakeTempFolder(const std::string& prefix);

}  // namespace kalmet::platform
