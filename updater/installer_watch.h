// Following an installer the service launched: its exit code is logged with
// its meaning, from a thread of its own so that no handler ever waits for it.
// When the installer stops the service first, the service's next start logs
// the outcome of setup.log's last run instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/installer.h"

namespace kalmet {

/// What the product installer's exit code `code` means: "installed",
/// "cancelled", "failed", "refused: a newer version is installed", "not run
/// as an administrator", "installed, but the service did not start", "a
/// reboot completes it", or "unknown exit code".
std::string InstallerExitMeaning(std::uint32_t code);

/// The last run recorded in a setup.log text: the line that started it and,
/// when it has ended, its exit code.
struct SetupLogRun {
  bool found = false;
  std::string start_line;
  bool ended = false;
  std::uint32_t exit_code = 0;
};

/// Finds the last run in `text`: a line holding " | started with:" begins a
/// run, and a later line holding " | exit code N" ends it. Lines end with
/// CR LF or LF.
SetupLogRun LastSetupLogRun(const std::string& text);

/// One follower thread at a time: at most one installer, or one setup.log, is
/// followed; Stop ends the thread within one poll step.
class InstallerWatch {
 public:
  /// How often the follower looks again.
  static constexpr int kPollMs = 200;

  InstallerWatch() = default;
  ~InstallerWatch();
  InstallerWatch(const InstallerWatch&) = delete;
  InstallerWatch& operator=(const InstallerWatch&) = delete;

  /// Follows `process`, the installer at `installer`, until it ends or Stop
  /// is called; logs how it ended, then calls `done`. One that has ended
  /// already or cannot be followed is logged (and `done` called) at once,
  /// without a thread. False, doing nothing, when another is still followed
  /// or no thread could be started.
  bool FollowProcess(std::unique_ptr<platform::InstallerProcess> process,
                     const std::string& installer, std::function<void()> done);

  /// Reads setup.log through `read` until its last run has ended, for at
  /// most `limit_ms`; logs that run's outcome (or that none was found), then
  /// calls `done`. False when another is still followed.
  bool FollowSetupLog(std::function<bool(std::string*, std::string*)> read,
                      int limit_ms, std::function<void()> done);

  /// Stops following and joins the thread. True when it was still waiting
  /// (the outcome is then left to the next start).
  bool Stop();

 private:
  bool StartThread(std::function<bool()> body);
  // Logs how `process` ended once it has; false while it runs.
  static bool LoggedEnd(platform::InstallerProcess* process,
                        const std::string& what, int timeout_ms);

  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> abandoned_{false};
};

}  // namespace kalmet
