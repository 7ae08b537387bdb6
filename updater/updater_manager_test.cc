// The update manager on a fake registry, fake installer files and a fake
// launcher.

#include "updater/updater_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging_utils.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "tests/fake_logging_env.h"
#include "tests/fake_update_machine.h"
#include "updater/service_host.h"
#include "updater/sync_event.h"

namespace kalmet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- CompareVersions ------------------------------------------------------

struct VersionRow {
  // The version the product runs; `target` is the announced one.
  const char* current;
  const char* target;
  VersionOrder order;
};

// Components compare as numbers, so "3.7.2" is older than "3.7.10". Missing trailing components
// count as zero, so "1.2" equals "1.2.0". A dash suffix makes a version older than the same
// numbers without one, but two suffixed versions, even identical ones, have no order. A component
// too large to read, such as "99999999999", gives no order, while "2147483647" still compares.
TEST(CompareVersionsTest, Table) {
  const VersionRow rows[] = {
      {"3.7.2", "3.7.10", VersionOrder::kOlder},
      {"3.7.10", "3.7.2", VersionOrder::kNewer},
      {"1.2", "1.2.0", VersionOrder::kEqual},
      {"1.2.0", "1.2", VersionOrder::kEqual},
      {"2.0-beta", "2.0", VersionOrder::kOlder},
      {"2.0", "2.0-beta", VersionOrder::kNewer},
      {"2.0-beta", "2.0-rc", VersionOrder::kUndetermined},
      {"2.0-beta", "2.0-beta", VersionOrder::kUndetermined},
      {"", "0.1", VersionOrder::kOlder},
      {"", "0", VersionOrder::kEqual},
      {"-beta", "0", VersionOrder::kOlder},
      {"3rc", "3", VersionOrder::kEqual},
      {"1.2-a-b", "1.2", VersionOrder::kOlder},
      {" 4", "4", VersionOrder::kEqual},
      {"+4", "4", VersionOrder::kEqual},
      {"2147483647", "2147483646", VersionOrder::kNewer},
      {"1.9", "2.0-beta", VersionOrder::kOlder},
      // Malformed components: no order, never a crash.
      {"1..2", "1.0.2", VersionOrder::kUndetermined},
      {"1.0.2", "1..2", VersionOrder::kUndetermined},
      {"x.1", "1.1", VersionOrder::kUndetermined},
      {"1.", "1.0", VersionOrder::kUndetermined},
      {".", "1", VersionOrder::kUndetermined},
      {"1.2", "1.x", VersionOrder::kUndetermined},
      {"1..2", "2.0", VersionOrder::kUndetermined},
      {"3.x", "2.0", VersionOrder::kUndetermined},
      {"99999999999", "1", VersionOrder::kUndetermined},
      {"1", "-", VersionOrder::kNewer},
  };
  // Each failure names the pair so a broken row is easy to find.
  for (const VersionRow& row : rows) {
    EXPECT_EQ(CompareVersions(row.current, row.target), row.order)
        << "current \"" << row.current << "\" target \"" << row.target << "\"";
  }
}

// ---- Fakes ------------------------------------------------------------------

using FakeFile = testing::FakeInstallerFile;
using FakeSystem = testing::FakeUpdaterSystem;
using RegValue = testing::FakeRegValue;
using testing::FakeOutcome;
using testing::FakeRegistry;

// A fixed lowercase hex digest used both as the announced digest and as the fake files' computed
// one, so they match exactly.
constexpr char kDigest[] =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The account of the client that asks for installs.
constexpr std::uint32_t kAccount = 1000;

// Holds an install inside HoldInstaller until let go, as a long copy would.
class HeldCopy {
 public:
  // The fake runs this hook inside HoldInstaller; `cancel` is the manager's stopping_ flag passed
  // through.
  explicit HeldCopy(FakeSystem* system) {
    system->on_hold = [this](const std::atomic<bool>* cancel) {
      std::unique_lock<std::mutex> lock(lock_);
      entered_ = true;
      changed_.notify_all();
      // A stop sets the flag without a notification: look again often.
      while (!released_ && !(cancel && *cancel)) {
        // A 5 ms wait bounds how late a stop is noticed.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
    };
  }
  // Waits for an install to be inside the hold.
  bool Entered() {
    // Waits at most 5 s, so an install that never reaches the hold fails the test instead of
    // hanging it.
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return entered_; });
  }
  // Lets the held install go on to hashing and the later checks.
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  // entered_ and released_ are read and written only under lock_.
  bool entered_ = false;
  bool released_ = false;
};

