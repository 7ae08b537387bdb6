// Auto-reset events with Win32 event objects.

#include <windows.h>

#include "platform/event.h"

namespace kalmet::platform {

struct AutoResetEvent::State {
  HANDLE event;
};

AutoResetEvent::~AutoResetEvent() { Close(); }

bool AutoResetEvent::Create() {
  if (state_ != nullptr) return false;
  // Auto-reset and non-signalled: the system clears the signal when a wait succeeds, so Wait needs
  // no step of its own for that.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return false;
  state_ = new State{event};
  return true;
}

bool AutoResetEvent::Set() {
  return state_ != nullptr && SetEvent(state_->event);
}

bool AutoResetEvent::Reset() {
  return state_ != nullptr && ResetEvent(state_->event);
}

WaitResult AutoResetEvent::Wait(std::uint32_t milliseconds) {
  if (state_ == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(state_->event, milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    // Any other result, such as WAIT_FAILED, is kFailed.
    default:
      return WaitResult::kFailed;
  }
}

bool AutoResetEvent::Close() {
  if (state_ == nullptr) return false;
  // The State is freed and state_ cleared even when CloseHandle fails, so Create works again
  // afterwards.
  BOOL closed = CloseHandle(state_->event);
  delete state_;
  state_ = nullptr;
  return closed;
}

}  // namespace kalmet::platform
