/*
 * Runs the update service's manager, either as a service or in the foreground, and installs a
 * pending update. ServiceMain serves the updater pipe until RequestStop signals stop_event_.
 * Install reads the installer's path, hash and target folder from the registry, holds the
 * installer file, checks its SHA-256 and signature, then launches it through LaunchAndFollow.
 * Every registry access goes through registry_lock_. An outcome-pending registry value is set
 * before each launch and cleared when watch_ finishes following, so a restarted service resumes
 * following in FollowEarlierInstaller.
 */
#include "updater/service_manager.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"
#include "platform/files.h"
#include "updater/updater_ipc_server.h"

namespace kalmet {

// The manager is built with a null system, so the constructor falls back to
// MachineUpdaterSystem(). The caller owns the returned pointer.
UpdaterManager* CreateMachineManager() { return new UpdaterManagerWindows(); }

// The order here is the order the installer receives. InstallerParameters joins these same
// arguments for logging only.
std::vector<std::string> InstallerArguments(const std::string& install_path) {
  return {"/S", "/U", "/R", "/D=" + install_path};
}

// Joins with single spaces and adds nothing around the path. For example, "C:\K" gives "/S /U /R
// /D=C:\K".
std::string InstallerParameters(const std::string& install_path) {
  std::string parameters;
  for (const std::string& argument : InstallerArguments(install_path)) {
    if (!parameters.empty()) parameters += ' ';
    parameters += argument;
  }
  return parameters;
}

// Holds the file without a stop flag and drops the failure reason. It returns false when the hold
// fails or the hash cannot be computed.
bool ComputeFileSha256(const std::string& path, std::string* digest) {
  std::string why;
  std::unique_ptr<platform::HeldInstaller> held =
      MachineUpdaterSystem()->HoldInstaller(path, nullptr, &why);
  return held != nullptr && held->ComputeSha256(digest, &why);
}

UpdaterManagerWindows::UpdaterManagerWindows(
    std::unique_ptr<UpdaterSystem> system)
    : system_(system ? std::move(system) : MachineUpdaterSystem()) {
  // status_ starts zeroed except for service_type, so Report only needs to fill in the state
  // fields.
  status_ = platform::ServiceStatus();
  status_handle_ = 0;
  service_mode_ = true;
  KALMET_LOG(kVerbose, "UpdaterManagerWindows: create");
  status_.service_type = platform::kServiceWin32OwnProcess;
  stop_event_.Initialize();
}

UpdaterManagerWindows::~UpdaterManagerWindows() {
  // The watch is stopped before the stop event closes, so its callbacks, which write the registry
  // through this manager, are finished first.
  watch_.Stop();
  KALMET_LOG(kVerbose, "UpdaterManagerWindows: destroy");
  stop_event_.Close();
}

int UpdaterManagerWindows::Run(int argc, char** argv) {
  // Resets the mode on every call, so only this call's "--no-service" selects the foreground.
  service_mode_ = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-service") == 0) {
      service_mode_ = false;
      // Ctrl+C or SIGTERM in a terminal stops the run in order on POSIX;
      // Windows installs no console handler.
      platform::StopSignalWatcher watcher(ServiceControlHandler);
      ServiceMain();
      return 0;
    }
  }
  const std::uint32_t result =
      platform::RunServiceDispatcher(kServiceName, ServiceMain);
  // 1063 means the process was not started by the service manager. The code is still returned to
  // the caller as the exit code.
  if (result == 1063) {  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    std::fprintf(stderr,
                 "kalmet-updater: not started by the service manager (error "
                 "1063). Run \"kalmet-updater --no-service\" to run it in "
                 "the foreground.\n");
  }
  return static_cast<int>(result);
}

bool UpdaterManagerWindows::RequestStop() {
  // The flag is set before the event. Install passes &stopping_ to HoldInstaller, so a hold
  // already in progress can see the stop.
  stopping_ = true;
  return stop_event_.Set();
}

void UpdaterManagerWindows::ServiceMain() {
  // The service manager calls this without a context, so the manager is reached through
  // Instance(). That instance must be an UpdaterManagerWindows for this cast to hold.
  auto* manager = static_cast<UpdaterManagerWindows*>(Instance());
  // In the foreground no handler is registered and status_handle_ stays 0. Report never uses it
  // there.
  if (manager->service_mode_) {
    manager->status_handle_ = platform::RegisterServiceControlHandler(
        kServiceName, ServiceControlHandler);
  }
  manager->SetStarting();
  {
    UpdaterIPCServer server(manager);
    server.Start(kUpdaterPipeName, false, false, true);
    manager->SetStarted();
    KALMET_LOG(kInfo, "Updater ready");
    manager->FollowEarlierInstaller();
    // Blocks until RequestStop sets the event, from the control handler, the signal watcher or any
    // other caller.
    manager->stop_event_.Wait(platform::kWaitForever);
    manager->SetStopping();
    // The server is stopped before the installer watch. After that no client request can start a
    // new install while following ends.
    server.Stop();
    manager->StopFollowingInstaller();
    manager->SetStopped();
  }
}

