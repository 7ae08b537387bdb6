// The service manager seen from a service process: the dispatcher that runs
// the service routine, the control handler, and status reports.
//
// On Windows these are StartServiceCtrlDispatcherA, RegisterServiceCtrlHandler
// ExW and SetServiceStatus of the Service Control Manager. On POSIX the
// process is a systemd-style service: SIGTERM or SIGINT is the stop control,
// and each status report also goes to $NOTIFY_SOCKET when it is set
// ("READY=1" on running, "STOPPING=1" on stop pending). It never fails for
// lack of a service manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kalmet::platform {

/// SERVICE_STATUS, member for member.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

/// The service routine (its arguments are not passed on).
using ServiceMainFunction = void (*)();
/// The control handler: takes the control code, returns NO_ERROR (0).
using ServiceControlFunction = std::uint32_t (*)(std::uint32_t control);
/// The handle status reports go through; 0 when none.
using ServiceStatusHandle = std::intptr_t;

/// Prepares the process before it starts any thread. POSIX: blocks SIGTERM
/// and SIGINT in every thread, so that only the service host takes them, and
/// ignores SIGPIPE. Windows: nothing.
void PrepareServiceProcess();

/// Runs the service `name` with `main` and returns once it has stopped: 0, or
/// the system's error code when the dispatcher could not start.
/// Windows: StartServiceCtrlDispatcherA with the one entry; `main` runs on the
/// dispatcher's thread and the control handler on the calling thread; 1063
/// when the process was not started by the Service Control Manager.
/// POSIX: `main` runs on a new thread while the calling thread passes each
/// SIGTERM or SIGINT to the registered control handler as the stop control.
std::uint32_t RunServiceDispatcher(const std::string& name,
                                   ServiceMainFunction main);

/// Registers the control handler of the service `name`; 0 on failure.
/// Windows: RegisterServiceCtrlHandlerExW with a null context. POSIX: the
/// handler takes the stop signals (a signal that came before is passed on
/// now).
ServiceStatusHandle RegisterServiceControlHandler(
    const std::string& name, ServiceControlFunction handler);

/// Reports `status`. Windows: SetServiceStatus. POSIX: running sends
/// "READY=1" and stop pending "STOPPING=1" to $NOTIFY_SOCKET when set (false
/// when that send fails); other states, and no $NOTIFY_SOCKET, give true.
bool ReportServiceStatus(ServiceStatusHandle handle,
                         const ServiceStatus& status);

/// Passes stop signals to a handler while it lives, for a service run in the
/// foreground. POSIX: SIGTERM and SIGINT call `handler` with the stop control
/// (needs PrepareServiceProcess). Windows: does nothing; a console run is
/// stopped through the service's own pipe.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(ServiceControlFunction handler);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kalmet::platform
