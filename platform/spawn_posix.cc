/*
 * Turns a SpawnRequest into posix_spawn arguments: a null-terminated char* array over a copy of
 * the argument words, one dup2 file action per descriptor pair in listed order, and signal
 * attributes when asked. It then starts the child either by PATH search or by path, and destroys
 * both attribute objects whatever the result.
 */
#include "platform/spawn_posix.h"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace kalmet::platform {

int SpawnChild(const SpawnRequest& request, pid_t* pid) {
  // The request is const, so its strings only give const char*; this copy supplies the writable
  // pointers posix_spawn takes, and it must live until the call returns.
  std::vector<std::string> words = request.argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [ours, its] : request.descriptors) {
    posix_spawn_file_actions_adddup2(&actions, ours, its);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (request.default_signals) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  char** envp = request.envp ? request.envp : environ;
  // posix_spawn for a named file: a file found on PATH earlier is the one run.
  const int rc =
      request.program.empty()
          ? posix_spawnp(pid, args[0], &actions, &attributes, args.data(), envp)
          : posix_spawn(pid, request.program.c_str(), &actions, &attributes,
                        args.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace kalmet::platform