std::uint32_t UpdaterManagerWindows::ServiceControlHandler(
    std::uint32_t control) {
  UpdaterManager* manager = Instance();
  // Only stop and shutdown act. Every control, handled or not, answers 0.
  if (control != platform::kServiceControlStop &&
      control != platform::kServiceControlShutdown) {
    return 0;
  }
  KALMET_LOG(kInfo, "Windows Service is asked to be stopped...");
  manager->RequestStop();
  return 0;
}

bool UpdaterManagerWindows::Report(const char* message, std::uint32_t state,
                                   std::uint32_t controls) {
  KALMET_LOG(kInfo, message);
  // In the foreground only the log line is written, and Report reports success.
  if (!service_mode_) return true;
  status_.current_state = state;
  status_.controls_accepted = controls;
  // Each report zeroes the exit codes, checkpoint and wait hint, so no earlier report's values
  // carry over.
  status_.win32_exit_code = 0;
  status_.service_specific_exit_code = 0;
  status_.check_point = 0;
  status_.wait_hint = 0;
  return platform::ReportServiceStatus(status_handle_, status_);
}

bool UpdaterManagerWindows::SetStarting() {
  return Report("UpdaterManager: SetStarting", platform::kServiceStartPending,
                0);
}

bool UpdaterManagerWindows::SetStarted() {
  // Only the running state accepts controls: stop and session change. The pending states accept
  // none.
  return Report(
      "UpdaterManager: SetStarted", platform::kServiceRunning,
      platform::kServiceAcceptStop | platform::kServiceAcceptSessionChange);
}

bool UpdaterManagerWindows::SetStopping() {
  return Report("UpdaterManager: SetStopping", platform::kServiceStopPending,
                0);
}

bool UpdaterManagerWindows::SetStopped() {
  return Report("UpdaterManager: SetStopped", platform::kServiceStopped, 0);
}

// *pending changes only on success. It is true only for exactly 1; for example, 2 reads as false.
bool UpdaterManagerWindows::GetRegPendingUpdate(bool* pending) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetRegPendingUpdate error while opening the "
               "updater registry key. Discarding possible update.");
    return false;
  }
  std::uint32_t value = 0;
  long error = key->GetDword("PendingUpdate", &value);
  if (error != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetRegPendingUpdate error while reading the "
               "PendingUpdate registry value "
                   << error << ". Discarding possible update.");
    return false;
  }
  *pending = value == 1;
  return true;
}

bool UpdaterManagerWindows::ResetRegPendingUpdate(bool pending) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kWrite,
                               &key) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::ResetRegPendingUpdate error while opening the "
               "updater registry key.");
    return false;
  }
  // Stored as 1 or 0. GetRegPendingUpdate reads only 1 as pending.
  if (key->SetDword("PendingUpdate", pending ? 1 : 0) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::ResetRegPendingUpdate error while reseting the "
               "PendingUpdate value.");
    return false;
  }
  return true;
}

bool UpdaterManagerWindows::GetUpdaterStringValue(const std::string& name,
                                                  std::string* value) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetUpdaterStringValue error while opening the "
               "updater registry key.");
    return false;
  }
  if (key->GetString(name, kRegStringBuffer, value) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetUpdaterStringValue error while reading the "
                   << name << " registry value.");
    return false;
  }
  return true;
}

bool UpdaterManagerWindows::SetUpdaterStringValue(const std::string& name,
                                                  const std::string& value) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kWrite,
                               &key) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::SetUpdaterStringValue error while opening the "
               "updater registry key.");
    return false;
  }
  if (key->SetString(name, value) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::SetUpdaterStringValue error while writing the "
                   << name << " registry value.");
    return false;
  }
  return true;
}

// Always returns false and ignores whether the reset worked, so a failed step can simply return
// this.
bool UpdaterManagerWindows::ResetAfterFailure(const std::string& message) {
  KALMET_LOG(kError, message);
  ResetRegPendingUpdate(false);
  return false;
}

