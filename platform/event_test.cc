// The event seam's contract, the same on both systems: an auto-reset event
// keeps one signal until a wait consumes it and releases one waiter per
// signal; an event that was not created fails every call.

#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kalmet::platform {
namespace {

TEST(EventTest, ASignalIsKeptUntilOneWaitConsumesIt) {
  AutoResetEvent event;
  ASSERT_TRUE(event.Create());
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);  // created non-signalled
  EXPECT_EQ(event.Wait(20), WaitResult::kTimedOut);

  ASSERT_TRUE(event.Set());
  EXPECT_EQ(event.Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);  // consumed

  // Signals do not add up: two sets release one wait.
  ASSERT_TRUE(event.Set());
  ASSERT_TRUE(event.Set());
  EXPECT_EQ(event.Wait(kWaitForever), WaitResult::kSignalled);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);

  ASSERT_TRUE(event.Set());
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);
  EXPECT_TRUE(event.Reset());  // resetting a clear event is no error
}

TEST(EventTest, EachSignalReleasesOneWaiter) {
  AutoResetEvent event;
  ASSERT_TRUE(event.Create());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Bounded, so that a lost signal fails the test rather than hangs it.
      if (event.Wait(30000) == WaitResult::kSignalled) ++released;
    });
  }
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(event.Set());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (released < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(released, expected) << "a signal released no waiter";
    // No second waiter slips through on the same signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released, expected);
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);
}

TEST(EventTest, AnEventNotCreatedFailsEveryCall) {
  AutoResetEvent never;
  EXPECT_FALSE(never.Set());
  EXPECT_FALSE(never.Reset());
  EXPECT_EQ(never.Wait(0), WaitResult::kFailed);
  EXPECT_EQ(never.Wait(kWaitForever), WaitResult::kFailed);  // no hang
  EXPECT_FALSE(never.Close());

  AutoResetEvent closed;
  ASSERT_TRUE(closed.Create());
  EXPECT_FALSE(closed.Create());  // one event per object
  ASSERT_TRUE(closed.Set());
  EXPECT_TRUE(closed.Close());
  EXPECT_FALSE(closed.Close());
  EXPECT_FALSE(closed.Set());
  EXPECT_EQ(closed.Wait(0), WaitResult::kFailed);
  // Created again after a close, it starts non-signalled.
  ASSERT_TRUE(closed.Create());
  EXPECT_EQ(closed.Wait(0), WaitResult::kTimedOut);
}

}  // namespace
}  // namespace kalmet::platform
