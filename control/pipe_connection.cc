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
    platform::PipeStatus status = platform::PipeOpen(name, &handle_);
    if (status == platform::PipeStatus::kOk) return true;
    if (status == platform::PipeStatus::kBusy) {
      Log(false, name_ + " IPCClient waiting, pipe is busy");
      if (platform::PipeWaitAvailable(name, kBusyWaitMs)) {
        if (platform::PipeOpen(name, &handle_) == platform::PipeStatus::kOk) {
          return true;
        }
      } else {
        Log(false, name_ + " IPCClient waiting is over, retrying to connect");
      }
    }
    handle_ = platform::kInvalidPipe;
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
  if (!platform::PipeClose(handle_)) {
    name_ = "disconnected";
    Log(true, name_ + " IPCClient send message: failed.");
  }
  handle_ = platform::kInvalidPipe;
}

}  // namespace kalmet
