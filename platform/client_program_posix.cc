#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/client_program.h"

extern char** environ;

namespace kalmet::platform {

bool RunClientProgram(const std::string& program,
                      const std::vector<std::string>& argv, std::string* err) {
  if (argv.empty()) {
    *err = "no program given";
    return false;
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Our standard output keeps only our own lines or JSON.
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the file found on PATH is the one run.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(),
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *err = std::string("cannot start ") + program + ": " + std::strerror(rc);
    return false;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    *err = "cannot wait for " + program;
    return false;
  }
  if (WIFSIGNALED(status)) {
    *err = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *err = program + " exited with status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  return true;
}

}  // namespace kalmet::platform
