// Auto-reset events with a mutex and a condition variable.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/event.h"

namespace kalmet::platform {

// The flag is the signal; it is read and written only under `mutex`, and `changed` wakes waiters
// after Set.
struct AutoResetEvent::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
};

AutoResetEvent::~AutoResetEvent() { Close(); }

bool AutoResetEvent::Create() {
  // A second Create on a live event fails instead of replacing the State.
  if (state_ != nullptr) return false;
  state_ = new State;
  return true;
}

bool AutoResetEvent::Set() {
  if (state_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->signalled = true;
  }
  // notify_one wakes at most one waiter, and that waiter clears the flag, so one Set releases one
  // Wait.
  state_->changed.notify_one();
  return true;
}

bool AutoResetEvent::Reset() {
  if (state_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled = false;
  return true;
}

WaitResult AutoResetEvent::Wait(std::uint32_t milliseconds) {
  if (state_ == nullptr) return WaitResult::kFailed;
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate makes a wait return at once when the flag is already set, which keeps a signal
  // given before the wait, and it ignores spurious wakeups.
  auto signalled = [this] { return state_->signalled; };
  if (milliseconds == kWaitForever) {
    state_->changed.wait(lock, signalled);
  } else if (!state_->changed.wait_for(
                 lock, std::chrono::milliseconds(milliseconds), signalled)) {
    return WaitResult::kTimedOut;
  }
  state_->signalled = false;
  return WaitResult::kSignalled;
}

bool AutoResetEvent::Close() {
  if (state_ == nullptr) return false;
  delete state_;
  state_ = nullptr;
  return true;
}

}  // namespace kalmet::platform
