// The service's manager on the machine: the service host (dispatcher, service
// routine, control handler, status reports, stop event) and the registry and
// installer operations, through the platform layer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service.h"
#include "updater/installer_watch.h"
#include "updater/sync_event.h"
#include "updater/updater_manager.h"
#include "updater/updater_system.h"

namespace kalmet {

/// The service's name with the service manager.
inline constexpr char kServiceName[] = "KalmetUpdaterService";
/// The updater pipe.
inline constexpr char kUpdaterPipeName[] = "Kalmet_Updater_Service_CP";

/// The registry value (REG_DWORD) that is 1 from an installer's launch until
/// its outcome has been logged.
inline constexpr char kOutcomePendingValue[] = "InstallerOutcomePending";
/// How long a start of the service reads setup.log for the outcome of an
/// installer launched before it stopped (the installer starts the service
/// before it writes its last line).
inline constexpr int kSetupLogWaitMs = 120000;

/// A second, empty base of the manager.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
};

/// The arguments the installer is started with for `install_path`: "/S",
/// "/U", "/R" and "/D=" + `install_path`.
std::vector<std::string> InstallerArguments(const std::string& install_path);

/// Those arguments as one parameter text: "/S /U /R /D=" + `install_path`.
std::string InstallerParameters(const std::string& install_path);

/// The SHA-256 digest of the file at `path`, lower-case hex, computed over
/// the held file (see platform/installer.h).
bool ComputeFileSha256(const std::string& path, std::string* digest);

class UpdaterManagerWindows : public UpdaterManager, public ServiceObject {
 public:
  /// A manager on `system`, or on the machine when null.
  explicit UpdaterManagerWindows(std::unique_ptr<UpdaterSystem> system = {});
  ~UpdaterManagerWindows() override;

  int Run(int argc, char** argv) override;
  bool RequestStop() override;
  bool Install(const std::string& user, const std::string& display) override;
  bool GetRegPendingUpdate(bool* pending) override;
  bool ResetRegPendingUpdate(bool pending) override;
  bool GetUpdaterStringValue(const std::string& name,
                             std::string* value) override;
  bool SetUpdaterStringValue(const std::string& name,
                             const std::string& value) override;

  /// Status reports: log the state, then tell the service manager (only in
  /// service mode).
  bool SetStarting();
  bool SetStarted();
  bool SetStopping();
  bool SetStopped();

  /// The service routine: starts the pipe server, waits for the stop event,
  /// stops the server.
  static void ServiceMain();
  /// The control handler: stop and shutdown request a stop; every control
  /// gives NO_ERROR.
  static std::uint32_t ServiceControlHandler(std::uint32_t control);

  bool service_mode() const { return service_mode_; }

  /// When an installer was launched before the service last stopped and its
  /// outcome is not logged yet, follows setup.log's last run in the
  /// installer watch's thread.
  void FollowEarlierInstaller();
  /// Stops following an installer (see InstallerWatch::Stop).
  void StopFollowingInstaller();

 private:
  bool Report(const char* message, std::uint32_t state, std::uint32_t controls);
  bool ResetAfterFailure(const std::string& message);
  bool LaunchAndFollow(platform::HeldInstaller* held,
                       const std::string& installer,
                       const std::string& install_path);
  // The outcome marker, written without the lines of the other values.
  bool ReadOutcomePending(bool* pending);
  void WriteOutcomePending(bool pending);

  platform::ServiceStatus status_;
  platform::ServiceStatusHandle status_handle_ = 0;
  bool service_mode_ = true;
  SyncEvent stop_event_;
  // Set by a stop request: a copy of an installer in progress gives up.
  std::atomic<bool> stopping_{false};
  std::unique_ptr<UpdaterSystem> system_;
  // The watch's thread writes the registry besides the handlers.
  std::mutex registry_lock_;
  // Last: its thread uses the members above until it is stopped.
  InstallerWatch watch_;
};

}  // namespace kalmet
