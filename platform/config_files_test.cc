// The configuration-file seam's contract, the same on both systems: the
// user's folders from the environment, what a path names, whole reads of
// regular files only, and replacements that never leave half a file.

#include "platform/config_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kalmet::platform {
namespace {

#ifdef _WIN32
// Text on disk as the C runtime's text mode writes it.
constexpr char kDiskLineEnd[] = "\r\n";
constexpr char kProfileVar[] = "USERPROFILE";
constexpr char kRoamingVar[] = "APPDATA";
constexpr char kLocalVar[] = "LOCALAPPDATA";
constexpr char kRoamingTail[] = "/AppData/Roaming";
constexpr char kLocalFromEnvironment[] = "/local/ada";
constexpr bool kPlainFilesAreProgramFiles = true;
#else
constexpr char kDiskLineEnd[] = "\n";
constexpr char kProfileVar[] = "HOME";
constexpr char kRoamingVar[] = "XDG_CONFIG_HOME";
// No local folder on POSIX: the variable is read by nobody.
constexpr char kLocalVar[] = "KALMET_TEST_NO_LOCAL_FOLDER";
constexpr char kRoamingTail[] = "/.config";
constexpr char kLocalFromEnvironment[] = "";
constexpr bool kPlainFilesAreProgramFiles = false;
#endif

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("kalmet-config-files-test-");
    ASSERT_FALSE(dir_.empty());
  }

  std::string dir_;
};

TEST_F(ConfigFilesTest, EnvironmentValuesAreFoundOrNot) {
  std::string value = "unchanged";
  SetEnvironmentValue("KALMET_TEST_LOOKUP", nullptr);
  EXPECT_FALSE(LookupEnvironmentUtf8("KALMET_TEST_LOOKUP", &value));
  SetEnvironmentValue("KALMET_TEST_LOOKUP", "C:\\Users\\a b");
  ASSERT_TRUE(LookupEnvironmentUtf8("KALMET_TEST_LOOKUP", &value));
  EXPECT_EQ(value, "C:\\Users\\a b");
  SetEnvironmentValue("KALMET_TEST_LOOKUP", nullptr);
}

TEST_F(ConfigFilesTest, UserFoldersComeFromTheEnvironment) {
  const std::string saved[3] = {GetEnvironmentValue(kProfileVar),
                                GetEnvironmentValue(kRoamingVar),
                                GetEnvironmentValue(kLocalVar)};
  SetEnvironmentValue(kProfileVar, "/home/ada");
  SetEnvironmentValue(kRoamingVar, "/roaming/ada");
  SetEnvironmentValue(kLocalVar, "/local/ada");
  UserFolders folders = GetUserFolders();
  EXPECT_EQ(folders.profile, "/home/ada");
  EXPECT_EQ(folders.roaming, "/roaming/ada");
  EXPECT_EQ(folders.local, kLocalFromEnvironment);

  // Without a roaming folder it is found under the profile, and a missing
  // local folder stays empty rather than made up.
  SetEnvironmentValue(kRoamingVar, nullptr);
  SetEnvironmentValue(kLocalVar, nullptr);
  folders = GetUserFolders();
  EXPECT_EQ(folders.roaming, std::string("/home/ada") + kRoamingTail);
  EXPECT_EQ(folders.local, "");

  const char* vars[3] = {kProfileVar, kRoamingVar, kLocalVar};
  for (int i = 0; i < 3; ++i) {
    SetEnvironmentValue(vars[i], saved[i].empty() ? nullptr : saved[i].c_str());
  }
}

TEST_F(ConfigFilesTest, WhatAPathNames) {
  const std::string file = dir_ + "/config.json";
  const std::string folder = dir_ + "/folder";
  const std::string missing = dir_ + "/missing";
  WriteBytes(file, "{}");
  ASSERT_TRUE(MakeOneFolder(folder));
  EXPECT_FALSE(MakeOneFolder(folder));              // already there
  EXPECT_FALSE(MakeOneFolder(missing + "/child"));  // no parent

  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(folder));
  EXPECT_FALSE(PathExists(missing));

  EXPECT_EQ(KindOfConfig(file), ConfigKind::kRegularFile);
  EXPECT_EQ(KindOfConfig(folder), ConfigKind::kOther);
  EXPECT_EQ(KindOfConfig(missing), ConfigKind::kMissing);
  EXPECT_EQ(KindOfConfig(missing + "/below"), ConfigKind::kMissing);

  EXPECT_FALSE(IsProgramFile(missing));
  EXPECT_EQ(IsProgramFile(file), kPlainFilesAreProgramFiles);

  std::string name = "unchanged";
  WriteBytes(dir_ + "/Claude_1234abcd", "");
  ASSERT_TRUE(FirstEntryStartingWith(dir_ + "/", "Claude_", &name));
  EXPECT_EQ(name, "Claude_1234abcd");
  EXPECT_FALSE(FirstEntryStartingWith(dir_ + "/", "Cursor_", &name));
  EXPECT_FALSE(FirstEntryStartingWith(missing + "/", "Claude_", &name));
}

