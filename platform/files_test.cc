#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    folder_ += PathSeparator();
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  std::string folder_;
};

TEST_F(FilesTest, WholeFileRoundTrip) {
  const std::string path = folder_ + "a.bin";
  std::string content;
  EXPECT_EQ(ReadWholeFile(path, &content), ReadStatus::kNotFound);
  const std::string bytes("line\r\nwith\0nul\n", 15);
  ASSERT_TRUE(WriteWholeFile(path, bytes));
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, bytes);
  ASSERT_TRUE(WriteWholeFile(path, "short"));
  ASSERT_EQ(ReadWholeFile(path, &content), ReadStatus::kOk);
  EXPECT_EQ(content, "short");
  EXPECT_FALSE(WriteWholeFile(folder_ + "no" + PathSeparator() + "x", "x"));
}

TEST_F(FilesTest, FoldersAreCreatedOneLevelAtATime) {
  const std::string sub = folder_ + "Logs";
  EXPECT_TRUE(CreateOneDirectory(sub));
  EXPECT_TRUE(CreateOneDirectory(sub));  // already there
  EXPECT_FALSE(CreateOneDirectory(folder_ + "a" + PathSeparator() + "b"));
  ASSERT_TRUE(WriteWholeFile(folder_ + "file", "x"));
  EXPECT_FALSE(CreateOneDirectory(folder_ + "file"));  // a file, not a folder
}

TEST_F(FilesTest, ListByPrefixAndSuffix) {
  for (const char* name :
       {"KALMET_UPDATER_1.log", "KALMET_UPDATER_2.log", "KALMET_UPDATER_3.txt",
        "OTHER_1.log", "KALMET_UPDATER_.log", "KALMET_UPDATER.log"}) {
    ASSERT_TRUE(WriteWholeFile(folder_ + name, "x"));
  }
  ASSERT_TRUE(CreateOneDirectory(folder_ + "KALMET_UPDATER_dir.log"));
  std::vector<std::string> names;
  ASSERT_TRUE(ListFiles(folder_, "KALMET_UPDATER_", ".log", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"KALMET_UPDATER_.log",
                                             "KALMET_UPDATER_1.log",
                                             "KALMET_UPDATER_2.log"}));
  ASSERT_TRUE(ListFiles(folder_, "NOTHING_", ".log", &names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(
      ListFiles(folder_ + "missing" + PathSeparator(), "K", ".log", &names));
  RemoveFile(folder_ + "KALMET_UPDATER_dir.log");  // not a file: stays
  EXPECT_TRUE(CreateOneDirectory(folder_ + "KALMET_UPDATER_dir.log"));
}

TEST_F(FilesTest, RenameReplacesAndRemoveDeletes) {
  ASSERT_TRUE(WriteWholeFile(folder_ + "settings.conf", "new"));
  ASSERT_TRUE(WriteWholeFile(folder_ + "settings.conf.bak", "old"));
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
