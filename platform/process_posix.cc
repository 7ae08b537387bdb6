// Child processes with posix_spawn; no shell is ever involved.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/process.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace kalmet::platform {
namespace {

// Closes each end that is open and marks it -1, so a pair that was never created, or one already
// closed, is skipped.
void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// Our environment with `additions` ("NAME=value") added or replacing ours;
// with none, our environment exactly as it is.
char** ChildEnvironment(const std::vector<std::string>& additions,
                        std::map<std::string, std::string>* storage,
                        std::vector<char*>* envp) {
  // With no additions the child gets environ itself, unchanged.
  if (additions.empty()) return environ;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Entries are keyed by the name before the first '='.
    if (eq) (*storage)[std::string(*e, static_cast<std::size_t>(eq - *e))] = *e;
  }
  // Additions are stored after ours, so a same name replaces our entry; "KALMET_PT_NEW=a=b" is
  // stored under KALMET_PT_NEW with value a=b.
  for (const std::string& entry : additions) {
    (*storage)[entry.substr(0, entry.find('='))] = entry;
  }
  // envp points into env_storage's strings, so both must live until SpawnChild returns; the map
  // leaves the entries sorted by name.
  for (auto& [name, entry] : *storage) envp->push_back(entry.data());
  envp->push_back(nullptr);
  return envp->data();
}

}  // namespace

bool SpawnProcess(const std::vector<std::string>& argv,
                  const SpawnOptions& options, ChildProcess* child,
                  std::string* err) {
  *child = ChildProcess();
  if (argv.empty()) {
    if (err) *err = "no program given";
    return false;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  // Closes every pipe end opened so far and reports "what: reason" from the errno value.
  auto fail = [&](const char* what, int error) {
    CloseBoth(in);
    CloseBoth(out);
    CloseBoth(errp);
    if (err) *err = std::string(what) + ": " + std::strerror(error);
    return false;
  };
  // Pairs not asked for stay {-1, -1}; close-on-exec keeps these ends from being inherited through
  // exec as they are.
  if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && pipe2(errp, O_CLOEXEC) != 0)) {
    return fail("pipe", errno);
  }

  SpawnRequest request;
  request.argv = argv;
  request.program = options.program;
  // Each pair is (our descriptor, the child's descriptor number).
  if (options.pipe_stdin) request.descriptors.emplace_back(in[0], 0);
  if (options.pipe_stdout) {
    request.descriptors.emplace_back(out[1], 1);
  } else if (options.stdout_to_our_stderr) {
    request.descriptors.emplace_back(2, 1);
  }
  if (options.pipe_stderr) request.descriptors.emplace_back(errp[1], 2);
  std::map<std::string, std::string> env_storage;
  std::vector<char*> envp;
  request.envp = ChildEnvironment(options.env, &env_storage, &envp);

  pid_t pid;
  const int rc = SpawnChild(request, &pid);
  // rc is an errno value; the message names options.program when set, else argv[0].
  if (rc != 0) {
    const std::string what =
        "cannot start " + (options.program.empty() ? argv[0] : options.program);
    return fail(what.c_str(), rc);
  }

  // A pair with fds[0] < 0 was never created; otherwise the child's end is closed here and ours is
  // kept: the write end for stdin, the read end for output.
  auto keep = [](int fds[2], int ours, int theirs, PipeHandle* slot) {
    if (fds[0] < 0) return;
    close(fds[theirs]);
    *slot = fds[ours];
  };
  keep(in, 1, 0, &child->stdin_pipe);
  keep(out, 0, 1, &child->stdout_pipe);
  keep(errp, 0, 1, &child->stderr_pipe);
  child->process = pid;
  return true;
}

int WaitProcess(ChildProcess* child, int* signal) {
  if (signal) *signal = 0;
  // A child never started or already reaped gives -1.
  if (child->process <= 0) return -1;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(static_cast<pid_t>(child->process), &status, 0);
  } while (rc < 0 && errno == EINTR);
  // Reset even when waitpid failed, so the same pid is never waited for or killed again.
  child->process = -1;
  if (rc < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (signal) *signal = WTERMSIG(status);
    // A child ended by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
  }
  return -1;
}

void KillProcess(ChildProcess* child) {
  if (child->process > 0) kill(static_cast<pid_t>(child->process), SIGKILL);
}

std::string OwnExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    // readlink adds no terminator and cuts the path short silently, so a result filling the buffer
    // is retried with twice the size: 256, 512, and so on.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kalmet::platform
