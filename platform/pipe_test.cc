// The pipe seam's contract, the same on both systems.

#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/env.h"
#include "tests/pipe_pair.h"

namespace kalmet::platform {
namespace {

using testing::PipePair;
using testing::UniquePipeName;
using testing::WriteAll;

class PipeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh socket folder, so names and stale files from other tests cannot
  // interfere.
  void SetUp() override {
    SetEnvironmentValue("KALMET_PIPE_DIR",
                        MakeTempFolder("kalmet-pipe-test-").c_str());
  }
};

TEST_F(PipeTest, OpenWithoutServerIsNotFound) {
  // A valid-looking start value shows that PipeOpen resets the handle to kInvalidPipe on failure.
  PipeHandle handle = 12345;
  EXPECT_EQ(PipeOpen(UniquePipeName("nobody"), &handle), PipeStatus::kNotFound);
  EXPECT_EQ(handle, kInvalidPipe);
}

TEST_F(PipeTest, BytesTravelBothWays) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(WriteAll(pair.client, "ping"));
  char buffer[16];
  std::size_t got = 0;
  // One read is expected to return the whole four-byte message, and the buffer leaves room to
  // spare.
  ASSERT_EQ(PipeRead(pair.server, buffer, sizeof buffer, &got),
            PipeStatus::kOk);
  EXPECT_EQ(std::string(buffer, got), "ping");
  ASSERT_TRUE(WriteAll(pair.server, "pong"));
  ASSERT_EQ(PipeRead(pair.client, buffer, sizeof buffer, &got),
            PipeStatus::kOk);
  EXPECT_EQ(std::string(buffer, got), "pong");
}

TEST_F(PipeTest, PeerGoneIsBrokenForReadsAndWrites) {
  // Must come before the writes, so that a failed write to a gone peer raises no signal.
  IgnoreBrokenPipeSignal();
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  pair.CloseServer();
  char buffer[4];
  std::size_t got = 7;
  // got starts at 7 to show that PipeRead zeroes it even on failure.
  EXPECT_EQ(PipeRead(pair.client, buffer, sizeof buffer, &got),
            PipeStatus::kBroken);
  EXPECT_EQ(got, 0u);
  // The first write after the peer left may still be buffered; a later one
  // must fail.
  PipeStatus status = PipeStatus::kOk;
  std::string block(65536, 'x');
  // Up to 64 blocks of 64 KiB (4 MiB) give the kernel enough chances to report the broken pipe,
  // even if early writes are buffered.
  for (int i = 0; i < 64 && status == PipeStatus::kOk; ++i) {
    std::size_t written = 0;
    status = PipeWrite(pair.client, block.data(), block.size(), &written);
  }
  EXPECT_EQ(status, PipeStatus::kBroken);
}

TEST_F(PipeTest, ReadWithinTimesOutThenReadsWhatArrives) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  char buffer[8];
  std::size_t got = 0;
  // Nothing has been sent, so 30 ms elapse and the result is kTimedOut.
  EXPECT_EQ(PipeReadWithin(pair.client, buffer, sizeof buffer, 30, &got),
            PipeStatus::kTimedOut);
  ASSERT_TRUE(WriteAll(pair.server, "x"));
  // The byte is already waiting, so this returns at once despite the 5000 ms limit.
  EXPECT_EQ(PipeReadWithin(pair.client, buffer, sizeof buffer, 5000, &got),
            PipeStatus::kOk);
  EXPECT_EQ(got, 1u);
}

TEST_F(PipeTest, CancelIoReleasesABlockedRead) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> returned{false};
  PipeStatus status = PipeStatus::kOk;
  std::thread reader([&] {
    char buffer[8];
    std::size_t got = 0;
    status = PipeRead(pair.server, buffer, sizeof buffer, &got);
    returned = true;
  });
  // 50 ms gives the reader time to block, and the check below shows it has not returned.
  SleepMillis(50);
  EXPECT_FALSE(returned);
  PipeCancelIo(pair.server);
  reader.join();
  // Only "not kOk" is required; the exact status from a cancelled read is left to each system.
  EXPECT_NE(status, PipeStatus::kOk);
}

TEST_F(PipeTest, CloseReleasesABlockedAcceptAndRemovesThePipe) {
  PipeListener listener;
  const std::string name = UniquePipeName("closing");
  ASSERT_EQ(listener.Listen(name, PipeListenOptions()), PipeStatus::kOk);
  PipeStatus status = PipeStatus::kOk;
  std::thread accepter([&] {
    PipeHandle client;
    status = listener.Accept(&client);
  });
  SleepMillis(50);
  // Close runs on this thread while Accept blocks on the other; it must release Accept with
  // kBroken and remove the name.
  listener.Close();
  accepter.join();
  EXPECT_EQ(status, PipeStatus::kBroken);
  PipeHandle handle;
  EXPECT_EQ(PipeOpen(name, &handle), PipeStatus::kNotFound);
}

TEST_F(PipeTest, FirstInstanceRefusesANameAlreadyServed) {
  const std::string name = UniquePipeName("squat");
  PipeListener first;
  ASSERT_EQ(first.Listen(name, PipeListenOptions()), PipeStatus::kOk);
  PipeListenOptions options;
  // With first_instance set, a name already served by a live listener must be refused.
  options.first_instance = true;
  PipeListener second;
  EXPECT_NE(second.Listen(name, options), PipeStatus::kOk);
}

TEST_F(PipeTest, SeveralClientsAreAcceptedOneAfterAnother) {
  PipeListener listener;
  const std::string name = UniquePipeName("many");
  ASSERT_EQ(listener.Listen(name, PipeListenOptions()), PipeStatus::kOk);
  for (int i = 0; i < 3; ++i) {
    PipeHandle server = kInvalidPipe;
    // Accept runs on its own thread so PipeOpen can connect. join comes before server is read, so
    // the handle is set by then.
    std::thread accepter([&] { listener.Accept(&server); });
    PipeHandle client;
    ASSERT_EQ(PipeOpen(name, &client), PipeStatus::kOk);
    accepter.join();
    ASSERT_TRUE(WriteAll(client, std::to_string(i)));
    char c;
    std::size_t got = 0;
    ASSERT_EQ(PipeRead(server, &c, 1, &got), PipeStatus::kOk);
    // Each round's digit must arrive on that round's server handle. Both ends are closed before
    // the next round.
    EXPECT_EQ(c, '0' + i);
    PipeClose(client);
    PipeServerClose(server);
  }
}

TEST(MonotonicClock, NeverGoesBackAndCountsSleeps) {
  const std::uint64_t start = MonotonicNanos();
  SleepMillis(20);
  const std::uint64_t end = MonotonicNanos();
  // 19 ms rather than 20 leaves slack for rounding; the subtraction is unsigned, so a clock going
  // back would also fail this check.
  EXPECT_GE(end - start, 19u * 1000000u);
}

}  // namespace
}  // namespace kalmet::platform
