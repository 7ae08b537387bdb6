// POSIX: the installers the update service starts do not inherit its log
// file, and what the logger creates is written only by its owner, whatever
// the umask.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging_utils.h"
#include "platform/env.h"
#include "tests/descriptors_posix.h"
#include "tests/fake_logging_env.h"

extern char** environ;

namespace kalmet {
namespace {

using ::kalmet::testing::DescriptorsOf;

bool CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Whether a child started now (posix_spawn, as the update service starts
// installers) has descriptor `fd` open.
bool ChildHas(int fd) {
  const std::string script =
      "test -e /proc/$$/fd/" + std::to_string(fd) + " && exit 0; exit 1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr,
                  const_cast<char* const*>(argv), environ) != 0) {
    ADD_FAILURE() << "no /bin/sh";
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LoggerPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::MakeTempFolder("kalmet_logging_posix_test_");
    ASSERT_FALSE(root_.empty());
    root_ += '/';
    auto env = std::make_unique<FakeLoggingEnv>(root_ + "Kalmet/");
    env_ = env.get();
    pending_env_ = std::move(env);
  }
  void TearDown() override {
    logger_.reset();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  LoggingUtils& Start() {
    logger_ = std::make_unique<LoggingUtils>(std::move(pending_env_));
    return *logger_;
  }

  std::string root_;
  std::unique_ptr<FakeLoggingEnv> pending_env_;
  FakeLoggingEnv* env_ = nullptr;
  std::unique_ptr<LoggingUtils> logger_;
};

TEST_F(LoggerPosixTest, LogFileIsNotInherited) {
  LoggingUtils& logger = Start();
  logger.Log(Severity::kInfo, "opened");
  logger.Flush();
  const std::string first = logger.current_file_path();
  std::vector<int> fds = DescriptorsOf(first);
  ASSERT_EQ(fds.size(), 1u) << first;
  EXPECT_TRUE(CloseOnExec(fds[0]));
  EXPECT_FALSE(ChildHas(fds[0]));

  // The check tells the two apart: a descriptor without the flag is seen.
  const int inherited = open(first.c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  EXPECT_FALSE(CloseOnExec(inherited));
  EXPECT_TRUE(ChildHas(inherited));
  close(inherited);

  // The next day's file too; the first one is closed.
  env_->SetTime(2024, 5, 7, 9, 0, 0);
  logger.Log(Severity::kInfo, "next day");
  logger.Flush();
  const std::string second = logger.current_file_path();
  ASSERT_NE(second, first);
  EXPECT_TRUE(DescriptorsOf(first).empty());
  fds = DescriptorsOf(second);
  ASSERT_EQ(fds.size(), 1u) << second;
  EXPECT_TRUE(CloseOnExec(fds[0]));
  EXPECT_FALSE(ChildHas(fds[0]));
}

TEST_F(LoggerPosixTest, LogFileIsWrittenOnlyByItsOwner) {
  const mode_t old_mask = umask(0);
  LoggingUtils& logger = Start();
  umask(old_mask);
  logger.Flush();
  struct stat info {};
  ASSERT_EQ(stat(logger.current_file_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// On the real machine: settings.conf names the publisher and the CA the
// service trusts, so nobody else may write it, even with a umask of 0.
TEST_F(LoggerPosixTest, WhatTheLoggerCreatesOnlyItsOwnerWrites) {
  const std::string saved = platform::GetEnvironmentValue("XDG_DATA_HOME");
  platform::SetEnvironmentValue("XDG_DATA_HOME", root_.c_str());
  const mode_t old_mask = umask(0);
  std::string log_path;
  {
    LoggingUtils logger{std::unique_ptr<LoggingEnv>()};
    logger.Flush();
    log_path = logger.current_file_path();
  }
  umask(old_mask);
  platform::SetEnvironmentValue("XDG_DATA_HOME",
                                saved.empty() ? nullptr : saved.c_str());
  const struct {
    std::string path;
    mode_t mode;
  } rows[] = {
      {root_ + "Kalmet", 0755},
      {root_ + "Kalmet/settings.conf", 0644},
      {root_ + "Kalmet/Logs", 0755},
      {log_path, 0644},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    struct stat info {};
    ASSERT_EQ(lstat(row.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.mode);
  }
  EXPECT_EQ(log_path.rfind(root_ + "Kalmet/Logs/KALMET_UPDATER_", 0), 0u);
}

}  // namespace
}  // namespace kalmet
