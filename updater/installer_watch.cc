/*
 * Turns installer exit codes and setup.log text into logged outcomes with their meanings.
 * LastSetupLogRun scans the text line by line for the latest started run and its exit code.
 * InstallerWatch runs at most one follower thread at a time, started through StartThread. That
 * thread polls either a process or a setup.log reader every kPollMs until it finds an outcome,
 * reaches a deadline or sees Stop. Stop sets the stop flag, joins the thread and reports once
 * whether the follower left without an outcome.
 */
#include "updater/installer_watch.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"

namespace kalmet {
namespace {

// A line's exit code, from " | exit code N".
bool ExitCodeOfLine(const std::string& line, std::uint32_t* code) {
  static const char kMarker[] = " | exit code ";
  const std::size_t at = line.find(kMarker);
  if (at == std::string::npos) return false;
  // sizeof counts the terminating NUL, so subtracting one puts i on the first character after the
  // marker; in "t | s | exit code 3010" the digits 3010 are read.
  std::size_t i = at + sizeof(kMarker) - 1;
  std::uint64_t value = 0;
  const std::size_t first = i;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    // The check runs after every digit, so the value never leaves 64 bits, and any code beyond 32
    // bits, such as 99999999999, is refused.
    if (value > 0xffffffffull) return false;
  }
  // A marker with no digit after it, as in "exit code x", does not count as an end.
  if (i == first) return false;
  *code = static_cast<std::uint32_t>(value);
  return true;
}

void LogOutcome(const std::string& what, std::uint32_t code,
                const std::string& detail) {
  std::string line = "UpdaterManagerWindows: " + what +
                     " ended with exit code " + std::to_string(code) + " (" +
                     InstallerExitMeaning(code) + ")." + detail;
  // 3010 is logged as information, like 0, because its meaning is a finished install awaiting a
  // reboot.
  if (code == 0 || code == 3010) {
    KALMET_LOG_SERVICE(kInfo, line);
  } else {
    KALMET_LOG_SERVICE(kError, line);
  }
}

}  // namespace

std::string InstallerExitMeaning(std::uint32_t code) {
  switch (code) {
    case 0:
      return "installed";
    case 1:
      return "cancelled";
    case 2:
      return "failed";
    case 3:
      return "refused: a newer version is installed";
    case 4:
      return "not run as an administrator";
    case 5:
      return "installed, but the service did not start";
    case 3010:
      return "done; a reboot completes it";
    default:
      return "unknown exit code";
  }
}

SetupLogRun LastSetupLogRun(const std::string& text) {
  SetupLogRun run;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // The CR of a CR LF line is dropped, so the stored start line is the same as it would be in an
    // LF log.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    begin = end + 1;
    std::uint32_t code = 0;
    // Each start line resets the run, so an exit code from an earlier run can never mark a later
    // one as ended.
    if (line.find(" | started with:") != std::string::npos) {
      run = SetupLogRun();
      run.found = true;
      run.start_line = line;
    } else if (run.found && ExitCodeOfLine(line, &code)) {
      run.ended = true;
      run.exit_code = code;
    }
  }
  return run;
}

InstallerWatch::~InstallerWatch() { Stop(); }

bool InstallerWatch::LoggedEnd(platform::InstallerProcess* process,
                               const std::string& what, int timeout_ms) {
  std::uint32_t code = 0;
  std::string why;
  switch (process->Wait(timeout_ms, &code, &why)) {
    case platform::InstallerProcess::State::kRunning:
      return false;
    case platform::InstallerProcess::State::kEnded:
      LogOutcome(what, code, "");
      return true;
    case platform::InstallerProcess::State::kUnknown:
      // An outcome that cannot be learned still counts as an end: the warning below is logged and
      // true tells the caller to stop following.
      break;
  }
  KALMET_LOG_SERVICE(kWarning, "UpdaterManagerWindows: how "
                                   << what << " ends is unknown ("
                                   << LogSafeText(why) << ").");
  return true;
}

bool InstallerWatch::StartThread(std::function<bool()> body) {
  std::lock_guard<std::mutex> hold(lock_);
  if (busy_) return false;
  // The earlier follower has finished: joining it does not wait.
  if (thread_.joinable()) thread_.join();
  // The flags are reset under lock_ before the thread exists, so an earlier run's stop or
  // abandonment does not carry over.
  stop_ = false;
  abandoned_ = false;
  busy_ = true;
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      // The body returns false only when it left because of Stop; abandoned_ keeps that for Stop
      // to report, and clearing busy_ lets the next StartThread join this thread.
      abandoned_ = !body();
      busy_ = false;
    });
  } catch (const std::system_error&) {
    // When no thread can be created, busy_ is cleared so that later calls may try again.
    busy_ = false;
    return false;
  }
  return true;
}

bool InstallerWatch::FollowProcess(
    std::unique_ptr<platform::InstallerProcess> process,
    const std::string& installer, std::function<void()> done) {
  // Shared ownership makes the lambda below copyable, which std::function requires; a unique_ptr
  // capture would not be.
  std::shared_ptr<platform::InstallerProcess> shared = std::move(process);
  const std::string what = "the installer " + LogSafeText(installer);
  // One that has ended already, or cannot be followed, needs no thread.
  if (!busy_ && LoggedEnd(shared.get(), what, 0)) {
    done();
    return true;
  }
  return StartThread([this, shared, what, done] {
    while (!stop_) {
      // Each wait blocks for at most kPollMs, which bounds how long Stop waits for the join.
      if (!LoggedEnd(shared.get(), what, kPollMs)) continue;
      done();
      return true;
    }
    KALMET_LOG_SERVICE(kInfo,
                       "UpdaterManagerWindows: "
                           << what
                           << " still runs as the service stops; the next "
                              "start logs its outcome from setup.log.");
    return false;
  });
}

bool InstallerWatch::FollowSetupLog(
    std::function<bool(std::string*, std::string*)> read, int limit_ms,
    std::function<void()> done) {
  return StartThread([this, read, limit_ms, done] {
    // With limit_ms of 0 the deadline has already passed, so the follower gives up after one read
    // that shows no end.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::string why;
    SetupLogRun run;
    while (!stop_) {
      std::string text;
      why.clear();
      // A failed read keeps the previous result, and why holds only the latest read's failure for
      // the timeout message.
      if (read(&text, &why)) run = LastSetupLogRun(text);
      if (run.ended) {
        LogOutcome("the installer launched before the service stopped",
                   run.exit_code, " setup.log: " + LogSafeText(run.start_line));
        done();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        KALMET_LOG_SERVICE(
            kWarning,
            "UpdaterManagerWindows: setup.log shows no outcome of the "
            "installer launched before the service stopped"
                << (why.empty() ? "" : " (" + LogSafeText(why) + ")") << ".");
        done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
  });
}

bool InstallerWatch::Stop() {
  // Holding lock_ while joining keeps StartThread from starting another follower until this one is
  // gone.
  std::lock_guard<std::mutex> hold(lock_);
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // exchange clears the flag, so a second Stop after an abandonment returns false.
  return abandoned_.exchange(false);
}

}  // namespace kalmet
