// kalmet-updater under the Service Control Manager (Wine's in the Windows
// lane): created, started, asked over its pipe, stopped by the manager and by
// "stop_service".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/sysinfo.h"
#include "updater/updater_sandbox.h"

namespace kalmet::testing {
namespace {

using ::testing::HasSubstr;

RunResult Sc(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sc.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child;
  if (!child.Start(argv)) return RunResult();
  return child.Wait(60000);
}

// Waits until "sc query" shows `state` (e.g. "RUNNING").
bool WaitForState(const std::string& state) {
  for (int i = 0; i < 100; ++i) {
    if (Sc({"query", "KalmetUpdaterService"}).out.find(state) !=
        std::string::npos) {
      return true;
    }
    platform::SleepMillis(100);
  }
  return false;
}

// The service's log folder: its own local application data, which for the
// test's user under Wine is ours.
std::string ServiceLog() {
  std::string folder;
  platform::BuildAppPath(platform::KnownFolder::kLocalAppData, "Kalmet", "Logs",
                         &folder);
  folder += platform::PathSeparator();
  std::vector<std::string> names;
  platform::ListFiles(folder, "KALMET_UPDATER_", ".log", &names);
  std::string text;
  for (const std::string& name : names) {
    std::string content;
    platform::ReadWholeFile(folder + name, &content);
    text += content;
  }
  return text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(UpdaterServiceTest, RunsAndStopsUnderTheServiceManager) {
  UpdaterSandbox sandbox;  // the registry key
  Sc({"stop", "KalmetUpdaterService"});
  Sc({"delete", "KalmetUpdaterService"});
  // The service manager wants a Windows path; the build gives Wine's view
  // of a Unix one.
  std::string binary = KALMET_UPDATER_BINARY;
  if (!binary.empty() && binary[0] == '/') {
    binary = "Z:" + binary;
    for (char& c : binary) c = c == '/' ? '\\' : c;
  }
  RunResult created =
      Sc({"create", "KalmetUpdaterService", "binPath=", binary});
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;

  for (const char* how : {"manager", "message"}) {
    SCOPED_TRACE(how);
    const std::size_t stops_before = Count(ServiceLog(), "SetStopped");
    Sc({"start", "KalmetUpdaterService"});
    if (!WaitForState("RUNNING") &&
        Sc({"query", "KalmetUpdaterService"}).out.find("1077") !=
            std::string::npos) {
      // ERROR_SERVICE_NEVER_STARTED: Wine's service manager at times never
      // starts the process at all (no log, no dispatcher call).
      Sc({"delete", "KalmetUpdaterService"});
      GTEST_SKIP() << "the service manager did not start the process (1077)";
    }
    ASSERT_TRUE(WaitForState("RUNNING"));
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(Message("is_update_needed")));
    Json::Value reply;
    ASSERT_TRUE(client.Read(&reply));
    EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");
    if (std::string(how) == "manager") {
      Sc({"stop", "KalmetUpdaterService"});
    } else {
      ASSERT_TRUE(client.Send(Message("stop_service")));
    }
    EXPECT_TRUE(WaitForState("STOPPED"));
    EXPECT_TRUE(client.ClosedByPeer(5000));
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = ServiceLog();
      if (Count(log, "SetStopped") > stops_before) break;
      platform::SleepMillis(100);
    }
    EXPECT_EQ(Count(log, "| INFO    | UpdaterManager: SetStopped\n"),
              stops_before + 1);
  }
  EXPECT_THAT(ServiceLog(), HasSubstr("| INFO    | Windows Service is asked to "
                                      "be stopped...\n"));
  Sc({"delete", "KalmetUpdaterService"});
}

TEST(UpdaterServiceTest, ConsoleStartWithoutTheOptionFailsWith1063) {
  Child child;
  ASSERT_TRUE(
      child.Start({KALMET_UPDATER_BINARY, "--No-Service", "-no-service"}));
  EXPECT_EQ(child.Wait(30000).exit_code, 1063);
}

}  // namespace
}  // namespace kalmet::testing
