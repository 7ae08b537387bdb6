// A pipe server: an accept thread, one thread per client, a watchdog, and a
// handler lock that serialises message handling while frames are read and
// written outside it.
//
// Every local user may connect, so what one client costs is bounded: a
// message holds at most kMaxMessageBytes, a message must be whole within
// kFrameTimeoutSeconds of the server starting to wait for it, and at most
// kMaxClients are served at once. When that many are connected, a newcomer
// takes the place of the longest-quiet connection of the account holding the
// most connections, or is itself closed when its own account holds the most;
// so one account's connections never shut another account out.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/pipe.h"

namespace kalmet {

/// The largest message a client may send.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
/// The longest a client may take to deliver one whole message.
inline constexpr int kFrameTimeoutSeconds = 30;
/// The most clients served at once.
inline constexpr std::size_t kMaxClients = 64;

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

  /// Reads one frame of at most kMaxMessageBytes and parses its JSON text
  /// (up to the first NUL). Logs the pipe name + " read json message" at
  /// SENSITIVE after each frame when errors are logged, and one ERROR line
  /// giving the length of a frame over the limit.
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
    std::uint32_t account = 0;
    // When the wait for the next message began (MonotonicNanos), 0 while a
    // message is handled.
    std::atomic<std::uint64_t> waiting_since{0};
    // The last time a whole message arrived, or the connection's start.
    std::atomic<std::uint64_t> last_active{0};
    std::atomic<bool> cut{false};        // closed by the server
    std::atomic<bool> timed_out{false};  // ... for taking too long
  };

  void AcceptLoop(platform::AutoResetEvent* started);
  void ClientLoop(Client* client);
  void WatchLoop();
  void ReapClients();
  // Makes room for a client of `account`; false when the newcomer is the
  // one to go.
  bool MakeRoomFor(std::uint32_t account);
  void Cut(Client* client);

  bool concurrent_handlers_ = false;
  std::string pipe_name_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{true};
  std::mutex clients_lock_;  // guards clients_ (accept and watch threads)
  std::list<std::unique_ptr<Client>> clients_;
  std::thread watch_thread_;
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  std::mutex handler_lock_;
  bool log_errors_ = false;
  bool system_only_ = false;
  std::unique_ptr<platform::PipeListener> listener_;
};

}  // namespace kalmet
