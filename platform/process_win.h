// Windows-only parts of process.h, visible for tests.
#pragma once

#include <string>
#include <vector>

namespace kalmet::platform {

/// Joins UTF-8 `argv` into the wide command line of CreateProcessW, quoted so
/// that the C runtime's parser (and CommandLineToArgvW) gives back exactly
/// `argv`. False, with `err` set, for words that cannot be passed: a program
/// name that is empty or holds a quote, or a NUL in any word.
bool BuildCommandLine(const std::vector<std::string>& argv, std::wstring* line,
                      std::string* err);

}  // namespace kalmet::platform
