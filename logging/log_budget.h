// How many bytes the update service's log may still take today, and whose
// lines may take them.
//
// Every local user may talk to the service and make it log, so client lines
// cannot be allowed to use up the day: the day's cap C (maximum_file_bytes)
// holds every line of the day, in every file of that day. Lines a client
// causes stop once the day holds C - C/4, so the service's own lines keep a
// quarter of the day whatever clients do; and each account takes at most
// C/16, so one account cannot spend the others' share. The first line of an
// account refused on a day is replaced by one notice, which comes out of the
// reserve but stops at C - C/8, so notices leave the service at least an
// eighth of the day.
//
// Accounts sit in a table of kAccountSlots, emptied each day; accounts beyond
// it share one more slot, so no client can make the table grow.
//
// Not thread-safe: the logger's writer thread owns it.
#pragma once

#include <array>
#include <cstdint>

namespace kalmet {

/// The day's byte budget of the log, by whose lines take it.
class LogBudget {
 public:
  /// The accounts a day tracks on their own.
  static constexpr int kAccountSlots = 64;

  /// What happens to a line a client causes.
  enum class Verdict {
    kWrite,         ///< written; charged to the day and to its account
    kDrop,          ///< dropped; its account was told so earlier today
    kAccountSpent,  ///< dropped, the first time: its account's share is spent
    kClientsSpent,  ///< dropped, the first time: all clients' part is spent
  };

  /// A budget for days of at most `day_cap` bytes (at least 1).
  explicit LogBudget(std::int64_t day_cap);

  /// Forgets every account and starts a day whose files already hold `bytes`.
  void StartDay(std::int64_t bytes);

  /// The bytes the day's files hold.
  std::int64_t used() const { return used_; }

  /// Whether a service line of `bytes` fits under the cap; charged if so.
  bool TakeService(std::int64_t bytes);

  /// Whether a notice of `bytes` (a client's lines are dropped) fits in what
  /// notices may take; charged if so.
  bool TakeNotice(std::int64_t bytes);

  /// Charges `bytes` written whatever the budget (the line that says the log
  /// is full).
  void Charge(std::int64_t bytes);

  /// What becomes of a line of `bytes` that `account` causes.
  Verdict TakeClient(std::uint32_t account, std::int64_t bytes);

  /// Whether `account` is one of those sharing the last slot today.
  bool Shared(std::uint32_t account) const;

 private:
  struct Slot {
    std::uint32_t account = 0;
    std::int64_t bytes = 0;
    bool told = false;
  };

  Slot* Find(std::uint32_t account);

  std::int64_t cap_;
  std::int64_t client_ceiling_;
  std::int64_t notice_ceiling_;
  std::int64_t account_share_;
  std::int64_t used_ = 0;
  int slots_used_ = 0;
  std::array<Slot, kAccountSlots> slots_{};
  Slot shared_;
};

}  // namespace kalmet
