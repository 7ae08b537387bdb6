// Windows-only parts of process.h, for tests and for client programs that
// must go through cmd.exe.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace kalmet::platform {

/// Joins UTF-8 `argv` into the wide command line of CreateProcessW, quoted so
/// that the C runtime's parser (and CommandLineToArgvW) gives back exactly
/// `argv`. False, with `err` set, for words that cannot be passed: a program
/// name that is empty or holds a quote, or a NUL in any word.
bool BuildCommandLine(const std::vector<std::string>& argv, std::wstring* line,
                      std::string* err);

/// What SpawnProcess does once it has its command line, for a caller that
/// builds the line by other rules (cmd.exe's): runs `application` exactly as
/// named (when empty, the first word of `line`, found as CreateProcessW finds
/// it) with `line` and `options` (whose `program` is not used). A failure to
/// start is "cannot start <name>: <reason>"; `err` must not be null.
bool SpawnCommandLine(const std::wstring& application, std::wstring line,
                      const std::string& name, const SpawnOptions& options,
                      ChildProcess* child, std::string* err);

}  // namespace kalmet::platform
