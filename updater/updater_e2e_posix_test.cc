// The real kalmet-updater on POSIX: stop signals, $NOTIFY_SOCKET, the socket
// file, memory under a huge announcement, and installers signed with openssl.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "platform/installer.h"
#include "tests/signing_fixture.h"
#include "tests/updater_sandbox.h"
#include "updater/updater_system.h"

namespace kalmet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

long ResidentKib(std::intptr_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::multiset<std::string> ThreadNames(std::intptr_t pid) {
  std::multiset<std::string> names;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(folder + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              0);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // The next datagram within `timeout_ms`, or "".
  std::string Next(int timeout_ms = 10000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[256];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, n) : "";
  }

 private:
  std::string path_;
  int fd_;
};

TEST(UpdaterPosixE2eTest, HugeAnnouncementCostsNoMemory) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const std::intptr_t pid = sandbox.child().process_id();
  FrameClient warm;
  ASSERT_TRUE(warm.Connect());
  ASSERT_TRUE(warm.Send(Message("is_update_needed")));
  Json::Value reply;
  ASSERT_TRUE(warm.Read(&reply));
  const long before = ResidentKib(pid);
  ASSERT_GT(before, 0);

  FrameClient greedy;
  ASSERT_TRUE(greedy.Connect());
  // The service may close on the length before the rest is written.
  greedy.SendBytes(std::string("\xff\xff\xff\x7f", 4) +
                   std::string(64 * 1024, 'x'));
  // Another client is answered meanwhile.
  ASSERT_TRUE(warm.Send(Message("is_update_needed")));
  ASSERT_TRUE(warm.Read(&reply));
  const long after = ResidentKib(pid);
  // The accept thread, the watchdog and the one client left carry the
  // pipe's name, cut to 15 characters; the logger's writer is
  // "LoggingUtils". The greedy client's thread ends once its announcement is
  // refused, and a client thread is named just after it starts.
  std::multiset<std::string> names = ThreadNames(pid);
  for (int i = 0; i < 250 && names.count("Kalmet_Updater_") != 3; ++i) {
    platform::SleepMillis(20);
    names = ThreadNames(pid);
  }
  EXPECT_EQ(names.count("Kalmet_Updater_"), 3u);
  EXPECT_TRUE(greedy.ClosedByPeer(1000)) << "a length over 64 KiB is refused";
  EXPECT_EQ(names.count("LoggingUtils"), 1u);
  EXPECT_LT(after - before, 8 * 1024)
      << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