// A manager on fakes, with a logger that records every line.
class ManagerTest : public ::testing::Test {
 protected:
  // Logging is created in a fresh temp folder before the manager, whose constructor already logs.
  void SetUp() override {
    folder_ = platform::MakeTempFolder("kalmet-manager-test");
    ASSERT_FALSE(folder_.empty());
    folder_ += platform::PathSeparator();
    ASSERT_TRUE(platform::WriteWholeFile(
        folder_ + "settings.conf", R"({"logging":{"severity":"sensitive"}})"));
    auto env = std::make_unique<FakeLoggingEnv>(folder_);
    env_ = env.get();
    LoggingUtils::CreateInstance(std::move(env));
    auto system = std::make_unique<FakeSystem>();
    system->outcome = std::make_shared<FakeOutcome>();
    // Any registry key other than the updater's fails the test.
    system->registry_.other_key = [](const std::string& path) {
      ADD_FAILURE() << "another key opened: " << path;
    };
    // A raw pointer kept after ownership moves to the manager; it stays valid until TearDown
    // resets manager_.
    system_ = system.get();
    manager_ = std::make_unique<UpdaterManager>(std::move(system));
  }

  void TearDown() override {
    // The manager goes first: its destructor logs and stops the watch thread, both of which need
    // logging alive.
    manager_.reset();
    LoggingUtils::DestroyInstance();
  }

  // Everything logged so far.
  std::string Log() {
    // Flushes first, so buffered lines, including ones from the watch thread, are visible.
    LoggingUtils::Current()->Flush();
    return env_->console();
  }

  // A package announced and its install folder set, as the meeting
  // application and the product's own installer leave them.
  void Announce(const std::string& path, const std::string& version,
                const std::string& digest) {
    // Written directly because the manager only reads the install folder.
    system_->registry_.values["InstallPath"] =
        RegValue{false, 0, "C:\\Program Files\\Kalmet"};
    manager_->NewPackageReadyToInstall(path, version, digest);
  }

  // Waits up to five seconds for `line` to be logged.
  bool Logged(const std::string& line) {
    // 250 tries of 20 ms each give the 5 s limit, for lines written by another thread.
    for (int i = 0; i < 250; ++i) {
      if (Log().find(line) != std::string::npos) return true;
      platform::SleepMillis(20);
    }
    return false;
  }

  std::uint32_t OutcomePending() {
    auto it = system_->registry_.values.find(kOutcomePendingValue);
    // 99 marks a missing value, distinct from 0 and 1.
    return it == system_->registry_.values.end() ? 99 : it->second.dword;
  }

  std::string folder_;
  FakeLoggingEnv* env_ = nullptr;
  FakeSystem* system_ = nullptr;
  std::unique_ptr<UpdaterManager> manager_;
};

TEST_F(ManagerTest, AnnouncementIsRecordedAndAnswersTheVersionQuestion) {
  // The space and "&" are stored unchanged; only the log escapes the backslashes.
  Announce("C:\\dl\\setup & more.exe", "3.7.10", kDigest);
  FakeRegistry& r = system_->registry_;
  EXPECT_EQ(r.Pending(), 1u);
  EXPECT_EQ(r.values["InstallerPath"].text, "C:\\dl\\setup & more.exe");
  EXPECT_EQ(r.values["InstallerTargetVersion"].text, "3.7.10");
  EXPECT_EQ(r.values["InstallerSha256"].text, kDigest);
  // "3.7.2" is older than the target, while the equal and the newer version need nothing.
  EXPECT_TRUE(manager_->PackageNeedsToBeInstalled("3.7.2"));
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("3.7.10"));
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("4.0"));
  // Asking never changes the pending state.
  EXPECT_EQ(r.Pending(), 1u);
  // The path is client text: its backslashes are escaped.
  EXPECT_THAT(Log(), HasSubstr("| INFO    | Package ready to be installed : "
                               "C:\\\\dl\\\\setup & more.exe\n"));
}

