// What both systems' pipe implementations share.

#include "platform/pipe.h"

namespace kalmet::platform {

// Maps each status to a short English name for logs; kFailed and any value outside the enum fall
// through to the same failed text.
const char* PipeStatusName(PipeStatus status) {
  switch (status) {
    case PipeStatus::kOk:
      return "ok";
    case PipeStatus::kNotFound:
      return "not found";
    case PipeStatus::kBusy:
      return "busy";
    case PipeStatus::kBroken:
      return "broken";
    case PipeStatus::kDenied:
      return "denied";
    case PipeStatus::kTimedOut:
      return "timed out";
    case PipeStatus::kFailed:
      break;
  }
  return "failed";
}

}  // namespace kalmet::platform
