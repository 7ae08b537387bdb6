/*
 * Exercises the functions of platform/files.h through a fresh temporary folder per test, plus a
 * round trip of the local-time conversions. Tests write files with WriteWholeFile and check them
 * back with ReadWholeFile, OpenFileSize, FileSize and ListFiles, building paths with PathSeparator
 * so that they hold on either system.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"

namespace kalmet::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("kalmet_files_test_");
    ASSERT_FALSE(folder_.empty());
    // Ending the folder with the separator lets every test build paths by plain concatenation, as
    // ListFiles expects of its folder argument.
    folder_ += PathSeparator();
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  std::string folder_;
};

TEST_F(FilesTest, WholeFileRoundTrip) {
  const std::string path = folder_ + "a.bin";
  std::string content;
  EXPECT_EQ(ReadWholeFile(path, &content), ReadStatus::kNotFound);
  // The length is given because the literal holds a nul, where a plain char pointer would stop
  // after "line\r\nwith"; CR, LF and nul check byte-exact reading and writing.
  const std::string bytes("line\r\nwith\0nul\n", 15);
  ASSERT_TRUE(WriteWholeFile(path, bytes));
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, bytes);
  // Five bytes over fifteen: a file not truncated would read back longer.
  ASSERT_TRUE(WriteWholeFile(path, "short"));
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, "short");
  // A missing parent folder makes the open, and so the write, fail.
  EXPECT_FALSE(WriteWholeFile(folder_ + "no" + PathSeparator() + "x", "x"));
}

TEST_F(FilesTest, OpenNoInheritModes) {
  const std::string path = folder_ + "log.txt";
  // Cleared so that the ENOENT checked next can only come from this call.
  errno = 0;
  EXPECT_EQ(OpenNoInherit(path, OpenMode::kRead), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  const std::string missing = folder_ + "no" + PathSeparator() + "x";
  EXPECT_EQ(OpenNoInherit(missing, OpenMode::kAppend), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenNoInherit(missing, OpenMode::kWrite), nullptr);

  // Appending creates the file, then adds to what is there, as bytes.
  std::FILE* file = OpenNoInherit(path, OpenMode::kAppend);
  ASSERT_NE(file, nullptr);
  std::int64_t size = -1;
  ASSERT_TRUE(OpenFileSize(file, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(std::fwrite("one\n", 1, 4, file), 4u);
  ASSERT_EQ(std::fclose(file), 0);
  file = OpenNoInherit(path, OpenMode::kAppend);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(OpenFileSize(file, &size));
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::fwrite("two\r\n", 1, 5, file), 5u);
  // Flushed first: fwrite leaves the five bytes in the stream buffer, so the size would still read
  // 4 instead of 4 + 5 = 9.
  ASSERT_EQ(std::fflush(file), 0);
  ASSERT_TRUE(OpenFileSize(file, &size));
  EXPECT_EQ(size, 9);
  ASSERT_EQ(std::fclose(file), 0);
  std::string content;
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, "one\ntwo\r\n");

  // Reading gives the bytes; writing truncates.
  file = OpenNoInherit(path, OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  // A 16-byte buffer over a 9-byte file: fread stops at end of file and returns the count read.
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), file), 9u);
  EXPECT_EQ(std::string(buffer, 9), "one\ntwo\r\n");
  std::fclose(file);
  file = OpenNoInherit(path, OpenMode::kWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite("3", 1, 1, file), 1u);
  std::fclose(file);
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, "3");
}

TEST_F(FilesTest, AppendedFileIsSharedForReadingAndWriting) {
  const std::string path = folder_ + "shared.log";
  std::FILE* first = OpenNoInherit(path, OpenMode::kAppend);
  ASSERT_NE(first, nullptr);
  std::FILE* second = OpenNoInherit(path, OpenMode::kAppend);
  ASSERT_NE(second, nullptr);
  // Each stream is flushed before the other writes, fixing the order; in append mode each write
  // lands at the current end rather than at its stream's own offset, so none overwrites another.
  std::fputs("a\n", first);
  std::fflush(first);
  std::fputs("b\n", second);
  std::fflush(second);
  std::fputs("c\n", first);
  std::fflush(first);
  // Read while both are open: every write went to the end.
  std::string content;
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, "a\nb\nc\n");
  std::fclose(second);
  std::fclose(first);
}

TEST_F(FilesTest, FoldersAreCreatedOneLevelAtATime) {
  const std::string sub = folder_ + "Logs";
  EXPECT_TRUE(CreateOneDirectory(sub));
  EXPECT_TRUE(CreateOneDirectory(sub));  // already there
  // The parent "a" is missing, so one-level creation fails.
  EXPECT_FALSE(CreateOneDirectory(folder_ + "a" + PathSeparator() + "b"));
  ASSERT_TRUE(WriteWholeFile(folder_ + "file", "x"));
  EXPECT_FALSE(CreateOneDirectory(folder_ + "file"));  // a file, not a folder
}

TEST_F(FilesTest, ListByPrefixAndSuffix) {
  // Edge cases: a wrong suffix, a wrong prefix, "KALMET_UPDATER_.log" where prefix and suffix meet
  // with nothing between (15 + 4 = 19 characters), and "KALMET_UPDATER.log", one character too
  // short.
  for (const char* name :
       {"KALMET_UPDATER_1.log", "KALMET_UPDATER_2.log", "KALMET_UPDATER_3.txt",
        "OTHER_1.log", "KALMET_UPDATER_.log", "KALMET_UPDATER.log"}) {
    ASSERT_TRUE(WriteWholeFile(folder_ + name, "x"));
  }
  // A matching folder, which ListFiles must skip.
  ASSERT_TRUE(CreateOneDirectory(folder_ + "KALMET_UPDATER_dir.log"));
  std::vector<std::string> names;
  ASSERT_TRUE(ListFiles(folder_, "KALMET_UPDATER_", ".log", &names));
  // Sorted because the listing order depends on the system.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"KALMET_UPDATER_.log",
                                             "KALMET_UPDATER_1.log",
                                             "KALMET_UPDATER_2.log"}));
  // The same vector is reused: ListFiles clears it before giving no names.
  ASSERT_TRUE(ListFiles(folder_, "NOTHING_", ".log", &names));
  EXPECT_TRUE(names.empty());
  // A missing folder is a failure, unlike an existing folder without matches.
  EXPECT_FALSE(
      ListFiles(folder_ + "missing" + PathSeparator(), "K", ".log", &names));
  RemoveFile(folder_ + "KALMET_UPDATER_dir.log");  // not a file: stays
  EXPECT_TRUE(CreateOneDirectory(folder_ + "KALMET_UPDATER_dir.log"));
}

TEST_F(FilesTest, FileSizeOfRegularFilesOnly) {
  ASSERT_TRUE(WriteWholeFile(folder_ + "five", "12345"));
  ASSERT_TRUE(WriteWholeFile(folder_ + "empty", ""));
  ASSERT_TRUE(CreateOneDirectory(folder_ + "folder"));
  const struct {
    const char* name;
    bool found;
    std::int64_t size;
  } rows[] = {
      {"five", true, 5},
      {"empty", true, 0},
      {"folder", false, -1},
      {"missing", false, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::int64_t size = -1;
    EXPECT_EQ(FileSize(folder_ + row.name, &size), row.found);
    // Stays -1 for the rows that fail: FileSize writes size only on success.
    EXPECT_EQ(size, row.size);
  }
}

TEST_F(FilesTest, RenameReplacesAndRemoveDeletes) {
  ASSERT_TRUE(WriteWholeFile(folder_ + "settings.conf", "new"));
  ASSERT_TRUE(WriteWholeFile(folder_ + "settings.conf.bak", "old"));
  // Renaming over an existing file replaces it: the target then holds "new".
  ASSERT_TRUE(RenameReplacing(folder_ + "settings.conf",
                              folder_ + "settings.conf.bak"));
  std::string content;
  EXPECT_EQ(ReadWholeFile(folder_ + "settings.conf", &content),
            ReadStatus::kNotFound);
  ASSERT_EQ(ReadWholeFile(folder_ + "settings.conf.bak", &content),
            ReadStatus::kOk);
  EXPECT_EQ(content, "new");
  EXPECT_FALSE(RenameReplacing(folder_ + "gone", folder_ + "x"));
  EXPECT_TRUE(RemoveFile(folder_ + "settings.conf.bak"));
  EXPECT_FALSE(RemoveFile(folder_ + "settings.conf.bak"));
}

TEST(ClockTest, LocalTimeRoundTrip) {
  const std::int64_t now = WallClockTicks() / kTicksPerSecond;
  // After 2020 and before 2100: the clock counts from 1970 in 100 ns.
  EXPECT_GT(now, 1577836800);
  EXPECT_LT(now, 4102444800);
  std::tm local{};
  ASSERT_TRUE(ToLocalTime(now, &local));
  std::int64_t back = 0;
  ASSERT_TRUE(FromLocalTime(local, &back));
  // Equal, or one hour off inside a repeated hour when clocks go back.
  EXPECT_TRUE(back == now || back == now - 3600 || back == now + 3600);
}

}  // namespace
}  // namespace kalmet::platform