TEST_F(ManagerTest, EmptyAnnouncementIsRecordedAsItIs) {
  // Empty strings pass every bound: they are valid UTF-8 and have zero length.
  manager_->NewPackageReadyToInstall("", "", "");
  EXPECT_EQ(system_->registry_.Pending(), 1u);
  EXPECT_EQ(system_->registry_.values["InstallerTargetVersion"].text, "");
  // An empty target version is "0": nothing is older than that.
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled(""));
}

TEST_F(ManagerTest, FailedStringWriteClearsThePendingState) {
  const char* names[] = {"InstallerPath", "InstallerTargetVersion",
                         "InstallerSha256"};
  for (const char* name : names) {
    // Values are cleared each round, so a flag left by an earlier round cannot hide a missing
    // reset.
    system_->registry_.values.clear();
    system_->registry_.failing_writes = {name};
    manager_->NewPackageReadyToInstall("p", "1.0", kDigest);
    EXPECT_EQ(system_->registry_.Pending(), 0u) << name;
    EXPECT_THAT(Log(), HasSubstr(std::string("| ERROR   | UpdaterManager::"
                                             "NewPackageReadyToInstall: error "
                                             "while setting the ") +
                                 name +
                                 " property. Trying to reset "
                                 "PendingUpdate...\n"));
  }
}

// What a client announces is written to the machine's registry only when it
// is text an installer could have; a refused package leaves nothing pending.
TEST_F(ManagerTest, AnnouncementsOutOfBoundsAreRefused) {
  const struct {
    std::string path, version, digest;
    const char* reason;
  } rows[] = {
      {"/dl/caf\xe9.sh", "2", kDigest, "the installer path is not valid UTF-8"},
      {"/dl/\xc3"
       "A.sh",
       "2", kDigest, "the installer path is not valid UTF-8"},
      {std::string(32769, 'p'), "2", kDigest,
       "the installer path is longer than 32768 bytes"},
      {"/dl/setup", std::string(65, '1'), kDigest,
       "the target version is longer than 64 bytes"},
      {"/dl/setup", "2", std::string(32769, 'a'),
       "the SHA-256 digest is longer than 32768 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // A valid package is announced first, so each refusal is seen clearing an earlier pending
    // state.
    Announce("/dl/earlier", "1.0", kDigest);
    ASSERT_EQ(system_->registry_.Pending(), 1u);
    manager_->NewPackageReadyToInstall(row.path, row.version, row.digest);
    EXPECT_EQ(system_->registry_.Pending(), 0u);
    // Only the flag is cleared; the earlier path stays in the registry.
    EXPECT_EQ(system_->registry_.values["InstallerPath"].text, "/dl/earlier");
    EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("0.1"));
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(std::string("| ERROR   | UpdaterManager::"
                                           "NewPackageReadyToInstall: ") +
                               row.reason + ". Package "));
    // The path reaches the log cut and escaped, on the one line.
    EXPECT_THAT(log, Not(HasSubstr(std::string(300, 'p'))));
    EXPECT_THAT(log, Not(HasSubstr("caf\xe9")));
  }
  // At the bounds, all is recorded.
  const std::string path = "/dl/" + std::string(32764, 'q');
  manager_->NewPackageReadyToInstall(path, std::string(64, '9'), kDigest);
  EXPECT_EQ(system_->registry_.Pending(), 1u);
  EXPECT_EQ(system_->registry_.values["InstallerPath"].text, path);
}

TEST_F(ManagerTest, MissingKeyFailsEveryOperationWithItsLine) {
  // With the key gone, each operation fails at its first registry access and logs its own line.
  system_->registry_.key_exists = false;
  manager_->NewPackageReadyToInstall("p", "9.0", kDigest);
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1.0"));
  // Install fails at the snapshot, before admission, so nothing is launched or counted.
  EXPECT_FALSE(manager_->Install(kAccount));
  EXPECT_TRUE(system_->launches.empty());
  const std::string log = Log();
  for (const char* line :
       {"UpdaterManager::ResetRegPendingUpdate error while opening the updater "
        "registry key.",
        "UpdaterManager::NewPackageReadyToInstall: error while setting the "
        "PendingUpdate property.",
        "UpdaterManager::GetRegPendingUpdate error while opening the updater "
        "registry key. Discarding possible update.",
        "UpdaterManager::PackageNeedsToBeInstalled: an error has occured while "
        "retrieving the PendingUpdate property. Discarding possible update.",
        "UpdaterManager::GetUpdaterStringValue error while opening the updater "
        "registry key.",
        "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
        "the InstallerPath property. Trying to reset PendingUpdate..."}) {
    EXPECT_THAT(log, HasSubstr(std::string("| ERROR   | ") + line + "\n"));
  }
}

