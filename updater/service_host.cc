#include "updater/service_host.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "logging/logging_utils.h"
#include "platform/service.h"
#include "updater/ipc_server.h"
#include "updater/updater_messages.h"

namespace kalmet {
namespace {

// What the service routine and the control handler work on.
struct ServiceHost {
  UpdaterManager* manager = nullptr;
  bool service_mode = true;
  platform::ServiceStatus status;
  platform::ServiceStatusHandle status_handle = 0;
};

// The service manager calls the routine and the control handler without a
// context: they reach the host of this process through this pointer, set by
// RunUpdaterService for as long as it runs. The only global of the service.
ServiceHost* running_host = nullptr;

bool Report(ServiceHost* host, const char* message, std::uint32_t state,
            std::uint32_t controls) {
  KALMET_LOG_SERVICE(kInfo, message);
  if (!host->service_mode) return true;
  host->status.current_state = state;
  host->status.controls_accepted = controls;
  host->status.win32_exit_code = 0;
  host->status.service_specific_exit_code = 0;
  host->status.check_point = 0;
  host->status.wait_hint = 0;
  return platform::ReportServiceStatus(host->status_handle, host->status);
}

// Stop and shutdown request a stop; every control gives NO_ERROR.
std::uint32_t ControlHandler(std::uint32_t control) {
  if (control != platform::kServiceControlStop &&
      control != platform::kServiceControlShutdown) {
    return 0;
  }
  if (running_host == nullptr) return 0;
  KALMET_LOG_SERVICE(kInfo, "Windows Service is asked to be stopped...");
  running_host->manager->RequestStop();
  return 0;
}

// Serves the pipe until a stop is requested.
void ServiceMain() {
  ServiceHost* host = running_host;
  UpdaterManager* manager = host->manager;
  if (host->service_mode) {
    host->status_handle =
        platform::RegisterServiceControlHandler(kServiceName, ControlHandler);
  }
  Report(host, "UpdaterManager: SetStarting", platform::kServiceStartPending,
         0);
  {
    UpdaterMessageHandler handler(manager);
    IPCServer server(handler.Delegate());
    IPCServerOptions options;
    options.pipe_name = kUpdaterPipeName;
    options.log_errors = true;
    server.Start(options);
    Report(
        host, "UpdaterManager: SetStarted", platform::kServiceRunning,
        platform::kServiceAcceptStop | platform::kServiceAcceptSessionChange);
    KALMET_LOG_SERVICE(kInfo, "Updater ready");
    manager->FollowEarlierInstaller();
    manager->WaitForStop();
    Report(host, "UpdaterManager: SetStopping", platform::kServiceStopPending,
           0);
    server.Stop();
    manager->StopFollowingInstaller();
    Report(host, "UpdaterManager: SetStopped", platform::kServiceStopped, 0);
  }
}

}  // namespace

int RunUpdaterService(UpdaterManager* manager, int argc, char** argv) {
  ServiceHost host;
  host.manager = manager;
  host.status.service_type = platform::kServiceWin32OwnProcess;
  running_host = &host;
  int result = 0;
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-service") == 0) foreground = true;
  }
  if (foreground) {
    host.service_mode = false;
    // Ctrl+C or SIGTERM in a terminal stops the run in order on POSIX;
    // Windows installs no console handler.
    platform::StopSignalWatcher watcher(ControlHandler);
    ServiceMain();
  } else {
    const std::uint32_t code =
        platform::RunServiceDispatcher(kServiceName, ServiceMain);
    if (code == 1063) {  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
      std::fprintf(stderr,
                   "kalmet-updater: not started by the service manager "
                   "(error 1063). Run \"kalmet-updater --no-service\" to run "
                   "it in the foreground.\n");
    }
    result = static_cast<int>(code);
  }
  running_host = nullptr;
  return result;
}

}  // namespace kalmet