TEST_F(ConfigFilesTest, OnlyRegularFilesAreRead) {
  const std::string file = dir_ + "/settings.json";
  std::string text = "unchanged";
  EXPECT_EQ(ReadConfigText(file, &text), ConfigRead::kMissing);

  WriteBytes(file, std::string("{\"a\": 1,") + kDiskLineEnd + " \"b\": 2}" +
                       kDiskLineEnd);
  ASSERT_EQ(ReadConfigText(file, &text), ConfigRead::kOk);
  EXPECT_EQ(text, "{\"a\": 1,\n \"b\": 2}\n");

  WriteBytes(file, "");
  ASSERT_EQ(ReadConfigText(file, &text), ConfigRead::kOk);
  EXPECT_EQ(text, "");

  ASSERT_TRUE(MakeOneFolder(dir_ + "/folder"));
  EXPECT_EQ(ReadConfigText(dir_ + "/folder", &text), ConfigRead::kNotRegular);
}

TEST_F(ConfigFilesTest, AReplacementIsWholeAndLeavesNoTemporaryFile) {
  const std::string file = dir_ + "/config.json";
  const std::string temporary = TemporaryPathFor(file);
  EXPECT_EQ(temporary, file + ".kalmet-tmp");

  // A new file, then a shorter text over a longer one.
  ASSERT_EQ(ReplaceConfigText(file, "{\n  \"servers\": {}\n}\n"),
            ConfigWrite::kOk);
  EXPECT_EQ(ReadBytes(file), std::string("{") + kDiskLineEnd +
                                 "  \"servers\": {}" + kDiskLineEnd + "}" +
                                 kDiskLineEnd);
  ASSERT_EQ(ReplaceConfigText(file, "{}"), ConfigWrite::kOk);
  EXPECT_EQ(ReadBytes(file), "{}");
  EXPECT_FALSE(PathExists(temporary));

  // A temporary file left by a killed run is not in the way, and its
  // content does not leak into the result.
  WriteBytes(temporary, "stale stale stale stale");
  ASSERT_EQ(ReplaceConfigText(file, "[]"), ConfigWrite::kOk);
  EXPECT_EQ(ReadBytes(file), "[]");
  EXPECT_FALSE(PathExists(temporary));
}

TEST_F(ConfigFilesTest, AFailedReplacementLeavesEverythingAsItWas) {
  // A folder at the path is never replaced.
  const std::string folder = dir_ + "/config.json";
  ASSERT_TRUE(MakeOneFolder(folder));
  EXPECT_EQ(ReplaceConfigText(folder, "{}"), ConfigWrite::kNotRegular);
  EXPECT_EQ(KindOfConfig(folder), ConfigKind::kOther);
  EXPECT_FALSE(PathExists(TemporaryPathFor(folder)));
  EXPECT_EQ(AppendConfigText(folder, "", "x"), ConfigWrite::kNotRegular);
  EXPECT_EQ(KindOfConfig(folder), ConfigKind::kOther);

  // No folder to write the temporary file in.
  const std::string orphan = dir_ + "/missing/config.json";
  EXPECT_EQ(ReplaceConfigText(orphan, "{}"), ConfigWrite::kCannotWrite);
  EXPECT_FALSE(PathExists(dir_ + "/missing"));
  EXPECT_NE(AppendConfigText(orphan, "", "x"), ConfigWrite::kOk);
}

TEST_F(ConfigFilesTest, AppendingCreatesOrExtends) {
  const std::string file = dir_ + "/config.toml";
  ASSERT_EQ(AppendConfigText(file, "", "[a]\n"), ConfigWrite::kOk);
  ASSERT_EQ(AppendConfigText(file, "[a]\n", "x = 1\n"), ConfigWrite::kOk);
  std::string text;
  ASSERT_EQ(ReadConfigText(file, &text), ConfigRead::kOk);
  EXPECT_EQ(text, "[a]\nx = 1\n");
  EXPECT_EQ(ReadBytes(file),
            std::string("[a]") + kDiskLineEnd + "x = 1" + kDiskLineEnd);
  EXPECT_FALSE(PathExists(TemporaryPathFor(file)));
}

}  // namespace
}  // namespace kalmet::platform
