// The client end of a pipe carrying frames (see framing.h).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipe.h"

namespace kalmet {

/// A client connection to a named pipe. Not reopened after a failure: the
/// owner disconnects and gives up.
class PipeConnection {
 public:
  /// Receives the connection's log lines; `error` marks error-level lines.
  using LogSink = std::function<void(bool error, const std::string& line)>;

  /// A connection without log lines (the kalmet tool's).
  PipeConnection() = default;
  /// A connection that reports its waits and failures to `log` (the update
  /// service's IPCClient).
  explicit PipeConnection(LogSink log) : log_(std::move(log)) {}
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  /// Opens the pipe `name`. A busy pipe gets one 100-ms wait and one more
  /// try; with `retry` the attempts go on every 20 ms for 5 seconds.
  bool Connect(const std::string& name, bool retry);
  /// Reads one frame's payload.
  bool ReadMessage(std::vector<std::uint8_t>* payload);
  /// Reads one frame, giving up after `timeout_ms` (sets `*timed_out`).
  bool ReadMessageWithin(std::vector<std::uint8_t>* payload,
                         std::int64_t timeout_ms, bool* timed_out);
  /// Reads one JSON message; any JSON value is accepted at the root.
  bool ReadJsonMessage(Json::Value* value);
  /// As ReadJsonMessage, giving up after `timeout_ms` (sets `*timed_out`).
  bool ReadJsonMessageWithin(Json::Value* value, std::int64_t timeout_ms,
                             bool* timed_out);
  /// Writes one raw frame; `data` must be given and `size` at least 1.
  bool WriteMessage(const void* data, std::size_t size);
  /// Writes one JSON frame.
  bool WriteJsonMessage(const Json::Value& value);
  /// Closes the pipe if open; never fails.
  void Disconnect();
  /// Callable from another thread: releases a read or write blocked on the
  /// pipe, makes every later one fail and keeps Connect from opening again.
  void Cancel();

  /// True while a pipe is open.
  bool connected() const { return handle_ != platform::kInvalidPipe; }
  /// "not connected", the name given to Connect, or "disconnected".
  const std::string& name() const { return name_; }

 private:
  void Log(bool error, const std::string& line) const;

  // Stores an opened handle unless Cancel came first.
  bool Adopt(platform::PipeHandle handle);

  platform::PipeHandle handle_ = platform::kInvalidPipe;
  // Guards handle_ changes against Cancel, which another thread may call.
  std::mutex cancel_mutex_;
  bool cancelled_ = false;
  LogSink log_;
  std::string name_ = "not connected";
};

}  // namespace kalmet
