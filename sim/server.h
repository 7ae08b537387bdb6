// Serves the control pipe for a Simulator: one thread per client, the hello
// exchange, the access dialog, replies, heartbeats while a reply is due, event
// streams and screen frames. A client that sends a bad frame loses its own
// connection; the others go on.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "sim/simulator.h"

namespace kalmet::sim {

/// The largest request frame a client may send; more ends its connection.
inline constexpr std::uint32_t kMaxRequestBytes = 1 << 20;

/// How the simulator treats a tool that asks to drive it.
enum class Access { kAllowed, kDenied, kAsk };

/// Settings of the pipe server.
struct ServerSettings {
  int heartbeat_ms = 1000;
  Access access = Access::kAllowed;
  int access_wait_ms = 60000;  ///< how long the access dialog waits
  int max_clients = 64;
};

/// The control pipe server of the simulator.
class Server {
 public:
  /// `log` gets the protocol log; `prompt` the access dialog's questions.
  Server(Simulator* simulator, const ServerSettings& settings, LogSink log,
         LogSink prompt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Serves the pipe `name` from a background thread. False with `err` set
  /// when the pipe cannot be served.
  bool Start(const std::string& name, std::string* err);
  /// Stops accepting, ends every connection and joins every thread.
  void Stop();
  /// A line typed on the simulator's terminal: the answer to the access
  /// dialog when one is open ("y" or "yes" allow, anything else refuses).
  void TerminalLine(const std::string& line);

 private:
  struct Client {
    int number = 0;
    platform::PipeHandle pipe = platform::kInvalidPipe;
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop();
  void Serve(Client* client);
  /// The reply to one request and the outcome behind it; false with `why`
  /// set when the client went away or the server stops first.
  bool Answer(Client* client, const Json::Value& id, const std::string& command,
              const Json::Value& args, bool* greeted, Json::Value* reply,
              Outcome* outcome, std::string* why);
  bool ReadRequest(platform::PipeHandle pipe, Json::Value* request,
                   std::string* why);
  bool Send(Client* client, const Json::Value& message);
  bool Heartbeat(Client* client);
  bool WaitWithHeartbeats(Client* client, int ms);
  bool AwaitAccess(Client* client, bool* allowed);
  bool Stream(Client* client, Follow follow, std::uint64_t cursor);
  std::string AccessWord();
  void Log(const Client& client, const std::string& line);
  void ReapFinished();

  Simulator* simulator_;
  const ServerSettings settings_;
  LogSink log_, prompt_;
  platform::PipeListener listener_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards clients_, access state
  std::condition_variable access_changed_;
  std::vector<std::unique_ptr<Client>> clients_;
  int next_client_ = 0;
  enum class Decision { kUnset, kAllowed, kDenied } decision_;
  bool dialog_open_ = false;
};

}  // namespace kalmet::sim
