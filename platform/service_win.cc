// The Service Control Manager's side of a service process.

#include <windows.h>

#include <vector>

#include "platform/service.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

// Set by RunServiceDispatcher before the dispatcher starts, and read by DispatchedMain on the
// dispatcher's thread; the arguments are not passed on.
ServiceMainFunction service_main = nullptr;

void WINAPI DispatchedMain(DWORD argc, LPSTR* argv) {
  if (service_main != nullptr) service_main();
}

ServiceControlFunction registered_handler = nullptr;

// The event type, data and context are dropped; the result is NO_ERROR when no handler is set.
DWORD WINAPI RegisteredControl(DWORD control, DWORD event_type,
                               LPVOID event_data, LPVOID context) {
  return registered_handler != nullptr ? registered_handler(control) : NO_ERROR;
}

}  // namespace

void PrepareServiceProcess() {}

std::uint32_t RunServiceDispatcher(const std::string& name,
                                   ServiceMainFunction main) {
  service_main = main;
  // A mutable, zero-terminated copy, since the table entry takes a non-const name; the table ends
  // with a null entry.
  std::vector<char> service_name(name.begin(), name.end());
  service_name.push_back('\0');
  SERVICE_TABLE_ENTRYA table[] = {{service_name.data(), DispatchedMain},
                                  {nullptr, nullptr}};
  // Returns only once the service has stopped, or fails at once, for example with 1063 from a
  // console.
  if (StartServiceCtrlDispatcherA(table)) return 0;
  return GetLastError();
}

ServiceStatusHandle RegisterServiceControlHandler(
    const std::string& name, ServiceControlFunction handler) {
  std::wstring wide;
  // A name that cannot be converted returns 0 and leaves the handler unchanged.
  if (!Utf8ToWide(name, &wide)) return 0;
  // Set before registering, so a control arriving right after registration finds it.
  registered_handler = handler;
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(wide.c_str(), RegisteredControl, nullptr);
  return reinterpret_cast<ServiceStatusHandle>(handle);
}

bool ReportServiceStatus(ServiceStatusHandle handle,
                         const ServiceStatus& status) {
  SERVICE_STATUS record = {};
  record.dwServiceType = status.service_type;
  record.dwCurrentState = status.current_state;
  record.dwControlsAccepted = status.controls_accepted;
  record.dwWin32ExitCode = status.win32_exit_code;
  record.dwServiceSpecificExitCode = status.service_specific_exit_code;
  record.dwCheckPoint = status.check_point;
  record.dwWaitHint = status.wait_hint;
  // SetServiceStatus returns a BOOL, and only TRUE counts as success.
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle),
                          &record) == TRUE;
}

StopSignalWatcher::StopSignalWatcher(ServiceControlFunction handler) {}

StopSignalWatcher::~StopSignalWatcher() {}

}  // namespace kalmet::platform
