// The tool's side of the control protocol with the meeting application.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/pipe_connection.h"
#include "control/tool_version.h"

namespace kalmet {

/// The control protocol version both sides must speak.
inline constexpr int kProtocolVersion = 1;

/// Failure codes and messages of the tool's own.
inline constexpr const char kAppNotRunningCode[] = "app_not_running";
inline constexpr const char kAppNotRunningMessage[] = "Kalmet is not running";
inline constexpr const char kUnsupportedAppCode[] = "unsupported_app";
inline constexpr const char kNoAnswerMessage[] =
    "This version of the Kalmet app does not answer this tool, update both";
inline constexpr const char kProtocolMessage[] =
    "The Kalmet app and this tool do not speak the same protocol, update both";
inline constexpr const char kConnectionLostCode[] = "connection_lost";
inline constexpr const char kConnectionLostMessage[] =
    "The connection to Kalmet was lost";

/// "Kalmet_Control_CP_" + the caller's session id.
std::string ControlPipeName();

/// One conversation with the meeting application: hello, then requests, then
/// events or one binary frame. Closed on destruction.
class ControlClient {
 public:
  /// Opens the control pipe of the caller's session, without retry.
  bool Connect();
  /// Connects and exchanges hello. On failure `code` and `message` tell why
  /// ("app_not_running" or "unsupported_app"). `reply` may be null.
  bool Hello(Json::Value* reply, std::string* code, std::string* message);
  /// Sends one request ({} for null `args`) and reads its reply, skipping
  /// heartbeats. False when writing or reading fails or another message
  /// arrives first.
  bool Request(const std::string& command, const Json::Value& args,
               Json::Value* reply);
  /// Reads up to the next event frame and hands back its "event" value.
  bool NextEvent(Json::Value* event);
  /// Reads the next message; true when it is a JSON object.
  bool ReadObject(Json::Value* value);
  /// As ReadObject, giving up after `timeout_ms` (sets `*timed_out`).
  bool ReadObjectWithin(Json::Value* value, std::int64_t timeout_ms,
                        bool* timed_out);
  /// Reads the next frame's payload as it is.
  bool ReadBinary(std::vector<std::uint8_t>* bytes);
  /// Closes the pipe.
  void Close() { connection_.Disconnect(); }
  /// From another thread: ends the conversation, releasing a blocked read.
  void Cancel() { connection_.Cancel(); }

 private:
  PipeConnection connection_;
  std::int32_t request_counter_ = 0;
};

}  // namespace kalmet