TEST_F(ManagerTest, PendingValueOtherThanOneMeansNothingPending) {
  FakeRegistry& r = system_->registry_;
  r.values["InstallerTargetVersion"] = RegValue{false, 0, "9.0"};
  // A flag of 2 is read fine but is not 1, so nothing is pending.
  r.values["PendingUpdate"] = RegValue{true, 2, ""};
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1.0"));
  EXPECT_THAT(Log(), HasSubstr("| VERBOSE | UpdaterManager::"
                               "PackageNeedsToBeInstalled: no update "
                               "available\n"));
  // A value of the wrong type is a read failure, logged with its code.
  r.values["PendingUpdate"] = RegValue{false, 0, "1"};
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1.0"));
  EXPECT_THAT(Log(), HasSubstr("UpdaterManager::GetRegPendingUpdate error "
                               "while reading the PendingUpdate registry "
                               "value 1630. Discarding possible update.\n"));
}

TEST_F(ManagerTest, UndeterminedOrMalformedVersionsNeedNoUpdate) {
  // None of these is older than "2.0-rc": the beta has no order with it, the malformed versions
  // have none, and "2.0" is newer.
  for (const char* current : {"2.0-beta", "1..2", "x.1", "2.0"}) {
    Announce("p", "2.0-rc", kDigest);
    EXPECT_FALSE(manager_->PackageNeedsToBeInstalled(current)) << current;
  }
  EXPECT_THAT(Log(), HasSubstr("| ERROR   | UpdaterManager::"
                               "PackageNeedsToBeInstalled: current version is "
                               "newer than the downloaded package.\n"));
}

TEST_F(ManagerTest, VerifiedInstallerIsLaunchedOnce) {
  // A name with a space and "&" must reach the launch unchanged.
  const std::string installer = "C:\\dl\\Kalmet Setup&1.exe";
  system_->files[installer] = FakeFile{kDigest, true, "Kalmet"};
  Announce(installer, "3.7.10", kDigest);
  ASSERT_TRUE(manager_->Install(kAccount));
  ASSERT_EQ(system_->launches.size(), 1u);
  EXPECT_EQ(system_->launches[0].installer, installer);
  EXPECT_EQ(system_->launches[0].parameters(),
            "/S /U /R /D=C:\\Program Files\\Kalmet");
  EXPECT_EQ(system_->registry_.Pending(), 0u);
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("3.7.2"));
  // The file was held once: hashed, verified and launched as one.
  EXPECT_EQ(system_->holds, 1);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INFO    | Checking installer SHA256...\n"));
  EXPECT_THAT(log, HasSubstr(std::string("| ERROR   | Expected: ") + kDigest));
  EXPECT_THAT(log, HasSubstr(std::string("| ERROR   | Computed: ") + kDigest));
  EXPECT_THAT(log, HasSubstr("| INFO    | Launch installation of "
                             "C:\\\\dl\\\\Kalmet Setup&1.exe with parameters "
                             "/S /U /R /D=C:\\\\Program Files\\\\Kalmet\n"));
}

