// The POSIX side of the configuration-file seam: links, FIFOs and permission
// bits, which the Windows lane cannot make without rights of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/config_files.h"
#include "platform/env.h"

namespace kalmet::platform {
namespace {

// Reads the file as raw bytes, so the checks see exactly what is on disk; a file that cannot be
// opened gives an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConfigFilesPosixTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder; an empty name means none could be made, and the test
  // stops there.
  void SetUp() override {
    dir_ = MakeTempFolder("kalmet-config-files-posix-test-");
    ASSERT_FALSE(dir_.empty());
  }

  std::string dir_;
};

TEST_F(ConfigFilesPosixTest, ALinkedFileIsReplacedAndTheLinkStays) {
  const std::string target = dir_ + "/real.json";
  const std::string link = dir_ + "/config.json";
  ASSERT_EQ(ReplaceConfigText(target, "{}"), ConfigWrite::kOk);
  // A mode other than the default, so the check at the end shows that the replacement kept the
  // target's permission bits.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(KindOfConfig(link), ConfigKind::kRegularFile);

  // Written through the link: afterwards the link must still be a link, the target must hold the
  // new text, and its mode must still be 0640.
  ASSERT_EQ(ReplaceConfigText(link, "{\"a\": 1}"), ConfigWrite::kOk);
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadBytes(target), "{\"a\": 1}");
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ConfigFilesPosixTest, WhatIsNotARegularFileIsNeverOpened) {
  const std::string fifo = dir_ + "/fifo.json";
  const std::string dangling = dir_ + "/dangling.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link points at a name that is never created, so it dangles.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {fifo, dangling}) {
    EXPECT_EQ(KindOfConfig(path), ConfigKind::kOther) << path;
    std::string text;
    // A FIFO opened for reading would block here for want of a writer.
    EXPECT_EQ(ReadConfigText(path, &text), ConfigRead::kNotRegular) << path;
    EXPECT_EQ(ReplaceConfigText(path, "{}"), ConfigWrite::kNotRegular) << path;
    // Appending is only required to fail; which failure it reports is left open.
    EXPECT_NE(AppendConfigText(path, "", "x"), ConfigWrite::kOk) << path;
  }
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // Nothing was created through the dangling link.
  EXPECT_FALSE(PathExists(dir_ + "/nowhere"));
}

TEST_F(ConfigFilesPosixTest, OnlyExecutableRegularFilesAreProgramFiles) {
  const std::string file = dir_ + "/tool";
  ASSERT_EQ(ReplaceConfigText(file, "#!/bin/sh\n"), ConfigWrite::kOk);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(IsProgramFile(file));
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  EXPECT_TRUE(IsProgramFile(file));
  // 0700 gives the folder execute bits, so only the regular-file requirement can reject it.
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_FALSE(IsProgramFile(dir_));  // searchable, yet a folder
}

}  // namespace
}  // namespace kalmet::platform
