// Auto-reset events: one waiter released per signal, the signal kept until a
// wait consumes it.
//
// On Windows an unnamed event object (CreateEventW with default security,
// auto-reset, non-signalled; SetEvent, ResetEvent, WaitForSingleObject,
// CloseHandle). On POSIX a flag under a mutex with a condition variable.
#pragma once

#include <cstdint>

namespace kalmet::platform {

/// The wait time that never ends (INFINITE).
inline constexpr std::uint32_t kWaitForever = 0xffffffffu;

/// What a wait came to.
enum class WaitResult { kSignalled, kTimedOut, kFailed };

/// An auto-reset event. Calls on an event that was not created fail.
class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  /// Creates the event, non-signalled. False when the system refused.
  bool Create();
  /// Signals the event.
  bool Set();
  /// Clears the signal.
  bool Reset();
  /// Waits up to `milliseconds` (kWaitForever: no limit) for the signal and
  /// consumes it.
  WaitResult Wait(std::uint32_t milliseconds);
  /// Destroys the event; false when it was not created.
  bool Close();

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace kalmet::platform
