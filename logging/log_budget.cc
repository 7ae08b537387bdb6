/*
 * Implements LogBudget's checks: each Take compares a line's size with the room left below one
 * ceiling (the cap, the notice ceiling or the clients' ceiling) before adding it to used_.
 * TakeClient also charges the account's slot, which Find looks up or claims, and once a slot is
 * told every later line for it is dropped. StartDay clears the slots and the shared slot but keeps
 * the ceilings fixed at construction.
 */
#include "logging/log_budget.h"

#include <algorithm>
#include <limits>

namespace kalmet {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Assumes `a` is not negative; a sum past the int64 maximum stays at the maximum.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

// Example: a cap of 1600 gives a clients' ceiling of 1200, a notice ceiling of 1400 and a share of
// 100; a cap of 1 gives 1, 1 and 0.
LogBudget::LogBudget(std::int64_t day_cap)
    : cap_(std::max<std::int64_t>(day_cap, 1)),
      client_ceiling_(cap_ - cap_ / 4),
      notice_ceiling_(cap_ - cap_ / 8),
      account_share_(cap_ / 16) {}

void LogBudget::StartDay(std::int64_t bytes) {
  used_ = std::max<std::int64_t>(bytes, 0);
  slots_used_ = 0;
  slots_.fill(Slot());
  shared_ = Slot();
}

bool LogBudget::TakeService(std::int64_t bytes) {
  // Compares against the room left instead of adding, so a huge `bytes` or `used_` cannot
  // overflow.
  if (bytes > cap_ - used_) return false;
  used_ += bytes;
  return true;
}

bool LogBudget::TakeNotice(std::int64_t bytes) {
  if (bytes > notice_ceiling_ - used_) return false;
  used_ += bytes;
  return true;
}

void LogBudget::Charge(std::int64_t bytes) {
  used_ = SaturatingAdd(used_, bytes);
}

LogBudget::Verdict LogBudget::TakeClient(std::uint32_t account,
                                         std::int64_t bytes) {
  Slot* slot = Find(account);
  // Once told, an account stays silent for the day, even for a line that
  // would still fit: the notice said its further lines are dropped.
  if (slot->told) return Verdict::kDrop;
  // Checked first, so a line too large for the account's share gives kAccountSpent even when all
  // clients' part is also spent.
  const bool account_fits = bytes <= account_share_ - slot->bytes;
  if (account_fits && bytes <= client_ceiling_ - used_) {
    slot->bytes += bytes;
    used_ += bytes;
    return Verdict::kWrite;
  }
  slot->told = true;
  return account_fits ? Verdict::kClientsSpent : Verdict::kAccountSpent;
}

// True for any account not in a full table, including one that has not logged today.
bool LogBudget::Shared(std::uint32_t account) const {
  if (slots_used_ < kAccountSlots) return false;
  return std::none_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
    return slot.account == account;
  });
}

LogBudget::Slot* LogBudget::Find(std::uint32_t account) {
  for (int i = 0; i < slots_used_; ++i) {
    if (slots_[i].account == account) return &slots_[i];
  }
  // When the table is full, every account not in it gets the one shared slot, so one told account
  // silences them all.
  if (slots_used_ == kAccountSlots) return &shared_;
  Slot* slot = &slots_[slots_used_++];
  slot->account = account;
  return slot;
}

}  // namespace kalmet
