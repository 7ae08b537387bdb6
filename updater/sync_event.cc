/*
 * Guards a platform auto-reset event with an initialised flag, so that before a successful
 * Initialize, or after Close, each call returns false without touching the event.
 */
#include "updater/sync_event.h"

#include "logging/logging_utils.h"

namespace kalmet {

bool SyncEvent::Initialize() {
  KALMET_LOG(kVerbose, "SyncEvent: initialization of sync event");
  initialised_ = event_.Create();
  return initialised_;
}

bool SyncEvent::Set() { return initialised_ && event_.Set(); }

bool SyncEvent::Wait(std::uint32_t milliseconds) {
  if (!initialised_) return false;
  platform::WaitResult result = event_.Wait(milliseconds);
  // An unlimited wait goes on to the reset whatever the wait gave; a timed wait must have been
  // signalled.
  if (milliseconds != platform::kWaitForever &&
      result != platform::WaitResult::kSignalled) {
    return false;
  }
  return event_.Reset();
}

bool SyncEvent::Close() {
  if (!initialised_) return false;
  initialised_ = false;
  return event_.Close();
}

}  // namespace kalmet