TEST(UpdaterPosixE2eTest, ServiceModeStopsOnSigtermWithClientsConnected) {
  UpdaterSandbox sandbox;
  NotifySocket notify(sandbox.root() + "/notify");
  ASSERT_TRUE(
      sandbox.Start({}, {"NOTIFY_SOCKET=" + sandbox.root() + "/notify"}));
  EXPECT_EQ(notify.Next(), "READY=1");
  FrameClient idle, midframe, asking;
  ASSERT_TRUE(idle.Connect());
  ASSERT_TRUE(midframe.Connect());
  ASSERT_TRUE(midframe.SendBytes(std::string("\x20\x00\x00\x00{", 5)));
  ASSERT_TRUE(asking.Connect());
  ASSERT_TRUE(asking.Send(Message("is_update_needed")));
  Json::Value reply;
  ASSERT_TRUE(asking.Read(&reply));

  ASSERT_EQ(kill(static_cast<pid_t>(sandbox.child().process_id()), SIGTERM), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  RunResult result = sandbox.Finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(idle.ClosedByPeer(2000));
  EXPECT_TRUE(midframe.ClosedByPeer(2000));
  const std::string log = sandbox.LogText();
  EXPECT_THAT(log, HasSubstr("| INFO    | Windows Service is asked to be "
                             "stopped...\n"));
  EXPECT_THAT(log, HasSubstr("| VERBOSE | UpdaterManager: destroy\n"));
  // The socket file goes with the service.
  struct stat st;
  EXPECT_NE(lstat((sandbox.pipe_dir() + "/" + kUpdaterPipe).c_str(), &st), 0);
}

TEST(UpdaterPosixE2eTest, ForegroundStopsInOrderOnSigint) {
  UpdaterSandbox sandbox;
  NotifySocket notify(sandbox.root() + "/notify");
  ASSERT_TRUE(sandbox.Start({"--no-service"},
                            {"NOTIFY_SOCKET=" + sandbox.root() + "/notify"}));
  ASSERT_EQ(kill(static_cast<pid_t>(sandbox.child().process_id()), SIGINT), 0);
  EXPECT_EQ(sandbox.Finish().exit_code, 0);
  EXPECT_THAT(sandbox.LogText(), HasSubstr("UpdaterManager: SetStopped\n"));
  // The foreground reports to no service manager.
  EXPECT_EQ(notify.Next(200), "");
}

TEST(UpdaterPosixE2eTest, StaleSocketIsReplacedAndModeIsOpenWhateverUmask) {
  UpdaterSandbox sandbox;
  const std::string path = sandbox.pipe_dir() + "/" + kUpdaterPipe;
  {
    // What a killed service leaves: a socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              0);
    close(fd);
  }
  mode_t old = umask(077);
  bool started = sandbox.Start();
  umask(old);
  ASSERT_TRUE(started);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(Message("is_update_needed")));
  Json::Value reply;
  EXPECT_TRUE(client.Read(&reply));
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

TEST(UpdaterPosixE2eTest, LiveServerOfTheNameIsNotTakenOver) {
  UpdaterSandbox sandbox;
  platform::PipeListener squatter;
  ASSERT_EQ(squatter.Listen(kUpdaterPipe, {}), platform::PipeStatus::kOk);
  ASSERT_TRUE(sandbox.Start());
  EXPECT_TRUE(
      sandbox.WaitForLog("| ERROR   | Kalmet_Updater_Service_CP create "
                         "named pipe INVALID_HANDLE_VALUE\n"));
  // The service keeps running until it is told to stop.
  ASSERT_EQ(kill(static_cast<pid_t>(sandbox.child().process_id()), SIGTERM), 0);
  EXPECT_EQ(sandbox.Finish().exit_code, 0);
  EXPECT_THAT(sandbox.LogText(), HasSubstr("UpdaterManager: SetStopped\n"));
}

// A matching digest alone launches nothing. (Under Wine the same case hangs
// the harness, not the service: the desktop process Wine starts for the
// signature check inherits the service's output pipes. There the held-file
// tests of platform/ show the CNG digest and the refusal.)
TEST(UpdaterPosixE2eTest, UnsignedInstallerWithMatchingDigestIsNotStarted) {
  UpdaterSandbox sandbox;
  const std::string installer =
      sandbox.root() + platform::PathSeparator() + "Kalmet Setup & 1.exe";
  ASSERT_TRUE(platform::WriteWholeFile(installer, "abc"));
  sandbox.SetString("InstallPath", sandbox.root());
  ASSERT_TRUE(sandbox.Start());
  const std::string digest =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(
      Message("new_install_package", {{"package_full_path", installer},
                                      {"package_target_version", "9.0"},
                                      {"package_sha256", digest}})));
  ASSERT_TRUE(client.Send(Message("start_update_install")));
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(sandbox.Pending(), 0u);
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
  const std::string log = sandbox.LogText();
  EXPECT_THAT(log, HasSubstr("| ERROR   | Expected: " + digest + "\n"));
  EXPECT_THAT(log, HasSubstr("| ERROR   | Computed: " + digest + "\n"));
  EXPECT_THAT(log, HasSubstr("| ERROR   | UpdaterManagerWindows::Install: the "
                             "signature of " +
                             installer));
  EXPECT_THAT(log, Not(HasSubstr("Launch installation of")));
}

// ---- Signed installers ------------------------------------------------------

