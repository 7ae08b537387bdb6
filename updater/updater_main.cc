// kalmet-updater: the update service's process entry.

#include "logging/logging_utils.h"
#include "platform/service.h"
#include "updater/updater_manager.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that the stop signals reach only the host.
  kalmet::platform::PrepareServiceProcess();
  kalmet::LoggingUtils::CreateInstance();
  kalmet::UpdaterManager* manager = kalmet::UpdaterManager::Instance();
  const int result = manager->Run(argc, argv);
  kalmet::UpdaterManager::DestroyInstance();
  kalmet::LoggingUtils::DestroyInstance();
  return result;
}
