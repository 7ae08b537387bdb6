// What the service reads from setup.log, and the follower's single thread.

#include "updater/installer_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kalmet {
namespace {

// Each row feeds a text to LastSetupLogRun; the last two rows show that a code with no digits or
// beyond 32 bits leaves the run unended with code 0.
TEST(LastSetupLogRunTest, TheLastStartedRunAndItsExitCode) {
  const struct {
    const char* name;
    const char* text;
    bool found;
    bool ended;
    std::uint32_t code;
    const char* start;
  } rows[] = {
      {"empty", "", false, false, 0, ""},
      {"no run", "Done.\r\n", false, false, 0, ""},
      {"ended, CR LF",
       "t | setup 1 | started with: /S\r\nt | x\r\n"
       "t | setup 1 | exit code 3: refused\r\n",
       true, true, 3, "t | setup 1 | started with: /S"},
      {"running: an earlier run's end does not count",
       "t | setup 1 | started with: /S\nt | setup 1 | exit code 0: installed\n"
       "t | setup 2 | started with: /S /U\nt | setup 2 | Stopping\n",
       true, false, 0, "t | setup 2 | started with: /S /U"},
      {"no line end at the end",
       "t | u 1 | started with:\nt | u 1 | exit code 3010", true, true, 3010,
       "t | u 1 | started with:"},
      {"no digits", "t | s | started with: /S\nt | s | exit code x\n", true,
       false, 0, "t | s | started with: /S"},
      {"beyond 32 bits",
       "t | s | started with: /S\nt | s | exit code 99999999999\n", true, false,
       0, "t | s | started with: /S"},
  };
  for (const auto& row : rows) {
    // Names the row in any failure message.
    SCOPED_TRACE(row.name);
    const SetupLogRun run = LastSetupLogRun(row.text);
    EXPECT_EQ(run.found, row.found);
    EXPECT_EQ(run.ended, row.ended);
    EXPECT_EQ(run.exit_code, row.code);
    EXPECT_EQ(run.start_line, row.start);
  }
}

// Never ends, so a follower of it stays busy until Stop.
class ForeverRunning : public platform::InstallerProcess {
 public:
  State Wait(int timeout_ms, std::uint32_t* exit_code,
             std::string* why) override {
    return State::kRunning;
  }
};

// One follower at a time, and a stop ends it whatever it follows.
TEST(InstallerWatchTest, OneFollowerAtATimeAndStopEndsIt) {
  InstallerWatch watch;
  int done = 0;
  // The zero-timeout check reports running, so this call starts a follower thread.
  ASSERT_TRUE(watch.FollowProcess(std::make_unique<ForeverRunning>(), "a",
                                  [&done] { ++done; }));
  // Both follow calls are refused while the first follower is busy.
  EXPECT_FALSE(watch.FollowProcess(std::make_unique<ForeverRunning>(), "b",
                                   [&done] { ++done; }));
  EXPECT_FALSE(watch.FollowSetupLog(
      [](std::string*, std::string*) { return false; }, 0, [] {}));
  // True because the follower left through Stop; done must not have run.
  EXPECT_TRUE(watch.Stop()) << "stopped while the installer ran";
  EXPECT_EQ(done, 0);
  // Free again; a setup.log without an outcome gives up at its limit.
  ASSERT_TRUE(watch.FollowSetupLog(
      [](std::string* text, std::string*) {
        *text = "t | s | started with: /S\r\n";
        return true;
      },
      0, [&done] { ++done; }));
  // Polls for up to five seconds until done has run on the follower thread.
  for (int i = 0; i < 500 && done == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // False because the follower ended at its limit, not through Stop.
  EXPECT_FALSE(watch.Stop());
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace kalmet
