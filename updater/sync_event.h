// The stop event of the service: auto-reset, created non-signalled.
#pragma once

#include <cstdint>

#include "platform/event.h"

namespace kalmet {

/// An auto-reset event that reports whether it could be created.
class SyncEvent {
 public:
  /// Creates the event; false when the system refused.
  bool Initialize();
  /// Signals the event; false when it was not created.
  bool Set();
  /// Waits for the signal (platform::kWaitForever: without limit, whatever
  /// the wait gives; else false unless signalled in time), then clears it.
  /// False at once when the event was not created.
  bool Wait(std::uint32_t milliseconds);
  /// Destroys the event; false when it was not created.
  bool Close();

 private:
  bool initialised_ = false;
  platform::AutoResetEvent event_;
};

}  // namespace kalmet
