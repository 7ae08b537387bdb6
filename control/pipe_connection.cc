/*
 * Wraps a platform pipe handle as a client connection that moves framed messages through the
 * framing functions. Connect opens the named pipe, waiting once if it is busy and, with retry,
 * trying again within a 5-second window. Every read and write passes handle_ to the framing layer.
 * cancel_mutex_ orders Disconnect, Cancel and Adopt against each other, so a handle opened after
 * Cancel is closed at once and Cancel never reaches a closed one.
 */
#include "control/pipe_connection.h"

#include "control/framing.h"
#include "platform/deadline.h"

namespace kalmet {

namespace {
constexpr std::uint64_t kRetryWindowNs = 5000000000ull;
constexpr int kBusyWaitMs = 100;
constexpr int kRetrySleepMs = 20;

// One past the deadline: a deadline of 0 means none to the frame reader, and
// a zero wait must still be a wait that ends.
std::uint64_t FrameDeadline(std::int64_t timeout_ms) {
  return platform::Deadline::After(timeout_ms).Nanos() + 1;
}
}  // namespace

PipeConnection::~PipeConnection() { Disconnect(); }

void PipeConnection::Log(bool error, const std::string& line) const {
  if (log_) log_(error, line);
}

bool PipeConnection::Connect(const std::string& name, bool retry) {
  name_ = name;
  if (connected()) Disconnect();
  const platform::Deadline window =
      platform::Deadline::AfterNanos(kRetryWindowNs);
  for (;;) {
    platform::PipeHandle opened = platform::kInvalidPipe;
    platform::PipeStatus status = platform::PipeOpen(name, &opened);
    // Adopt returns false if Cancel has run, even though the open itself succeeded.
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
    // Without retry there is a single pass: a busy pipe still gets its one wait and reopen, and
    // any other failure returns false at once.
    if (!retry) return false;
    if (window.Expired()) return false;
    platform::SleepMillis(kRetrySleepMs);
  }
}

bool PipeConnection::ReadMessage(std::vector<std::uint8_t>* payload) {
  return ReadFrame(handle_, payload);
}

bool PipeConnection::ReadMessageWithin(std::vector<std::uint8_t>* payload,
                                       std::int64_t timeout_ms,
                                       bool* timed_out) {
  return ReadFrame(handle_, payload, FrameDeadline(timeout_ms), timed_out);
}

bool PipeConnection::ReadJsonMessage(Json::Value* value) {
  return ReadJsonFrame(handle_, value);
}

bool PipeConnection::ReadJsonMessageWithin(Json::Value* value,
                                           std::int64_t timeout_ms,
                                           bool* timed_out) {
  return ReadJsonFrame(handle_, value, FrameDeadline(timeout_ms), timed_out);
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
  // A failed close renames the connection so that name() shows it, then logs at error level.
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
  // cancelled_ is never cleared in this class, so after one Cancel every later Connect ends here.
  if (cancelled_) {
    platform::PipeClose(handle);
    return false;
  }
  handle_ = handle;
  return true;
}

}  // namespace kalmet
