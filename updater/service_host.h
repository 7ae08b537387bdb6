// The update service's process under the service manager: the dispatcher,
// the service routine (the pipe server around the manager), the control
// handler and the status reports.
#pragma once

#include <string>

#include "updater/updater_manager.h"

namespace kalmet {

/// The service's name with the service manager.
inline constexpr char kServiceName[] = "KalmetUpdaterService";
/// The updater pipe.
inline constexpr char kUpdaterPipeName[] = "Kalmet_Updater_Service_CP";

/// Runs `manager` as this process's service until it is stopped and gives
/// the exit code. With "--no-service" among the arguments it runs in the
/// foreground (POSIX: SIGTERM and SIGINT stop it in order); otherwise under
/// the service manager, whose refusal (1063: not started by it) is
/// explained on standard error. One call per process at a time.
int RunUpdaterService(UpdaterManager* manager, int argc, char** argv);

}  // namespace kalmet
