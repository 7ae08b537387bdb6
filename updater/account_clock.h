// When each of a few accounts last did something, so that what one account
// may make the service do can be spaced out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kalmet {

/// A small fixed table of accounts and times. Not thread-safe: its owner
/// locks around it.
class AccountClock {
 public:
  /// How many accounts it remembers; a new one takes the place of the one
  /// noted longest ago.
  static constexpr std::size_t kSlots = 16;

  /// Whether `account` was noted less than `interval_ns` before `now`; when
  /// not, notes `now` for it.
  bool TooSoon(std::uint32_t account, std::uint64_t now,
               std::uint64_t interval_ns);

 private:
  struct Entry {
    bool used = false;
    std::uint32_t account = 0;
    std::uint64_t at = 0;
  };
  std::array<Entry, kSlots> entries_;
};

}  // namespace kalmet
