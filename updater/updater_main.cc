// kalmet-updater: the update service's process entry.

#include "logging/logging_utils.h"
#include "platform/service.h"
#include "updater/service_host.h"
#include "updater/updater_manager.h"
#include "updater/updater_system.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that the stop signals reach only the host.
  kalmet::platform::PrepareServiceProcess();
  kalmet::LoggingUtils::CreateInstance();
  int result = 0;
  {
    kalmet::UpdaterManager manager(kalmet::MachineUpdaterSystem());
    result = kalmet::RunUpdaterService(&manager, argc, argv);
  }
  kalmet::LoggingUtils::DestroyInstance();
  return result;
}
