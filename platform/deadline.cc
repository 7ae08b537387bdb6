/*
 * Builds deadlines by adding a span to a monotonic clock reading, and reports how much of the wait
 * is left. Every sum and product saturates at the top uint64 value instead of wrapping. The
 * clock-reading entry points only call MonotonicNanos and pass its value to the arithmetic in
 * AfterFrom and RemainingMillisAt.
 */
#include "platform/deadline.h"

#include <limits>

#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNanosPerMilli = 1000000;

// Gives kTop when b exceeds the room above a; e.g. a = kTop - 10 and b = 20 gives kTop.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > kTop - a ? kTop : a + b;
}

}  // namespace

Deadline Deadline::After(std::int64_t ms) {
  return AfterFrom(MonotonicNanos(), ms);
}

Deadline Deadline::AfterFrom(std::uint64_t now_ns, std::int64_t ms) {
  const std::uint64_t span = ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
  // Checking span against kTop / 1000000 before multiplying keeps the product from wrapping; a
  // larger span becomes kTop, which SaturatingAdd keeps at kTop.
  const std::uint64_t span_ns =
      span > kTop / kNanosPerMilli ? kTop : span * kNanosPerMilli;
  return Deadline(SaturatingAdd(now_ns, span_ns));
}

Deadline Deadline::AfterNanos(std::uint64_t ns) {
  return Deadline(SaturatingAdd(MonotonicNanos(), ns));
}

bool Deadline::Expired() const { return ExpiredAt(MonotonicNanos()); }

std::int64_t Deadline::RemainingMillis() const {
  return RemainingMillisAt(MonotonicNanos());
}

std::int64_t Deadline::RemainingMillisAt(std::uint64_t now_ns) const {
  // Also keeps the subtraction below from wrapping.
  if (now_ns >= at_ns_) return 0;
  const std::uint64_t left = at_ns_ - now_ns;
  // Rounded up without adding first, which could wrap near the top.
  return static_cast<std::int64_t>(left / kNanosPerMilli +
                                   (left % kNanosPerMilli != 0 ? 1 : 0));
}

}  // namespace kalmet::platform
