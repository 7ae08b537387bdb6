// The update service's messages on the updater pipe.
#pragma once

#include <json/json.h>

#include "updater/ipc_server.h"
#include "updater/updater_manager.h"

namespace kalmet {

/// Handles "stop_service", "new_install_package", "is_update_needed" and
/// "start_update_install" on behalf of a manager it does not own. The
/// "user" and "display" members of "start_update_install" are read as text
/// (another type closes the connection) and otherwise unused: the installer
/// runs silently in the service's own session.
class UpdaterMessageHandler {
 public:
  explicit UpdaterMessageHandler(UpdaterManager* manager);
  ~UpdaterMessageHandler();
  UpdaterMessageHandler(const UpdaterMessageHandler&) = delete;
  UpdaterMessageHandler& operator=(const UpdaterMessageHandler&) = delete;

  /// Handles one message of `client`.
  IPCResponse Handle(const IPCClient& client, const Json::Value& message);
  /// Handle, as a pipe server's handler; valid while this object lives.
  IPCHandler Delegate();

 private:
  UpdaterManager* manager_;
};

}  // namespace kalmet
