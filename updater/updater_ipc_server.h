// The update service's message handler on the updater pipe.
#pragma once

#include "updater/ipc_server.h"
#include "updater/updater_manager.h"

namespace kalmet {

/// Handles "stop_service", "new_install_package", "is_update_needed" and
/// "start_update_install" on behalf of a manager it does not own.
class UpdaterIPCServer : public IPCServer {
 public:
  explicit UpdaterIPCServer(UpdaterManager* manager);
  ~UpdaterIPCServer() override;

  bool HandleMessage(platform::PipeHandle pipe,
                     const Json::Value& message) override;

 private:
  UpdaterManager* manager_;
};

}  // namespace kalmet
