// A pipe server: an accept thread, one thread per client, and a handler lock
// that serialises message handling while frames are read and written outside
// it.
#pragma once

#include <json/json.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/pipe.h"

namespace kalmet {

/// Serves one pipe name and hands every JSON message to HandleMessage.
class IPCServer {
 public:
  IPCServer();
  /// Stops the server if it runs.
  virtual ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  /// Handles one message of a connected client; true keeps the connection.
  virtual bool HandleMessage(platform::PipeHandle pipe,
                             const Json::Value& message) = 0;
  /// Called after a client's pipe has been closed.
  virtual void OnClientClosed() {}

  /// Starts serving `pipe_name`; returns once clients can connect (or the
  /// pipe could not be created: then the server has stopped). Does nothing
  /// when already running.
  void Start(const std::string& pipe_name, bool system_only,
             bool concurrent_handlers, bool log_errors);
  /// Stops accepting, releases clients blocked in a read, and returns once
  /// the accept thread and every client thread have ended. Never call it
  /// from a client thread.
  void Stop();

  /// Reads one frame and parses its JSON text (up to the first NUL). Logs
  /// the pipe name + " read json message" at SENSITIVE after each frame when
  /// errors are logged.
  bool ReadJsonMessage(platform::PipeHandle pipe, Json::Value* value);
  /// Writes one JSON frame. Called from HandleMessage, it lets go of the
  /// handler lock while it writes, so that a client that does not read holds
  /// up no other.
  bool WriteJsonMessage(platform::PipeHandle pipe, const Json::Value& value);

  /// The name served, empty before Start.
  const std::string& pipe_name() const { return pipe_name_; }
  bool stopped() const { return stopped_; }

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex lock;  // guards pipe against a cancel after its close
    platform::PipeHandle pipe = platform::kInvalidPipe;
  };

  void AcceptLoop(platform::AutoResetEvent* started);
  void ClientLoop(Client* client);
  void ReapClients();

  bool concurrent_handlers_ = false;
  std::string pipe_name_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{true};
  std::list<std::unique_ptr<Client>> clients_;  // accept thread only
  std::mutex handler_lock_;
  bool log_errors_ = false;
  bool system_only_ = false;
  std::unique_ptr<platform::PipeListener> listener_;
};

}  // namespace kalmet
