// POSIX: the files of platform/files.h are opened close-on-exec, so the
// installers the update service starts inherit none of them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "tests/descriptors_posix.h"

namespace kalmet::platform {
namespace {

using ::kalmet::testing::DescriptorsOf;

// The descriptors on `path` other than `except`, waiting up to ten seconds
// for one to appear (another thread is opening it).
std::vector<int> AwaitDescriptorsOf(const std::string& path, int except) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<int> found;
  while ((found = DescriptorsOf(path, except)).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return found;
}

bool CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class FilesPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("kalmet_files_posix_test_");
    ASSERT_FALSE(folder_.empty());
    folder_ += '/';
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  std::string folder_;
};

TEST_F(FilesPosixTest, OpenedFilesAreCloseOnExec) {
  const std::string path = folder_ + "file";
  // The check tells the two apart: fopen alone is inherited.
  std::FILE* plain = std::fopen(path.c_str(), "ab");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(CloseOnExec(fileno(plain)));
  std::fclose(plain);
  for (OpenMode mode : {OpenMode::kAppend, OpenMode::kRead, OpenMode::kWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::FILE* file = OpenNoInherit(path, mode);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(CloseOnExec(fileno(file)));
    std::fclose(file);
  }
}

TEST_F(FilesPosixTest, NewFilesOnlyTheOwnerWritesWhenAppending) {
  const mode_t old_mask = umask(0);
  std::FILE* log = OpenNoInherit(folder_ + "log", OpenMode::kAppend);
  std::FILE* data = OpenNoInherit(folder_ + "data", OpenMode::kWrite);
  const bool owned =
      WriteWholeFile(folder_ + "owned", "x", OpenMode::kWriteOwnerOnly);
  umask(022);
  std::FILE* masked = OpenNoInherit(folder_ + "masked", OpenMode::kWrite);
  umask(old_mask);
  ASSERT_NE(log, nullptr);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(masked, nullptr);
  ASSERT_TRUE(owned);
  std::fclose(log);
  std::fclose(data);
  std::fclose(masked);
  struct stat info {};
  ASSERT_EQ(stat((folder_ + "log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Written whole: as fopen creates, less the umask.
  ASSERT_EQ(stat((folder_ + "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ASSERT_EQ(stat((folder_ + "masked").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Written whole for the owner alone: as a log, whatever the umask.
  ASSERT_EQ(stat((folder_ + "owned").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(FilesPosixTest, FileSizeOfAFifoIsNotTold) {
  const std::string fifo = folder_ + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::int64_t size = -1;
  EXPECT_FALSE(FileSize(fifo, &size));  // and returns: nothing opened it
  EXPECT_EQ(size, -1);
}

// A FIFO holds ReadWholeFile and WriteWholeFile in the middle of their work,
// their descriptor open.
TEST_F(FilesPosixTest, WholeFileReadHoldsACloseOnExecDescriptor) {
  const std::string fifo = folder_ + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ReadStatus status = ReadStatus::kFailed;
  std::string content;
  std::thread reader([&] { status = ReadWholeFile(fifo, &content); });
  const int writer = open(fifo.c_str(), O_WRONLY);  // waits for the reader
  ASSERT_GE(writer, 0);
  const std::vector<int> fds = AwaitDescriptorsOf(fifo, writer);
  EXPECT_EQ(fds.size(), 1u);
  for (int fd : fds) EXPECT_TRUE(CloseOnExec(fd));
  EXPECT_FALSE(CloseOnExec(writer));  // opened without O_CLOEXEC
  ASSERT_EQ(write(writer, "data", 4), 4);
  close(writer);  // end of file for the reader
  reader.join();
  EXPECT_EQ(status, ReadStatus::kOk);
  EXPECT_EQ(content, "data");
}

TEST_F(FilesPosixTest, WholeFileWriteHoldsACloseOnExecDescriptor) {
  const std::string fifo = folder_ + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // More than a pipe holds: the writer waits for this test to read.
  const std::string bytes(4 << 20, 'x');
  bool written = false;
  std::thread writer([&] { written = WriteWholeFile(fifo, bytes); });
  const int reader = open(fifo.c_str(), O_RDONLY);  // waits for the writer
  ASSERT_GE(reader, 0);
  const std::vector<int> fds = AwaitDescriptorsOf(fifo, reader);
  EXPECT_EQ(fds.size(), 1u);
  for (int fd : fds) EXPECT_TRUE(CloseOnExec(fd));
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(reader, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(reader);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), bytes.size());
}

}  // namespace
}  // namespace kalmet::platform
