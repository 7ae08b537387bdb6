// A pipe server: an accept thread, one thread per client, a watchdog, and a
// handler lock that serialises message handling while frames are read and
// replies written outside it.
//
// Every local user may connect, so what one client costs is bounded: a
// message holds at most kMaxMessageBytes, a message must be whole within
// kFrameTimeoutSeconds of the server starting to wait for it, and at most
// kMaxClients are served at once, and a reply must be taken within
// kReplyTimeoutSeconds of the server starting to write it. When that many are
// connected, a newcomer takes the place of the longest-quiet connection of the
// account holding the most connections, or is itself closed when its own
// account holds the most; so one account's connections never shut another
// account out.
//
// Threads: the accept thread owns the listener and creates client threads;
// each client thread owns its pipe (reads, handler call, reply write) and
// logs on its client's account (ScopedLogAccount); the watchdog cuts
// connections that take too long to send a message or to take a reply. Locks,
// in order: clients_lock_ (the client list), then a client's own lock (its pipe
// against a cancel after its close); the handler lock is taken alone, by a
// client thread, around the handler call only.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/pipe.h"

namespace kalmet {

/// The largest message a client may send.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
/// The longest a client may take to deliver one whole message.
inline constexpr int kFrameTimeoutSeconds = 30;
/// The longest a client may leave a reply untaken (a write that blocks
/// because the client does not read).
inline constexpr int kReplyTimeoutSeconds = 30;
/// The most clients served at once.
inline constexpr std::size_t kMaxClients = 64;

/// Who sent a message.
struct IPCClient {
  /// The peer's account (see platform::PipePeer); UINT32_MAX when unknown.
  std::uint32_t account = 0;
  /// The client's end of the pipe, for platform::TakePipePeerIdentity; used
  /// only on the client's thread (a `then` of IPCResponse runs there).
  platform::PipeHandle pipe = platform::kInvalidPipe;
};

/// What a handler makes of one message.
struct IPCResponse {
  /// Written to the client once the handler lock is released.
  std::optional<Json::Value> reply;
  /// Whether the connection stays open (when no `then` is set).
  bool keep = true;
  /// Run by the client's thread after the reply, outside the handler lock;
  /// its result decides whether the connection stays open.
  std::function<bool()> then;
};

/// Handles one message of a client, under the server's handler lock.
using IPCHandler =
    std::function<IPCResponse(const IPCClient&, const Json::Value&)>;

/// How a server serves.
struct IPCServerOptions {
  /// The pipe served.
  std::string pipe_name;
  /// Only the system and administrators may connect.
  bool system_only = false;
  /// Handlers run side by side instead of under the handler lock.
  bool concurrent_handlers = false;
  /// Each frame read is logged at SENSITIVE.
  bool log_errors = false;
};

/// Writes `response`'s reply to `pipe` (as one JSON frame), then runs its
/// `then`; true when the connection stays open. `writing_since`, when not
/// null, holds the write's start (MonotonicNanos) while it lasts.
bool FinishResponse(platform::PipeHandle pipe, IPCResponse response,
                    std::atomic<std::uint64_t>* writing_since = nullptr);

/// Serves one pipe name and hands every JSON message to a handler.
class IPCServer {
 public:
  /// A server that calls `handler`, which must outlive it.
  explicit IPCServer(IPCHandler handler);
  /// Stops the server if it runs.
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  /// Starts serving; returns once clients can connect (or the pipe could not
  /// be created: then the server has stopped). Does nothing when already
  /// running.
  void Start(const IPCServerOptions& options);
  /// Stops accepting, releases clients blocked in a read or write, and
  /// returns once the accept thread and every client thread have ended.
  /// Never call it from a client thread or the handler.
  void Stop();

  /// Reads one frame of at most kMaxMessageBytes and parses its JSON text
  /// (up to the first NUL). Logs the pipe name + " read json message" at
  /// SENSITIVE after each frame when errors are logged, and one ERROR line
  /// giving the length of a frame over the limit.
  bool ReadJsonMessage(platform::PipeHandle pipe, Json::Value* value);

  /// The name served, empty before Start.
  const std::string& pipe_name() const { return options_.pipe_name; }
  /// Whether the server is stopped (or never started).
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
    // When the write of a reply began, 0 when none is being written.
    std::atomic<std::uint64_t> writing_since{0};
    // The last time a whole message arrived, or the connection's start.
    std::atomic<std::uint64_t> last_active{0};
    std::atomic<bool> cut{false};        // closed by the server
    std::atomic<bool> timed_out{false};  // ... for taking too long to send
    std::atomic<bool> reply_timed_out{false};  // ... or to read its reply
  };

  void AcceptLoop(platform::AutoResetEvent* started);
  void ClientLoop(Client* client);
  void WatchLoop();
  void ReapClients();
  // Makes room for a client of `account`; false when the newcomer is the
  // one to go.
  bool MakeRoomFor(std::uint32_t account);
  void Cut(Client* client);

  IPCHandler handler_;
  IPCServerOptions options_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{true};
  std::mutex clients_lock_;  // guards clients_ (accept and watch threads)
  std::list<std::unique_ptr<Client>> clients_;
  std::thread watch_thread_;
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  std::mutex handler_lock_;
  std::unique_ptr<platform::PipeListener> listener_;
};

}  // namespace kalmet
