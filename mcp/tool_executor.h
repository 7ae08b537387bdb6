// Runs one MCP "tools/call": checks the arguments the tool reads, sends its
// control command on a connection of its own and shapes the answer into an
// MCP tool result.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/tool_table.h"

namespace kalmet {

/// The control-channel operations a tool call uses. One per call; destroying
/// it closes the connection.
class ToolConnection {
 public:
  virtual ~ToolConnection() = default;
  /// Connects and exchanges hello; on failure `message` tells why.
  virtual bool Hello(std::string* message) = 0;
  /// Sends one request and reads its reply, heartbeats skipped.
  virtual bool Request(const std::string& command, const Json::Value& args,
                       Json::Value* reply) = 0;
  /// Reads the binary frame that follows a "screen" reply.
  virtual bool ReadBinary(std::vector<std::uint8_t>* bytes) = 0;
  /// Reads the next message within `timeout_ms`; true for a JSON object.
  virtual bool ReadObjectWithin(Json::Value* value, std::int64_t timeout_ms,
                                bool* timed_out) = 0;
  /// After Hello: true when the app asks the user to allow the tool first.
  virtual bool AsksUser() const { return false; }
  /// Called from another thread: releases a blocked read and closes the
  /// conversation, so that every later call fails.
  virtual void Cancel() {}
};

/// What a running call shares with the threads that may cancel it or report
/// its progress. Thread-safe.
class CallControl {
 public:
  /// Ends the call: its connection, open or still to come, is cancelled.
  void Cancel();
  bool cancelled() const;
  /// What the call waits for: its limit in seconds (0 when it has none) and
  /// a short text for the host.
  void Describe(int limit_seconds, const std::string& waiting_for);
  void Status(int* limit_seconds, std::string* waiting_for) const;

  /// Makes `connection` the call's; false when the call is cancelled.
  bool Attach(ToolConnection* connection);
  /// Forgets the connection before it goes.
  void Detach();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  ToolConnection* connection_ = nullptr;
  int limit_seconds_ = 0;
  std::string waiting_for_;
};

/// Makes the connection of one call.
using ToolConnectionFactory = std::function<std::unique_ptr<ToolConnection>()>;
/// A monotonic clock in nanoseconds.
using MonotonicClock = std::function<std::uint64_t()>;

/// A connection to the meeting application's control pipe (ControlClient).
std::unique_ptr<ToolConnection> OpenControlConnection();

/// A success tool result: the value as compact JSON text, and as
/// "structuredContent" when it is an object.
Json::Value ToolResult(const Json::Value& value);
/// A failure tool result carrying `message`.
Json::Value ToolError(const std::string& message);

/// Runs tool calls; keeps nothing between calls.
class ToolExecutor {
 public:
  /// An executor on the real control pipe and the monotonic clock.
  ToolExecutor();
  /// An executor on the given connections and clock (tests, benchmarks).
  ToolExecutor(ToolConnectionFactory connect, MonotonicClock clock);

  /// Runs the tool `name` with `arguments` (an object; anything else counts
  /// as no arguments) and returns the tool result. `control`, when given,
  /// may cancel the call from another thread and hears what it waits for.
  /// Safe to call from several threads at once.
  Json::Value Call(const std::string& name, const Json::Value& arguments,
                   CallControl* control = nullptr);

 private:
  Json::Value GetScreen(const char* command, const Json::Value& args,
                        CallControl* control);
  Json::Value WaitForEvents(const char* command, const Json::Value& args,
                            int limit, const std::string& waiting_for,
                            CallControl* control);
  bool RunRequest(const std::string& command, const Json::Value& args,
                  CallControl* control, std::vector<std::uint8_t>* frame,
                  Json::Value* result, std::string* message);

  ToolConnectionFactory connect_;
  MonotonicClock clock_;
};

}  // namespace kalmet