// Each failure launches nothing (or only the failed attempt), clears the
// pending state and logs its line.
TEST_F(ManagerTest, InstallFailuresLaunchNothingAndClearThePendingState) {
  // The same digest in upper case, which must still count as a mismatch.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Row {
    const char* name;
    std::function<void(FakeSystem*)> arrange;
    const char* line;
    std::size_t launch_attempts;
  };
  // The two missing-property rows fail at the snapshot; the others fail after admission and clear
  // the flag only because nothing newer was announced.
  const Row rows[] = {
      {"missing installer path",
       [](FakeSystem* s) { s->registry_.values.erase("InstallerPath"); },
       "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
       "the InstallerPath property. Trying to reset PendingUpdate...",
       0},
      {"missing digest",
       [](FakeSystem* s) { s->registry_.values.erase("InstallerSha256"); },
       "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
       "the InstallerSha256 property. Trying to reset PendingUpdate...",
       0},
      {"missing file", [](FakeSystem* s) { s->files.clear(); },
       "UpdaterManagerWindows::NewPackageReadyToInstall: error while computing "
       "the installer SHA256. Trying to reset PendingUpdate...",
       0},
      {"upper-case digest",
       [upper](FakeSystem* s) {
         s->registry_.values["InstallerSha256"].text = upper;
       },
       "UpdaterManagerWindows::NewPackageReadyToInstall: SHA256 hash "
       "mismatch. Trying to reset PendingUpdate...",
       0},
      {"no valid signature",
       [](FakeSystem* s) { s->files["i.exe"].signature_valid = false; },
       "UpdaterManagerWindows::Install: the signature of i.exe", 0},
      {"another publisher",
       [](FakeSystem* s) { s->files["i.exe"].signer = "Mallory"; },
       "UpdaterManagerWindows::Install: the signature of i.exe", 0},
      {"missing install path",
       [](FakeSystem* s) { s->registry_.values.erase("InstallPath"); },
       "UpdaterManagerWindows::NewPackageReadyToInstall: error while getting "
       "the InstallPath property. Trying to reset PendingUpdate...",
       0},
      {"launch fails", [](FakeSystem* s) { s->launch_fails = true; },
       "Update : Error while launching i.exe\n", 1},
  };
  // Every row restores a good file, clears launch failure and announces again, so only its own
  // `arrange` breaks the install.
  for (const Row& row : rows) {
    system_->launches.clear();
    system_->launch_fails = false;
    system_->files = {{"i.exe", FakeFile{kDigest, true, "Kalmet"}}};
    Announce("i.exe", "9.0", kDigest);
    row.arrange(system_);
    EXPECT_FALSE(manager_->Install(kAccount)) << row.name;
    EXPECT_EQ(system_->launches.size(), row.launch_attempts) << row.name;
    EXPECT_EQ(system_->registry_.Pending(), 0u) << row.name;
    EXPECT_THAT(Log(), HasSubstr(std::string("| ERROR   | ") + row.line))
        << row.name;
    EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1.0")) << row.name;
  }
}

TEST_F(ManagerTest, FailedResetAfterLaunchIsReported) {
  system_->files["i.exe"] = FakeFile{kDigest, true, "Kalmet"};
  Announce("i.exe", "9.0", kDigest);
  // From here every write fails, yet the installer still launches, and only the final clear makes
  // Install return false.
  system_->registry_.refuse_write_open = true;
  EXPECT_FALSE(manager_->Install(kAccount));
  EXPECT_EQ(system_->launches.size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("| ERROR   | UpdaterManager::Install: error "
                               "while setting the PendingUpdate property.\n"));
}

