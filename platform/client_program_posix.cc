#include <string>

#include "platform/client_program.h"
#include "platform/process.h"

namespace kalmet::platform {

bool RunClientProgram(const std::string& program,
                      const std::vector<std::string>& argv, std::string* err) {
  SpawnOptions options;
  // The file found on PATH is the one run, never looked up again.
  options.program = program;
  options.pipe_stdin = false;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  // Our standard output keeps only our own lines or JSON.
  options.stdout_to_our_stderr = true;
  ChildProcess child;
  if (!SpawnProcess(argv, options, &child, err)) return false;
  int signal = 0;
  const int code = WaitProcess(&child, &signal);
  if (code < 0) {
    *err = "cannot wait for " + program;
    return false;
  }
  if (signal != 0) {
    *err = program + " was ended by signal " + std::to_string(signal);
    return false;
  }
  if (code != 0) {
    *err = program + " exited with status " + std::to_string(code);
    return false;
  }
  return true;
}

}  // namespace kalmet::platform
