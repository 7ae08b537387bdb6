// Runs an MCP client's own command-line program for "mcp install", without a
// command interpreter wherever the system allows.
//
// On POSIX: posix_spawn of exactly `program` (no search of PATH), the child's
// standard output sent to our standard error. On Windows: CreateProcessW of
// an ".exe" with the usual argv quoting; a ".cmd" or ".bat" program has to go
// through cmd.exe (from the system folder), with its words quoted for it by
// BatchCommandLine (platform/batch_args.h); only a word holding a line break
// is refused.
#pragma once

#include <string>
#include <vector>

namespace kalmet::platform {

/// Runs `program` with `argv` (argv[0] is the name the child sees), waits for
/// it, and gives true when it ended with exit status 0. False, with `err`
/// set, when it could not be started, was refused, ended with another status
/// or was killed by a signal.
bool RunClientProgram(const std::string& program,
                      const std::vector<std::string>& argv, std::string* err);

}  // namespace kalmet::platform
