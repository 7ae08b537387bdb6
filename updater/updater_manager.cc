/*
 * Turns a client's announcement of a downloaded installer into a recorded pending update, and a
 * later install request into a verified launch. NewPackageReadyToInstall bounds the client text
 * and writes it to the store. PackageNeedsToBeInstalled reads the pending flag and the target
 * version and compares them. Install snapshots the pending record, takes the single install slot
 * through Admit, then holds the file, hashes it, checks the digest and signature and reads the
 * install folder before LaunchAndFollow starts it and hands the process to the watch. The outcome
 * marker is set before each launch and cleared once the end is seen, either by the watch or, after
 * a restart, through FollowEarlierInstaller.
 */
#include "updater/updater_manager.h"

#include <utility>

#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/text_util.h"

namespace kalmet {

// The folder stays one element even when it holds spaces, e.g. "C:\Program Files\X" becomes the
// single fourth element "/D=C:\Program Files\X".
std::vector<std::string> InstallerArguments(const std::string& install_path) {
  return {"/S", "/U", "/R", "/D=" + install_path};
}

// Joins the same elements with single spaces and no quoting; in this file it only feeds the launch
// log line, while Start receives the vector itself.
std::string InstallerParameters(const std::string& install_path) {
  std::string parameters;
  for (const std::string& argument : InstallerArguments(install_path)) {
    // A space goes before every element but the first, so the text has no leading or trailing
    // space.
    if (!parameters.empty()) parameters += ' ';
    parameters += argument;
  }
  return parameters;
}

// store_ is built from system_'s registry in the initializer, which works only because system_ is
// declared before store_ and `system` is never null.
UpdaterManager::UpdaterManager(std::unique_ptr<UpdaterSystem> system)
    : system_(std::move(system)), store_(&system_->registry()) {
  KALMET_LOG_SERVICE(kVerbose, "UpdaterManager: create");
  KALMET_LOG_SERVICE(kVerbose, "UpdaterManagerWindows: create");
  // The event must exist before RequestStop or WaitForStop can be called on it.
  stop_event_.Initialize();
}

UpdaterManager::~UpdaterManager() {
  // The follower thread is stopped first because its callbacks write through store_ and read
  // through system_; only then is the event closed.
  watch_.Stop();
  KALMET_LOG_SERVICE(kVerbose, "UpdaterManagerWindows: destroy");
  stop_event_.Close();
  KALMET_LOG_SERVICE(kVerbose, "UpdaterManager: destroy");
}

bool UpdaterManager::RequestStop() {
  // HoldInstaller receives a pointer to this flag, so a copy in progress can give up without
  // waiting on the event.
  stopping_ = true;
  return stop_event_.Set();
}

// A stop requested before this call is not lost: the event stays set until one wait consumes it.
void UpdaterManager::WaitForStop() { stop_event_.Wait(platform::kWaitForever); }

void UpdaterManager::NewPackageReadyToInstall(const std::string& path,
                                              const std::string& version,
                                              const std::string& sha256) {
  // Whatever a client sends is written to the machine's registry: keep it
  // to texts an installer could really have, so that the key stays small and
  // reads back as written.
  const char* refusal = nullptr;
  // The checks run in order and the first failure wins, so a path that is both too long and not
  // UTF-8 reports UTF-8. Sizes are bytes: a 32768-byte path passes, a 32769-byte one is refused.
  if (!platform::IsValidUtf8(path)) {
    refusal = "the installer path is not valid UTF-8";
  } else if (path.size() > kMaxPathBytes) {
    refusal = "the installer path is longer than 32768 bytes";
  } else if (version.size() > kMaxVersionBytes) {
    refusal = "the target version is longer than 64 bytes";
  } else if (sha256.size() > kMaxPathBytes) {
    refusal = "the SHA-256 digest is longer than 32768 bytes";
  }
  if (refusal != nullptr) {
    KALMET_LOG(kError, "UpdaterManager::NewPackageReadyToInstall: "
                           << refusal << ". Package " << LogSafeText(path)
                           << " refused.");
    // A refusal also clears a package announced earlier, so nothing is installable until a valid
    // announcement arrives.
    store_.SetPending(false);
    return;
  }
  // Nothing more is logged here when the write fails.
  if (!store_.Record(PendingUpdate{path, version, sha256})) return;
  // Frequent announcements from one account are logged on that account's budget instead of the
  // service's.
  if (AnnouncementIsServiceLine()) {
    KALMET_LOG_SERVICE(kInfo,
                       "Package ready to be installed : " << LogSafeText(path));
  } else {
    KALMET_LOG(kInfo, "Package ready to be installed : " << LogSafeText(path));
  }
}

bool UpdaterManager::PackageNeedsToBeInstalled(
    const std::string& current_version) {
  bool pending = false;
  // A read failure and a cleared flag both answer false, but only the failure logs an error.
  if (!store_.GetPending(&pending)) {
    KALMET_LOG(kError,
               "UpdaterManager::PackageNeedsToBeInstalled: an error has "
               "occured while retrieving the PendingUpdate property. "
               "Discarding possible update.");
    return false;
  }
  if (!pending) {
    KALMET_LOG(kVerbose,
               "UpdaterManager::PackageNeedsToBeInstalled: no update "
               "available");
    return false;
  }
  KALMET_LOG(kInfo,
             "UpdaterManager::PackageNeedsToBeInstalled: an update is "
             "available, now compare version numbers");
  std::string target;
  if (!store_.GetString(kInstallerTargetVersionValue, &target)) {
    KALMET_LOG(kError,
               "UpdaterManager::PackageNeedsToBeInstalled: an error has "
               "occured while retrieving the InstallerTargetVersion property. "
               "Discarding possible update.");
    return false;
  }
  // Only kOlder installs. kEqual, kNewer and kUndetermined all reach the "newer" line, e.g.
  // "2.0-beta" against "2.0-rc" has no order and returns false.
  if (CompareVersions(current_version, target) == VersionOrder::kOlder) {
    KALMET_LOG(kInfo,
               "UpdaterManager::PackageNeedsToBeInstalled: current version is "
               "older than the downloaded package. The update will start "
               "soon.");
    return true;
  }
  KALMET_LOG(kError,
             "UpdaterManager::PackageNeedsToBeInstalled: current version is "
             "newer than the downloaded package.");
  return false;
}

// Clears the flag unconditionally, for failures where no snapshot exists to compare against;
// returns false so callers can return its result directly.
bool UpdaterManager::ResetAfterFailure(const std::string& message) {
  KALMET_LOG(kError, message);
  store_.SetPending(false);
  return false;
}

// A refusal of the package itself: the service's own line. Another
// announcement made meanwhile stays pending.
bool UpdaterManager::ResetIfStill(const PendingUpdate& update,
                                  const std::string& message) {
  KALMET_LOG_SERVICE(kError, message);
  // kChanged means the stored record no longer matches `update`, so a later announcement replaced
  // it and is left pending.
  if (store_.ClearIfStill(update) == ClearResult::kChanged) {
    KALMET_LOG_SERVICE(kInfo,
                       "UpdaterManagerWindows::Install: another package was "
                       "announced meanwhile; it stays pending.");
  }
  return false;
}

bool UpdaterManager::Admit(std::uint32_t account) {
  // The seconds are widened to 64 bits before multiplying, so 86400 s gives 86,400,000,000,000 ns
  // without overflow. The clock is read before locking, so the lock covers comparisons only.
  const std::uint64_t interval =
      static_cast<std::uint64_t>(system_->InstallIntervalSeconds()) *
      1000000000u;
  const std::uint64_t now = platform::MonotonicNanos();
  std::lock_guard<std::mutex> hold(install_lock_);
  // A running install refuses every account, even one whose interval has passed.
  if (installing_) {
    KALMET_LOG(kWarning,
               "UpdaterManagerWindows::Install: another installation is in "
               "progress; this one is refused.");
    return false;
  }
  // Checked and, as the tests show, counted under the lock: an admitted start that later fails on
  // its hash still blocks the account for the interval.
  if (install_starts_.TooSoon(account, now, interval)) {
    KALMET_LOG(kWarning, "UpdaterManagerWindows::Install: account "
                             << account << " started an installation less "
                             << "than " << interval / 1000000000u
                             << " s ago; this one is refused.");
    return false;
  }
  // Set under the same lock as the checks, so two threads can never both be admitted.
  installing_ = true;
  return true;
}

void UpdaterManager::Release() {
  std::lock_guard<std::mutex> hold(install_lock_);
  installing_ = false;
}

bool UpdaterManager::AnnouncementIsServiceLine() {
  std::uint32_t account = 0;
  // Callers with no client account, such as the service itself, always log on the service's line.
  if (!ScopedLogAccount::Current(&account)) return true;
  std::lock_guard<std::mutex> hold(install_lock_);
  // 60 s becomes 60,000,000,000 ns in 64 bits; the answer is true only when this account had no
  // service line within that window.
  return !announcement_lines_.TooSoon(account, platform::MonotonicNanos(),
                                      kAnnouncementLineSeconds * 1000000000u);
}

bool UpdaterManager::Install(std::uint32_t account,
                             const platform::PeerIdentity* identity) {
  PendingUpdate update;
  // Snapshot returns the name of the property it could not read. This happens before admission, so
  // a failure here neither takes the slot nor counts against the account.
  if (const char* missing = store_.Snapshot(&update)) {
    return ResetAfterFailure(
        std::string("UpdaterManagerWindows::NewPackageReadyToInstall: error "
                    "while getting the ") +
        missing + " property. Trying to reset PendingUpdate...");
  }
  if (!Admit(account)) return false;
  // Releases the slot on every return after admission, early failures included.
  struct Admitted {
    UpdaterManager* manager;
    ~Admitted() { manager->Release(); }
  } admitted{this};

  const std::string& installer = update.path;
  KALMET_LOG_SERVICE(kInfo, "Checking installer SHA256...");
  // The installer is held from here to its launch, so the bytes hashed and
  // verified are the bytes started.
  std::string why;
  std::string computed;
  // The file is opened with the client's rights when `identity` is given, and a stop request can
  // cancel the copy through stopping_.
  std::unique_ptr<platform::HeldInstaller> held =
      system_->HoldInstaller(installer, identity, &stopping_, &why);
  // A failed hold and a failed hash are treated alike: the reason is logged, then the package is
  // refused.
  if (held == nullptr || !held->ComputeSha256(&computed, &why)) {
    KALMET_LOG_SERVICE(
        kError, "UpdaterManagerWindows::Install: " << LogSafeText(installer)
                                                   << ": " << LogSafeText(why));
    return ResetIfStill(
        update,
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while "
        "computing the installer SHA256. Trying to reset PendingUpdate...");
  }
  // The expected digest is client text and is escaped; the computed one is logged as produced.
  KALMET_LOG_SERVICE(kError, "Expected: " << LogSafeText(update.sha256));
  KALMET_LOG_SERVICE(kError, "Computed: " << computed);
  // A plain string comparison: the same digest in upper-case hex counts as a mismatch.
  if (update.sha256 != computed) {
    return ResetIfStill(update,
                        "UpdaterManagerWindows::NewPackageReadyToInstall: "
                        "SHA256 hash mismatch. Trying to reset "
                        "PendingUpdate...");
  }
  platform::TrustPolicy policy = system_->TrustPolicy();
  if (!held->VerifySignature(policy, &why)) {
    return ResetIfStill(update,
                        "UpdaterManagerWindows::Install: the signature of " +
                            LogSafeText(installer) +
                            " does not hold or is not from the publisher \"" +
                            policy.publisher + "\" (" + LogSafeText(why) +
                            "). Trying to reset PendingUpdate...");
  }
  std::string install_path;
  // The install folder is read only after every check on the file passes, and its absence refuses
  // the package without touching a newer announcement.
  if (!store_.GetString(kInstallPathValue, &install_path)) {
    return ResetIfStill(
        update,
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
        "the InstallPath property. Trying to reset PendingUpdate...");
  }
  // `held` stays owned here and is only lent to the launch, so the hold lasts until Install
  // returns.
  return LaunchAndFollow(held.get(), update, install_path);
}

// The installer is started, followed by the watch's thread, and the pending
// state cleared.
bool UpdaterManager::LaunchAndFollow(platform::HeldInstaller* held,
                                     const PendingUpdate& update,
                                     const std::string& install_path) {
  const std::string& installer = update.path;
  std::string why;
  // The parameter text is built only for the log; Start gets the argument vector.
  const std::string parameters = InstallerParameters(install_path);
  KALMET_LOG_SERVICE(kInfo, "Launch installation of "
                                << LogSafeText(installer) << " with parameters "
                                << LogSafeText(parameters));
  // Marked before the start: the installer may stop this service at once.
  store_.SetOutcomePending(true);
  std::unique_ptr<platform::InstallerProcess> process =
      held->Start(InstallerArguments(install_path), &why);
  if (process == nullptr) {
    // Nothing runs, so the marker set just before is taken back.
    store_.SetOutcomePending(false);
    KALMET_LOG_SERVICE(kVerbose,
                       "UpdaterManagerWindows::Install: " << LogSafeText(why));
    return ResetIfStill(
        update, "Update : Error while launching " + LogSafeText(installer));
  }
  // The watch takes the process and runs the callback, which clears the outcome marker, once the
  // end is seen.
  if (!watch_.FollowProcess(std::move(process), installer,
                            [this] { store_.SetOutcomePending(false); })) {
    KALMET_LOG_SERVICE(kWarning,
                       "UpdaterManagerWindows::Install: an earlier "
                       "installer is still followed; how "
                           << LogSafeText(installer) << " ends is not logged.");
  }
  // The pending record is cleared only if it still matches the snapshot.
  const ClearResult cleared = store_.ClearIfStill(update);
  if (cleared == ClearResult::kFailed) {
    KALMET_LOG_SERVICE(kError,
                       "UpdaterManager::Install: error while setting the "
                       "PendingUpdate property.");
    // The installer has already started at this point, yet Install reports false.
    return false;
  }
  if (cleared == ClearResult::kChanged) {
    KALMET_LOG_SERVICE(kInfo,
                       "UpdaterManagerWindows::Install: another package was "
                       "announced meanwhile; it stays pending.");
  }
  return true;
}

void UpdaterManager::FollowEarlierInstaller() {
  bool pending = false;
  // Runs only when a launch was marked and no end was recorded before the service stopped.
  if (!store_.GetOutcomePending(&pending) || !pending) return;
  std::string folder;
  if (!store_.GetString(kInstallPathValue, &folder)) {
    // Without an install folder, setup.log cannot be located, so the marker is dropped instead of
    // being retried at every start.
    store_.SetOutcomePending(false);
    return;
  }
  // The separator is added only when missing, e.g. "C:\Program Files\X" gives "C:\Program
  // Files\X\setup.log", and an empty folder gives plain "setup.log".
  if (!folder.empty() && folder.back() != platform::PathSeparator()) {
    folder += platform::PathSeparator();
  }
  const std::string log = folder + "setup.log";
  // The log path is captured by value because the reader runs on the watch's thread after this
  // returns. Reading is bounded by kSetupLogWaitMs, and the callback clears the marker so the
  // outcome is logged once.
  watch_.FollowSetupLog(
      [this, log](std::string* text, std::string* why) {
        return system_->ReadSetupLog(log, text, why);
      },
      kSetupLogWaitMs, [this] { store_.SetOutcomePending(false); });
}

// Also run by the destructor; the tests call it after every launch, including when nothing is
// followed.
void UpdaterManager::StopFollowingInstaller() { watch_.Stop(); }

}  // namespace kalmet
