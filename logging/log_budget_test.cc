#include "logging/log_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kalmet {
namespace {

using Verdict = LogBudget::Verdict;

TEST(LogBudgetTest, SharesFollowTheDayCap) {
  const struct {
    std::int64_t cap;
    std::int64_t share;    // one account's
    std::int64_t clients;  // the day's total clients stop at
    std::int64_t notices;  // the day's total notices stop at
  } rows[] = {
      {1600, 100, 1200, 1400},
      {16777216, 1048576, 12582912, 14680064},
      {17, 1, 13, 15},
      {1, 0, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cap);
    LogBudget budget(row.cap);
    budget.StartDay(0);
    // One account: its share exactly, then not a byte more.
    if (row.share > 0) {
      EXPECT_EQ(budget.TakeClient(1, row.share), Verdict::kWrite);
    }
    EXPECT_EQ(budget.TakeClient(1, 1), Verdict::kAccountSpent);
    EXPECT_EQ(budget.used(), row.share);
    // All clients: up to their ceiling of the day's total.
    budget.StartDay(row.clients - 1);
    EXPECT_EQ(budget.TakeClient(2, 1),
              row.share >= 1 ? Verdict::kWrite : Verdict::kAccountSpent);
    EXPECT_EQ(budget.TakeClient(3, 1),
              row.share >= 1 ? Verdict::kClientsSpent : Verdict::kAccountSpent);
    // Notices: up to theirs.
    budget.StartDay(row.notices - 1);
    EXPECT_TRUE(budget.TakeNotice(1));
    EXPECT_FALSE(budget.TakeNotice(1));
    // The service: up to the cap itself.
    EXPECT_TRUE(budget.TakeService(row.cap - row.notices));
    EXPECT_FALSE(budget.TakeService(1));
    EXPECT_EQ(budget.used(), row.cap);
  }
}

TEST(LogBudgetTest, OneAccountCannotSpendAnothersShare) {
  LogBudget budget(1600);
  budget.StartDay(0);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(budget.TakeClient(7, 10), Verdict::kWrite);
  EXPECT_EQ(budget.TakeClient(7, 10), Verdict::kAccountSpent);
  // Told once; later lines are dropped quietly, even one that would fit.
  EXPECT_EQ(budget.TakeClient(7, 10), Verdict::kDrop);
  EXPECT_EQ(budget.TakeClient(7, 0), Verdict::kDrop);
  EXPECT_EQ(budget.TakeClient(8, 100), Verdict::kWrite);
  EXPECT_EQ(budget.used(), 200);
  // A line larger than a whole share is never written.
  EXPECT_EQ(budget.TakeClient(9, 101), Verdict::kAccountSpent);
}

TEST(LogBudgetTest, ClientsTogetherLeaveTheServiceAQuarter) {
  LogBudget budget(1600);
  budget.StartDay(0);
  // Twelve full shares reach the clients' ceiling.
  for (std::uint32_t account = 0; account < 12; ++account) {
    EXPECT_EQ(budget.TakeClient(account, 100), Verdict::kWrite) << account;
  }
  for (std::uint32_t account = 12; account < 20; ++account) {
    EXPECT_EQ(budget.TakeClient(account, 1), Verdict::kClientsSpent);
    EXPECT_EQ(budget.TakeClient(account, 1), Verdict::kDrop);
  }
  EXPECT_EQ(budget.used(), 1200);
  EXPECT_TRUE(budget.TakeService(400));
  EXPECT_FALSE(budget.TakeService(1));
  // Service lines take the clients' room too, never the other way round.
  budget.StartDay(1199);
  EXPECT_TRUE(budget.TakeService(1));
  EXPECT_EQ(budget.TakeClient(1, 1), Verdict::kClientsSpent);
}

TEST(LogBudgetTest, AccountsBeyondTheTableShareOneSlot) {
  LogBudget budget(16 * 6400);  // 6400 bytes a share
  budget.StartDay(0);
  for (std::uint32_t account = 0; account < LogBudget::kAccountSlots;
       ++account) {
    EXPECT_EQ(budget.TakeClient(account, 1), Verdict::kWrite);
    EXPECT_FALSE(budget.Shared(account));
  }
  // Two newcomers share the last slot: one share between them.
  EXPECT_EQ(budget.TakeClient(1000, 6000), Verdict::kWrite);
  EXPECT_TRUE(budget.Shared(1000));
  EXPECT_TRUE(budget.Shared(1001));
  EXPECT_EQ(budget.TakeClient(1001, 401), Verdict::kAccountSpent);
  EXPECT_EQ(budget.TakeClient(1002, 1), Verdict::kDrop);
  EXPECT_EQ(budget.TakeClient(1000, 1), Verdict::kDrop);
  // The accounts of the table keep theirs.
  EXPECT_EQ(budget.TakeClient(5, 6399), Verdict::kWrite);
  EXPECT_FALSE(budget.Shared(5));
}

TEST(LogBudgetTest, ANewDayForgetsAccountsButNotWhatItsFilesHold) {
  LogBudget budget(1600);
  budget.StartDay(0);
  EXPECT_EQ(budget.TakeClient(1, 101), Verdict::kAccountSpent);
  budget.StartDay(0);
  EXPECT_EQ(budget.TakeClient(1, 100), Verdict::kWrite);
  // A day whose earlier files hold the clients' part already.
  budget.StartDay(1200);
  EXPECT_EQ(budget.TakeClient(2, 1), Verdict::kClientsSpent);
  EXPECT_TRUE(budget.TakeService(400));
  // More than the cap, or than any count can hold: nothing more fits, and
  // charging past it does not wrap.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  budget.StartDay(kMax);
  EXPECT_FALSE(budget.TakeService(1));
  EXPECT_FALSE(budget.TakeNotice(1));
  EXPECT_EQ(budget.TakeClient(3, 1), Verdict::kClientsSpent);
  budget.Charge(100);
  EXPECT_EQ(budget.used(), kMax);
  LogBudget unlimited(kMax);
  unlimited.StartDay(kMax - 10);
  EXPECT_TRUE(unlimited.TakeService(10));
  EXPECT_FALSE(unlimited.TakeService(1));
}

}  // namespace
}  // namespace kalmet
