// The update service itself: the pending update (UpdateStore), the machine
// (UpdaterSystem), the installer it follows (InstallerWatch) and the stop
// event. main owns one; the message handler and the service host use it.
//
// Threads and what they own:
// - the service host's thread (service_host.cc) waits for the stop event,
//   then stops the pipe server and the watch;
// - the pipe server's threads (ipc_server.h) call the message handler under
//   the handler lock; an install runs after it is released, on the client's
//   own thread (hold, copy, hash, signature check, launch), one at a time;
// - the watch's one follower thread logs how a launched installer ended and
//   writes the outcome marker.
// Lock order: the server's handler lock, then the store's lock. The install
// lock (one install at a time, when each account last started one or had an
// announcement logged) is taken alone, for a few comparisons. No lock anyone
// waits on is held while an installer is read, hashed, verified or waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "updater/account_clock.h"
#include "updater/installer_watch.h"
#include "updater/sync_event.h"
#include "updater/update_store.h"
#include "updater/updater_system.h"
#include "updater/version_order.h"

namespace kalmet {

/// The longest installer path (and digest text) recorded for a client.
inline constexpr std::size_t kMaxPathBytes = 32768;
/// The longest target version recorded for a client.
inline constexpr std::size_t kMaxVersionBytes = 64;
/// How long a start of the service reads setup.log for the outcome of an
/// installer launched before it stopped (the installer starts the service
/// before it writes its last line).
inline constexpr int kSetupLogWaitMs = 120000;

/// How often one account's accepted announcements are logged as the
/// service's own lines; the others are logged on the account's budget.
inline constexpr std::uint64_t kAnnouncementLineSeconds = 60;

/// The arguments the installer is started with for `install_path`: "/S",
/// "/U", "/R" and "/D=" + `install_path`.
std::vector<std::string> InstallerArguments(const std::string& install_path);

/// Those arguments as one parameter text: "/S /U /R /D=" + `install_path`.
std::string InstallerParameters(const std::string& install_path);

/// The update service: records announcements, answers the version question,
/// verifies and launches the pending installer, and follows it.
class UpdaterManager {
 public:
  /// A service on `system` (never null).
  explicit UpdaterManager(std::unique_ptr<UpdaterSystem> system);
  ~UpdaterManager();
  UpdaterManager(const UpdaterManager&) = delete;
  UpdaterManager& operator=(const UpdaterManager&) = delete;

  /// Records a downloaded installer as pending. A path that is not valid
  /// UTF-8 or longer than kMaxPathBytes, a version longer than
  /// kMaxVersionBytes or a digest longer than kMaxPathBytes is refused: it is
  /// logged and nothing is pending afterwards.
  void NewPackageReadyToInstall(const std::string& path,
                                const std::string& version,
                                const std::string& sha256);
  /// Whether a pending package is newer than `current_version`. Never
  /// changes the pending state.
  bool PackageNeedsToBeInstalled(const std::string& current_version);
  /// Verifies and launches the pending installer for a client of `account`,
  /// opening the installer and its signature with `identity`, the client's
  /// rights (null: the service's own, for callers that are the service);
  /// false on any failure. Runs on the caller's thread without any lock
  /// others wait on, and refuses (leaving the pending state alone) while
  /// another install runs or when `account` started one less than the
  /// system's install interval ago. A failure clears the pending state only
  /// when no other announcement came meanwhile.
  bool Install(std::uint32_t account,
               const platform::PeerIdentity* identity = nullptr);

  /// Asks the service to stop: the stop event is set and a copy of an
  /// installer in progress gives up.
  bool RequestStop();
  /// Waits for a stop request.
  void WaitForStop();

  /// When an installer was launched before the service last stopped and its
  /// outcome is not logged yet, follows setup.log's last run in the
  /// installer watch's thread.
  void FollowEarlierInstaller();
  /// Stops following an installer (see InstallerWatch::Stop).
  void StopFollowingInstaller();

 private:
  // Takes the one install slot for `account`; false (logged) when another
  // install runs or the account's interval has not passed.
  bool Admit(std::uint32_t account);
  // Gives the slot back.
  void Release();
  // Whether an accepted announcement is the service's line: not when the
  // client's account had one such line less than kAnnouncementLineSeconds
  // ago, so that announcements cannot use up the service's reserve.
  bool AnnouncementIsServiceLine();
  bool ResetAfterFailure(const std::string& message);
  bool ResetIfStill(const PendingUpdate& update, const std::string& message);
  bool LaunchAndFollow(platform::HeldInstaller* held,
                       const PendingUpdate& update,
                       const std::string& install_path);

  std::unique_ptr<UpdaterSystem> system_;
  UpdateStore store_;
  SyncEvent stop_event_;
  // Set by a stop request: a copy of an installer in progress gives up.
  std::atomic<bool> stopping_{false};
  // Guards the three below: a few comparisons at a time.
  std::mutex install_lock_;
  bool installing_ = false;
  AccountClock install_starts_;
  AccountClock announcement_lines_;
  // Last: its thread uses the members above until it is stopped.
  InstallerWatch watch_;
};

}  // namespace kalmet