// Certificates made once: a test CA, signers "Kalmet" and "Mallory" under
// it, and a signer "Kalmet" under a root nobody trusts.
class SignedInstallerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeRoot("TestRoot");
    pki_->MakeRoot("StrangerRoot");
    pki_->MakeSigner("kalmet", "Kalmet", "TestRoot");
    pki_->MakeSigner("mallory", "Mallory", "TestRoot");
    pki_->MakeSigner("stranger", "Kalmet", "StrangerRoot");
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    installer_ = sandbox_.root() + "/Kalmet Setup & 3.7.10.sh";
    record_ = sandbox_.root() + "/argv.txt";
    WriteInstaller("");
    sandbox_.WriteSettings("\"trusted_ca_file\":\"" + pki_->Pem("TestRoot") +
                           "\"");
    sandbox_.SetString("InstallPath", "/opt/kalmet app");
  }

  // A script installer that records its arguments, one per line.
  void WriteInstaller(const std::string& variant) {
    ASSERT_TRUE(platform::WriteWholeFile(installer_,
                                         RecordingInstaller(record_, variant)));
  }

  void Sign(const std::string& who, const std::string& form = "DER") {
    pki_->Sign(who, installer_, form);
  }

  // Hashed through a copy folder of this test's own: the machine's one is
  // shared by every test process, and each hold there removes the copies of
  // other processes as an earlier run's leftovers.
  std::string Digest() {
    platform::HoldOptions options;
    options.copy_folder = sandbox_.root() + "/digest-copies";
    std::string digest, why;
    std::unique_ptr<platform::HeldInstaller> held =
        platform::HoldInstaller(installer_, options, &why);
    EXPECT_TRUE(held != nullptr && held->ComputeSha256(&digest, &why)) << why;
    return digest;
  }

  // Announces the installer with `digest`, asks for the install, and tells
  // whether the service kept the connection (a successful launch).
  bool AnnounceAndInstall(const std::string& digest,
                          const std::function<void()>& before_install = {}) {
    return kalmet::testing::AnnounceAndInstall(installer_, digest,
                                               before_install);
  }

  // The recorded arguments, waiting up to `timeout_ms` for the installer.
  std::string Recorded(int timeout_ms) {
    return WaitForFileText(record_, timeout_ms);
  }

  static TestPki* pki_;
  UpdaterSandbox sandbox_;
  std::string installer_;
  std::string record_;
};

TestPki* SignedInstallerTest::pki_ = nullptr;

TEST_F(SignedInstallerTest, MatchingDigestAndSignatureLaunchTheInstaller) {
  for (const char* form : {"DER", "PEM"}) {
    SCOPED_TRACE(form);
    platform::RemoveFile(record_);
    WriteInstaller(form);
    Sign("kalmet", form);
    ASSERT_TRUE(sandbox_.Start());
    EXPECT_TRUE(AnnounceAndInstall(Digest()));
    EXPECT_EQ(Recorded(10000), "/S\n/U\n/R\n/D=/opt/kalmet app\n");
    EXPECT_EQ(sandbox_.Pending(), 0u);
    EXPECT_EQ(sandbox_.StopService().exit_code, 0);
    const std::string log = sandbox_.LogText();
    EXPECT_THAT(log,
                HasSubstr("| INFO    | Launch installation of " + installer_ +
                          " with parameters /S /U /R /D=/opt/kalmet "
                          "app\n"));
    EXPECT_THAT(log, HasSubstr("| ERROR   | Expected: " + Digest() + "\n"));
    EXPECT_THAT(log, HasSubstr("| ERROR   | Computed: " + Digest() + "\n"));
  }
}