// The service follows the installer it launched from a thread of its own and
// logs how it ended, with what the exit code means.
TEST_F(ManagerTest, TheLaunchedInstallersExitCodeIsLoggedWithItsMeaning) {
  const struct {
    std::uint32_t code;
    const char* line;
  } rows[] = {
      {0,
       "| INFO    | UpdaterManagerWindows: the installer i.exe ended with "
       "exit code 0 (installed).\n"},
      {3,
       "| ERROR   | UpdaterManagerWindows: the installer i.exe ended with "
       "exit code 3 (refused: a newer version is installed).\n"},
      {2,
       "| ERROR   | UpdaterManagerWindows: the installer i.exe ended with "
       "exit code 2 (failed).\n"},
      {5,
       "| ERROR   | UpdaterManagerWindows: the installer i.exe ended with "
       "exit code 5 (installed, but the service did not start).\n"},
      {77,
       "| ERROR   | UpdaterManagerWindows: the installer i.exe ended with "
       "exit code 77 (unknown exit code).\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // A fresh outcome per row, so the previous row's ended process does not end this one at once.
    system_->outcome = std::make_shared<FakeOutcome>();
    system_->files = {{"i.exe", FakeFile{kDigest, true, "Kalmet"}}};
    Announce("i.exe", "9.0", kDigest);
    // The handler returns while the installer runs.
    ASSERT_TRUE(manager_->Install(kAccount));
    // The marker is set while the installer runs and the watch has not yet seen its end.
    EXPECT_EQ(OutcomePending(), 1u);
    {
      // Ended under the outcome's lock because the watch thread reads it concurrently.
      std::lock_guard<std::mutex> hold(system_->outcome->lock);
      system_->outcome->ended = true;
      system_->outcome->code = row.code;
    }
    EXPECT_TRUE(Logged(row.line));
    manager_->StopFollowingInstaller();
    // The watch's end callback has cleared the marker.
    EXPECT_EQ(OutcomePending(), 0u);
  }
}

// An installer that stops the service outlives the follower; the next start
// logs the outcome of setup.log's last run, escaped as client text is.
TEST_F(ManagerTest, AnOutcomeNotSeenBeforeAStopIsLoggedFromSetupLog) {
  system_->files = {{"i.exe", FakeFile{kDigest, true, "Kalmet"}}};
  Announce("i.exe", "9.0", kDigest);
  ASSERT_TRUE(manager_->Install(kAccount));
  // The installer is still running when following stops, so the marker stays set for the next
  // start.
  manager_->StopFollowingInstaller();
  EXPECT_THAT(Log(), HasSubstr("| INFO    | UpdaterManagerWindows: the "
                               "installer i.exe still runs as the service "
                               "stops; the next start logs its outcome from "
                               "setup.log.\n"));
  EXPECT_EQ(OutcomePending(), 1u);
  {
    std::lock_guard<std::mutex> hold(system_->setup_log_lock);
    // The last run's parameter line ends in an escape control character, which must reach the log
    // escaped.
    system_->setup_log =
        "2026-12-01 09:00:00 | setup 3.7.2 | started with: /S\r\n"
        "2026-12-01 09:00:02 | setup 3.7.2 | exit code 0: installed\r\n"
        "2026-12-14 10:30:01 | setup 3.7.10 | started with: /S /U /R "
        "/D=C:\\Program Files\\Kalmet\x1b[2J\r\n"
        "2026-12-14 10:30:01 | setup 3.7.10 | Kalmet 3.7.10 is installed, "
        "newer than 3.7.2\r\n"
        "2026-12-14 10:30:02 | setup 3.7.10 | exit code 3: refused: a newer "
        "version is installed\r\n";
  }
  manager_->FollowEarlierInstaller();
  // The outcome line carries the last run's exit code and meaning, followed by that run's "started
  // with" line, escaped.
  EXPECT_TRUE(Logged(
      "| ERROR   | UpdaterManagerWindows: the installer launched before the "
      "service stopped ended with exit code 3 (refused: a newer version is "
      "installed). setup.log: 2026-12-14 10:30:01 | setup 3.7.10 | started "
      "with: /S /U /R /D=C:\\\\Program Files\\\\Kalmet\\x1b[2J\n"));
  manager_->StopFollowingInstaller();
  EXPECT_EQ(OutcomePending(), 0u);
  {
    std::lock_guard<std::mutex> hold(system_->setup_log_lock);
    // The log path is the install folder plus the separator plus "setup.log".
    EXPECT_EQ(system_->setup_log_path,
              std::string("C:\\Program Files\\Kalmet") +
                  platform::PathSeparator() + "setup.log");
  }
  // Logged once: a later start has nothing left to follow.
  system_->setup_log_path.clear();
  // The marker was cleared, so this start reads nothing, and the path stays empty.
  manager_->FollowEarlierInstaller();
  manager_->StopFollowingInstaller();
  EXPECT_EQ(system_->setup_log_path, "");
}

// An install's copy and hash hold no lock others wait on: the version
// question and announcements are handled meanwhile, a second install is
// refused at once, and the end of the first leaves a later announcement
// pending whether it launched or failed.
TEST_F(ManagerTest, AnInstallInProgressHoldsUpNobodyAndKeepsLaterNews) {
  // Run once with a good first installer and once with a bad hash, to show that both ends leave
  // the later announcement pending.
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "launched" : "hash mismatch");
    system_->launches.clear();
    system_->files = {
        {"first.exe", FakeFile{good ? kDigest : "0", true, "Kalmet"}},
        {"second.exe", FakeFile{kDigest, true, "Kalmet"}}};
    Announce("first.exe", "9.0", kDigest);
    HeldCopy copy(system_);
    // Starts at the opposite of the expected result, so the check sees the thread's write.
    bool first = !good;
    std::thread installing([&] { first = manager_->Install(kAccount); });
    ASSERT_TRUE(copy.Entered());

    // The version question is answered while the install is held, so no shared lock is taken
    // during the hold.
    EXPECT_TRUE(manager_->PackageNeedsToBeInstalled("1.0"));
    // Another account is refused because an install is running, not because of its interval.
    EXPECT_FALSE(manager_->Install(kAccount + 1));
    EXPECT_TRUE(
        Logged("| WARNING | UpdaterManagerWindows::Install: another "
               "installation is in progress; this one is refused.\n"));
    // Replaces the record during the hold, so the first install's ClearIfStill finds it changed.
    manager_->NewPackageReadyToInstall("second.exe", "9.1", kDigest);

    copy.Release();
    installing.join();
    EXPECT_EQ(first, good);
    EXPECT_EQ(system_->launches.size(), good ? 1u : 0u);
    if (good) {
      EXPECT_EQ(system_->launches[0].installer, "first.exe");
    }
    // The announcement made during the install is still there.
    EXPECT_EQ(system_->registry_.Pending(), 1u);
    EXPECT_EQ(system_->registry_.values["InstallerPath"].text, "second.exe");
    EXPECT_TRUE(
        Logged("| INFO    | UpdaterManagerWindows::Install: another "
               "package was announced meanwhile; it stays pending.\n"));
    // The hook captures `copy`, which dies with this iteration, so it is removed before the next
    // hold can run it.
    system_->on_hold = nullptr;
    // Stops following any launched installer before the next round.
    manager_->StopFollowingInstaller();
  }
}

