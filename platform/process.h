// Child processes with their standard streams connected to pipes.
//
// On Windows: CreateProcessW with anonymous pipes (the command line quoted by
// the usual argv rules). On POSIX: posix_spawn with pipes; no shell is
// involved on either system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipe.h"

namespace kalmet::platform {

/// A started child. Stream handles are kInvalidPipe when not redirected; they
/// are read and written with PipeRead/PipeWrite and closed with PipeClose.
struct ChildProcess {
  std::intptr_t process = -1;  ///< pid on POSIX, process HANDLE on Windows
  PipeHandle stdin_pipe = kInvalidPipe;
  PipeHandle stdout_pipe = kInvalidPipe;
  PipeHandle stderr_pipe = kInvalidPipe;
};

/// How to start a child.
struct SpawnOptions {
  /// "NAME=value" entries added to (or replacing those of) our environment.
  std::vector<std::string> env;
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  /// When set and stdout is not piped, the child's standard output goes to
  /// our standard error.
  bool stdout_to_our_stderr = false;
};

/// Starts argv[0] (a path, or a name looked up in PATH) with `argv`.
bool SpawnProcess(const std::vector<std::string>& argv,
                  const SpawnOptions& options, ChildProcess* child,
                  std::string* err);

/// Waits for the child to end and returns its exit code (128 + signal number
/// on POSIX for a child ended by a signal); -1 when waiting failed.
int WaitProcess(ChildProcess* child);

/// Ends the child at once (SIGKILL / TerminateProcess); WaitProcess still
/// reaps it.
void KillProcess(ChildProcess* child);

/// The absolute path of the running executable, never cut short.
std::string OwnExecutablePath();

}  // namespace kalmet::platform