// The service waits for the installer it launched in a thread of its own and
// logs how it ended; an installer that stops the service has its outcome
// logged by the next start, from setup.log in the install folder.
TEST_F(SignedInstallerTest, TheInstallersOutcomeReachesTheServicesLog) {
  ASSERT_TRUE(platform::WriteWholeFile(installer_, "#!/bin/sh\nexit 3\n"));
  Sign("kalmet");
  ASSERT_TRUE(sandbox_.Start());
  EXPECT_TRUE(AnnounceAndInstall(Digest()));
  EXPECT_TRUE(sandbox_.WaitForLog(
      "| ERROR   | UpdaterManagerWindows: the installer " + installer_ +
      " ended with exit code 3 (refused: a newer version is installed).\n"));
  EXPECT_EQ(sandbox_.StopService().exit_code, 0);

  const std::string folder = platform::MakeTempFolder("kalmet-install");
  const std::string log = folder + "/setup.log";
  ASSERT_TRUE(platform::WriteWholeFile(
      installer_,
      "#!/bin/sh\nprintf 't | setup 9 | started with: %s\\r\\n' \"$*\" >> '" +
          log +
          "'\nkill -TERM $PPID\nsleep 1\n"
          "printf 't | setup 9 | exit code 0: installed\\r\\n' >> '" +
          log + "'\n"));
  Sign("kalmet");
  ASSERT_TRUE(sandbox_.Start());
  // The installer stops the service at once: the reply may never come.
  AnnounceAndInstall(Digest(),
                     [&] { sandbox_.SetString("InstallPath", folder); });
  EXPECT_EQ(sandbox_.Finish().exit_code, 0);
  EXPECT_THAT(sandbox_.LogText(),
              HasSubstr("the installer " + installer_ +
                        " still runs as the service stops; the next start "
                        "logs its outcome from setup.log.\n"));
  ASSERT_TRUE(sandbox_.Start());
  EXPECT_TRUE(sandbox_.WaitForLog(
      "| INFO    | UpdaterManagerWindows: the installer launched before the "
      "service stopped ended with exit code 0 (installed). setup.log: t | "
      "setup 9 | started with: /S /U /R /D=" +
      folder + "\n"));
  EXPECT_EQ(sandbox_.StopService().exit_code, 0);
}

TEST_F(SignedInstallerTest, NothingLaunchesUnlessDigestAndSignatureHold) {
  struct Row {
    const char* name;
    std::function<void(SignedInstallerTest*)> arrange;
    std::function<std::string(SignedInstallerTest*)> digest;
    std::function<void(SignedInstallerTest*)> before_install;
    const char* line;
  };
  auto good = [](SignedInstallerTest* t) { return t->Digest(); };
  const Row rows[] = {
      {"wrong digest", [](SignedInstallerTest* t) { t->Sign("kalmet"); },
       [](SignedInstallerTest*) { return std::string(64, '0'); }, nullptr,
       "SHA256 hash mismatch. Trying to reset PendingUpdate..."},
      {"upper-case digest", [](SignedInstallerTest* t) { t->Sign("kalmet"); },
       [](SignedInstallerTest* t) {
         std::string d = t->Digest();
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         return d;
       },
       nullptr, "SHA256 hash mismatch. Trying to reset PendingUpdate..."},
      {"no signature", [](SignedInstallerTest*) {}, good, nullptr,
       "no signature file"},
      {"another publisher", [](SignedInstallerTest* t) { t->Sign("mallory"); },
       good, nullptr, "not from the publisher \"Kalmet\""},
      {"untrusted root", [](SignedInstallerTest* t) { t->Sign("stranger"); },
       good, nullptr, "signature not valid"},
      {"signature of other bytes",
       [](SignedInstallerTest* t) {
         t->Sign("kalmet");
         t->WriteInstaller("changed after signing");
       },
       good, nullptr, "signature not valid"},
      {"swapped after announcement",
       [](SignedInstallerTest* t) { t->Sign("kalmet"); }, good,
       [](SignedInstallerTest* t) { t->WriteInstaller("swapped"); },
       "SHA256 hash mismatch. Trying to reset PendingUpdate..."},
  };
  // One client tries installer after installer: no interval between them.
  sandbox_.WriteSettings("\"trusted_ca_file\":\"" + pki_->Pem("TestRoot") +
                         "\",\"install_interval_seconds\":0");
  ASSERT_TRUE(sandbox_.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::RemoveFile(installer_ + ".p7s");
    WriteInstaller(row.name);
    row.arrange(this);
    auto before = [&] {
      if (row.before_install) row.before_install(this);
    };
    EXPECT_FALSE(AnnounceAndInstall(row.digest(this), before));
    EXPECT_EQ(sandbox_.Pending(), 0u);
    EXPECT_TRUE(sandbox_.WaitForLog(row.line));
  }
  EXPECT_EQ(sandbox_.StopService().exit_code, 0);
  EXPECT_EQ(Recorded(300), "");
}

}  // namespace
}  // namespace kalmet::testing
