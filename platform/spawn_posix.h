// Starting a child with posix_spawn, as the process and installer code both
// need it: no shell, no fork of a threaded program.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kalmet::platform {

/// What to start and how.
struct SpawnRequest {
  /// The child's argument words; argv[0] is looked up on PATH when `program`
  /// is empty.
  std::vector<std::string> argv;
  /// The file to run, by its path; empty to search PATH for argv[0].
  std::string program;
  /// The child's environment; null for ours.
  char** envp = nullptr;
  /// Descriptors to give the child: each (ours, its) pair is a dup2.
  std::vector<std::pair<int, int>> descriptors;
  /// Whether the child starts with no blocked signals and SIGPIPE, SIGTERM
  /// and SIGINT at their defaults, whatever ours are.
  bool default_signals = false;
};

/// Starts the child; 0 with its id in `*pid`, or the errno value why not.
int SpawnChild(const SpawnRequest& request, pid_t* pid);

}  // namespace kalmet::platform
