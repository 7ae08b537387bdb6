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
  /// When not empty, the file run, exactly as named (no search of PATH);
  /// argv[0] is then only the name the child sees.
  std::string program;
  /// "NAME=value" entries added to (or replacing those of) our environment;
  /// with none the child gets our environment as it is.
  std::vector<std::string> env;
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  /// When set and stdout is not piped, the child's standard output goes to
  /// our standard error.
  bool stdout_to_our_stderr = false;
};

/// Starts argv[0] (a path, or a name looked up in PATH), or
/// `options.program`, with `argv`. A failure to start is "cannot start
/// <program>: <reason>".
bool SpawnProcess(const std::vector<std::string>& argv,
                  const SpawnOptions& options, ChildProcess* child,
                  std::string* err);

/// Waits for the child to end and returns its exit code (128 + signal number
/// on POSIX for a child ended by a signal); -1 when waiting failed. When
/// `signal` is given it receives the number of the signal that ended the
/// child, or 0 (always 0 on Windows).
int WaitProcess(ChildProcess* child, int* signal = nullptr);

/// Ends the child at once (SIGKILL / TerminateProcess); WaitProcess still
/// reaps it.
void KillProcess(ChildProcess* child);

/// The absolute path of the running executable, never cut short.
std::string OwnExecutablePath();

}  // namespace kalmet::platform
