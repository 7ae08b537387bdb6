/*
 * Spaces out each account's actions using a fixed table of last-noted times.
 */
#include "updater/account_clock.h"

namespace kalmet {

bool AccountClock::TooSoon(std::uint32_t account, std::uint64_t now,
                           std::uint64_t interval_ns) {
  Entry* slot = nullptr;
  for (Entry& entry : entries_) {
    if (entry.used && entry.account == account) {
      slot = &entry;
      break;
    }
    // Until a match turns up, the candidate is the first free entry or, with none free, the one
    // noted longest ago.
    if (slot == nullptr ||
        (slot->used && (!entry.used || entry.at < slot->at))) {
      slot = &entry;
    }
  }
  if (slot->used && slot->account == account && now - slot->at < interval_ns) {
    return true;
  }
  *slot = Entry{true, account, now};
  return false;
}

}  // namespace kalmet