// A stop gives up a copy in progress.
TEST_F(ManagerTest, AStopEndsAnInstallInProgress) {
  system_->files = {{"i.exe", FakeFile{kDigest, true, "Kalmet"}}};
  Announce("i.exe", "9.0", kDigest);
  HeldCopy copy(system_);
  std::thread installing([&] {
    // What the real hold does once cancelled.
    system_->files.clear();
    manager_->Install(kAccount);
  });
  ASSERT_TRUE(copy.Entered());
  // The stop sets stopping_, the hook sees the cancel within 5 ms, and the hold then fails on the
  // cleared files.
  manager_->RequestStop();
  installing.join();
  EXPECT_TRUE(system_->launches.empty());
}

// One account starts one install per interval; a refused start leaves the
// pending state alone, and other accounts are not held back.
TEST_F(ManagerTest, OneAccountStartsOneInstallPerInterval) {
  system_->install_interval_seconds = 3600;
  system_->files = {{"i.exe", FakeFile{kDigest, true, "Kalmet"}}};
  // A digest that cannot match: the install is admitted, fails, and still counts for kAccount.
  Announce("i.exe", "9.0", "0");
  EXPECT_FALSE(manager_->Install(kAccount));  // hash mismatch: it counts
  Announce("i.exe", "9.0", kDigest);
  // Refused at admission, before anything is checked, so the new announcement stays pending.
  EXPECT_FALSE(manager_->Install(kAccount));
  EXPECT_EQ(system_->registry_.Pending(), 1u);
  EXPECT_TRUE(
      Logged("| WARNING | UpdaterManagerWindows::Install: account "
             "1000 started an installation less than 3600 s ago; "
             "this one is refused.\n"));
  // Another account is not held back by kAccount's interval.
  EXPECT_TRUE(manager_->Install(kAccount + 1));
  EXPECT_EQ(system_->launches.size(), 1u);
  // An account whose start fails before anything is held is not counted.
  system_->registry_.values.erase("InstallerPath");
  EXPECT_FALSE(manager_->Install(kAccount + 2));
  Announce("i.exe", "9.0", kDigest);
  EXPECT_TRUE(manager_->Install(kAccount + 2));
  manager_->StopFollowingInstaller();
}

TEST_F(ManagerTest, StringLongerThanTheBufferCannotBeRead) {
  // 261 nines cannot be read and fail as a read error; 260 can be read but have no order with "1",
  // so both calls answer false.
  system_->registry_.values["InstallerTargetVersion"] =
      RegValue{false, 0, std::string(261, '9')};
  system_->registry_.values["PendingUpdate"] = RegValue{true, 1, ""};
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1"));
  system_->registry_.values["InstallerTargetVersion"].text =
      std::string(260, '9');
  EXPECT_FALSE(manager_->PackageNeedsToBeInstalled("1"));  // undetermined
  EXPECT_THAT(Log(), HasSubstr("UpdaterManager::GetUpdaterStringValue error "
                               "while reading the InstallerTargetVersion "
                               "registry value.\n"));
}