bool UpdaterManagerWindows::Install(const std::string& user,
                                    const std::string& display) {
  std::string installer;
  if (!GetUpdaterStringValue("InstallerPath", &installer)) {
    return ResetAfterFailure(
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
        "the InstallerPath property. Trying to reset PendingUpdate...");
  }
  KALMET_LOG(kInfo, "Checking installer SHA256...");
  std::string expected;
  if (!GetUpdaterStringValue("InstallerSha256", &expected)) {
    return ResetAfterFailure(
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
        "the InstallerSha256 property. Trying to reset PendingUpdate...");
  }
  // The installer is held from here to its launch, so the bytes hashed and
  // verified are the bytes started.
  std::string why;
  std::string computed;
  // The hold is given &stopping_, the flag RequestStop sets.
  std::unique_ptr<platform::HeldInstaller> held =
      system_->HoldInstaller(installer, &stopping_, &why);
  if (held == nullptr || !held->ComputeSha256(&computed, &why)) {
    KALMET_LOG(kError,
               "UpdaterManagerWindows::Install: " << LogSafeText(installer)
                                                  << ": " << LogSafeText(why));
    return ResetAfterFailure(
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while "
        "computing the installer SHA256. Trying to reset PendingUpdate...");
  }
  KALMET_LOG(kError, "Expected: " << LogSafeText(expected));
  KALMET_LOG(kError, "Computed: " << computed);
  // A plain string comparison, so the stored hash must match the computed text exactly, letter
  // case included.
  if (expected != computed) {
    return ResetAfterFailure(
        "UpdaterManagerWindows::NewPackageReadyToInstall: SHA256 hash "
        "mismatch. Trying to reset PendingUpdate...");
  }
  platform::TrustPolicy policy = system_->TrustPolicy();
  // The signature is checked on the same held file that was hashed, against the publisher from the
  // system's trust policy.
  if (!held->VerifySignature(policy, &why)) {
    return ResetAfterFailure(
        "UpdaterManagerWindows::Install: the signature of " +
        LogSafeText(installer) +
        " does not hold or is not from the publisher \"" + policy.publisher +
        "\" (" + LogSafeText(why) + "). Trying to reset PendingUpdate...");
  }
  std::string install_path;
  if (!GetUpdaterStringValue("InstallPath", &install_path)) {
    return ResetAfterFailure(
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
        "the InstallPath property. Trying to reset PendingUpdate...");
  }
  // held stays owned here, and the file stays held, until LaunchAndFollow returns.
  return LaunchAndFollow(held.get(), installer, install_path);
}

// The installer is started, followed by the watch's thread, and the pending
// state cleared.
bool UpdaterManagerWindows::LaunchAndFollow(platform::HeldInstaller* held,
                                            const std::string& installer,
                                            const std::string& install_path) {
  std::string why;
  const std::string parameters = InstallerParameters(install_path);
  KALMET_LOG(kInfo, "Launch installation of " << LogSafeText(installer)
                                              << " with parameters "
                                              << LogSafeText(parameters));
  // Marked before the start: the installer may stop this service at once.
  WriteOutcomePending(true);
  std::unique_ptr<platform::InstallerProcess> process =
      held->Start(InstallerArguments(install_path), &why);
  if (process == nullptr) {
    // A failed start clears both the outcome flag and PendingUpdate, so nothing is followed or
    // retried.
    WriteOutcomePending(false);
    KALMET_LOG(kVerbose,
               "UpdaterManagerWindows::Install: " << LogSafeText(why));
    KALMET_LOG(kError,
               "Update : Error while launching " << LogSafeText(installer));
    ResetRegPendingUpdate(false);
    return false;
  }
  // The process goes to watch_, and the callback clears the outcome flag when the watch finishes
  // with it. A false return is only logged.
  if (!watch_.FollowProcess(std::move(process), installer,
                            [this] { WriteOutcomePending(false); })) {
    KALMET_LOG(kWarning,
               "UpdaterManagerWindows::Install: an earlier "
               "installer is still followed; how "
                   << LogSafeText(installer) << " ends is not logged.");
  }
  // At this point the installer is already running. A false here means only that PendingUpdate
  // could not be cleared.
  if (!ResetRegPendingUpdate(false)) {
    KALMET_LOG(kError,
               "UpdaterManager::Install: error while setting the "
               "PendingUpdate property.");
    return false;
  }
  return true;
}

bool UpdaterManagerWindows::ReadOutcomePending(bool* pending) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  std::uint32_t value = 0;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
          platform::kRegOk ||
      key->GetDword(kOutcomePendingValue, &value) != platform::kRegOk) {
    // A key or value that cannot be read counts as failure, so FollowEarlierInstaller then does
    // nothing.
    return false;
  }
  *pending = value == 1;
  return true;
}

void UpdaterManagerWindows::WriteOutcomePending(bool pending) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (system_->registry().Open(kUpdaterKey, platform::RegAccess::kWrite,
                               &key) != platform::kRegOk ||
      key->SetDword(kOutcomePendingValue, pending ? 1 : 0) !=
          platform::kRegOk) {
    // Failure is only logged. A flag left set makes the next start follow the setup log again.
    KALMET_LOG(kWarning, "UpdaterManagerWindows: cannot write the "
                             << kOutcomePendingValue << " registry value.");
  }
}

void UpdaterManagerWindows::FollowEarlierInstaller() {
  bool pending = false;
  if (!ReadOutcomePending(&pending) || !pending) return;
  std::string folder;
  if (!GetUpdaterStringValue("InstallPath", &folder)) {
    // Without an install folder there is no setup log to follow, so the flag is cleared rather
    // than left for every start.
    WriteOutcomePending(false);
    return;
  }
  // Adds the separator only when it is missing. For example, "C:\Kalmet" gives
  // "C:\Kalmet\setup.log", while an empty folder gives just "setup.log".
  if (!folder.empty() && folder.back() != platform::PathSeparator()) {
    folder += platform::PathSeparator();
  }
  const std::string log = folder + "setup.log";
  watch_.FollowSetupLog(
      [this, log](std::string* text, std::string* why) {
        return system_->ReadSetupLog(log, text, why);
      },
      kSetupLogWaitMs, [this] { WriteOutcomePending(false); });
}

void UpdaterManagerWindows::StopFollowingInstaller() { watch_.Stop(); }

}  // namespace kalmet
