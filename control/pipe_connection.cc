#include "control/pipe_connection.h"

#include "control/framing.h"

namespace kalmet {

namespace {
constexpr std::uint64_t kRetryWindowNs = 5000000000ull;
constexpr int kBusyWaitMs = 100;
constexpr int kRetrySleepMs = 20;
}  // namespace

PipeConnection::~PipeConnection() { Disconnect(); }

void PipeConnection::Log(bool error, const std::string& line) const {
  if (log_) log_(error, line);
}

bool PipeConnection::Connect(const std::string& name, bool retry) {
  name_ = name;
  if (connected()) Disconnect();
  const std::uint64_t start = platform::MonotonicNanos();
  for (;;) {
    platform::PipeHandle opened = platform::kInvalidPipe;
    platform::PipeStatus status = platform::PipeOpen(name, &opened);
    if (status == platform::PipeStatus::kOk) return Adopt(opened);
    if (status == platform::PipeStatus::kBusy) {
      Log(false, name_ + " IPCClient waiting, pipe is busy");
      if (platform::PipeWaitAvailable(name, kBusyWaitMs)) {
        if (platform::PipeOpen(name, &opened) == platform::PipeStatus::kOk) {
          return Adopt(opened);
        }
      } else {
        Log(false, name_ + " IPCClient waiting is over, retrying to connect");
      }
    }
    if (!retry) return false;
    if (platform::MonotonicNanos() - start >= kRetryWindowNs) return false;
    platform::SleepMillis(kRetrySleepMs);
  }
}

bool PipeConnection::ReadMessage(std::vector<std::uint8_t>* payload) {
  return ReadFrame(handle_, payload);
}

bool PipeConnection::ReadMessageWithin(std::vector<std::uint8_t>* payload,
                                       std::int64_t timeout_ms,
                                       bool* timed_out) {
  if (timeout_ms < 0) timeout_ms = 0;
  return ReadFrame(handle_, payload,
                   platform::MonotonicNanos() +
                       static_cast<std::uint64_t>(timeout_ms) * 1000000u + 1,
                   timed_out);
}

bool PipeConnection::ReadJsonMessage(Json::Value* value) {
  return ReadJsonFrame(handle_, value);
}

bool PipeConnection::ReadJsonMessageWithin(Json::Value* value,
                                           std::int64_t timeout_ms,
                                           bool* timed_out) {
  if (timeout_ms < 0) timeout_ms = 0;
  return ReadJsonFrame(handle_, value,
                       platform::MonotonicNanos() +
                           static_cast<std::uint64_t>(timeout_ms) * 1000000u +
                           1,
                       timed_out);
}

bool PipeConnection::WriteMessage(const void* data, std::size_t size) {
  return WriteFrame(handle_, data, size);
}

bool PipeConnection::WriteJsonMessage(const Json::Value& value) {
  return WriteJsonFrame(handle_, value);
}

void PipeConnection::Disconnect() {
  if (handle_ == platform::kInvalidPipe) return;
  bool closed;
  {
    // Cancel must never reach a closed handle, whose value may be reused.
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    closed = platform::PipeClose(handle_);
    handle_ = platform::kInvalidPipe;
  }
  if (!closed) {
    name_ = "disconnected";
    Log(true, name_ + " IPCClient send message: failed.");
  }
}

void PipeConnection::Cancel() {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  cancelled_ = true;
  platform::PipeCancelIo(handle_);
}

bool PipeConnection::Adopt(platform::PipeHandle handle) {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  if (cancelled_) {
    platform::PipeClose(handle);
    return false;
  }
  handle_ = handle;
  return true;
}

}  // namespace kalmet