TEST_F(ManagerTest, StopRequestedBeforeTheWaitIsKept) {
  EXPECT_TRUE(manager_->RequestStop());
  // Setting an event that is already set still succeeds.
  EXPECT_TRUE(manager_->RequestStop());
  // Foreground status reports succeed without a service manager.
  SyncEvent event;
  ASSERT_TRUE(event.Initialize());
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.Wait(0));
  // The first wait consumed the signal, so the event resets itself.
  EXPECT_FALSE(event.Wait(0));  // auto-reset: consumed
  EXPECT_TRUE(event.Close());
  // After Close, both Set and an endless Wait fail at once instead of blocking.
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Wait(platform::kWaitForever));
}

TEST(UpdaterSettingsTest, InstallerBoundsAndTheInstallInterval) {
  struct Row {
    const char* settings;
    std::uint64_t max_bytes;
    std::uint32_t interval;
  };
  // The defaults are 512 MiB (536870912 bytes) and 30 s. An interval from 0 to 86400 is kept,
  // while 86401, negative, text or huge values fall back. A byte bound of 0, a negative one or
  // 1e30 falls back, while the 64-bit maximum is kept.
  const Row rows[] = {
      {"", 512ull << 20, 30},
      {R"({"updater":{"max_installer_bytes":1,"install_interval_seconds":0}})",
       1, 0},
      {R"({"updater":{"install_interval_seconds":86400}})", 512ull << 20,
       86400},
      {R"({"updater":{"install_interval_seconds":86401}})", 512ull << 20, 30},
      {R"({"updater":{"install_interval_seconds":-1}})", 512ull << 20, 30},
      {R"({"updater":{"install_interval_seconds":"5"}})", 512ull << 20, 30},
      {R"({"updater":{"max_installer_bytes":0}})", 512ull << 20, 30},
      {R"({"updater":{"max_installer_bytes":-5}})", 512ull << 20, 30},
      // Beyond 64 bits: absent, never an exception.
      {R"({"updater":{"max_installer_bytes":1e30,)"
       R"("install_interval_seconds":1e30}})",
       512ull << 20, 30},
      {R"({"updater":{"max_installer_bytes":18446744073709551615}})",
       18446744073709551615ull, 30},
  };
  for (const Row& row : rows) {
    const UpdaterSettings settings = UpdaterSettingsFromText(row.settings);
    EXPECT_EQ(settings.max_installer_bytes, row.max_bytes) << row.settings;
    EXPECT_EQ(settings.install_interval_seconds, row.interval) << row.settings;
  }
}

TEST(TrustPolicyTest, SettingsNameThePublisherAndTheCaFile) {
  struct Row {
    const char* settings;
    const char* publisher;
    const char* ca_file;
  };
  // The default publisher is used when the settings are empty, unparsable, not an object, or give
  // an empty or non-text publisher; the CA file is taken only when it is text.
  const Row rows[] = {
      {"", "Kalmet", ""},
      {"null", "Kalmet", ""},
      {"not json", "Kalmet", ""},
      {R"({"updater":{"publisher":"Kalmet GmbH"}})", "Kalmet GmbH", ""},
      {R"({"updater":{"publisher":""}})", "Kalmet", ""},
      {R"({"updater":{"publisher":7,"trusted_ca_file":["x"]}})", "Kalmet", ""},
      {R"({"updater":{"trusted_ca_file":"/etc/kalmet/ca.pem"}})", "Kalmet",
       "/etc/kalmet/ca.pem"},
      {R"({"updater":[1]})", "Kalmet", ""},
  };
  for (const Row& row : rows) {
    platform::TrustPolicy policy = TrustPolicyFromSettings(row.settings);
    EXPECT_EQ(policy.publisher, row.publisher) << row.settings;
    EXPECT_EQ(policy.ca_file, row.ca_file) << row.settings;
  }
}

}  // namespace
}  // namespace kalmet
