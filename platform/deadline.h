// A point on the monotonic clock (MonotonicNanos) by which a wait must end.
// The arithmetic saturates: a wait too long to represent never wraps around
// into one that is already over.
#pragma once

#include <cstdint>

namespace kalmet::platform {

/// A moment on the monotonic clock; a plain value, free to copy.
class Deadline {
 public:
  /// `ms` milliseconds from now; a negative span counts as 0.
  static Deadline After(std::int64_t ms);

  /// `ms` milliseconds after `now_ns`, for a caller with a clock of its own.
  static Deadline AfterFrom(std::uint64_t now_ns, std::int64_t ms);

  /// `ns` nanoseconds from now.
  static Deadline AfterNanos(std::uint64_t ns);

  /// The deadline as a MonotonicNanos value.
  std::uint64_t Nanos() const { return at_ns_; }

  /// Whether the deadline has passed (or is now).
  bool Expired() const;

  /// Whether the deadline has passed at `now_ns`.
  bool ExpiredAt(std::uint64_t now_ns) const { return now_ns >= at_ns_; }

  /// Whole milliseconds left, rounded up so that a wait of that length does
  /// not end early; 0 once expired.
  std::int64_t RemainingMillis() const;

  /// RemainingMillis as seen at `now_ns`.
  std::int64_t RemainingMillisAt(std::uint64_t now_ns) const;

 private:
  explicit Deadline(std::uint64_t at_ns) : at_ns_(at_ns) {}

  std::uint64_t at_ns_;
};

}  // namespace kalmet::platform
