// The environment seam's contract, the same on both systems: a variable set
// here is read back here and inherited by children started afterwards, a
// removed one is gone for both, and every temporary folder is new and empty.

#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/child_runner.h"

namespace kalmet::platform {
namespace {

namespace fs = std::filesystem;

// Started by ChildrenInheritWhatWasSetAndNotWhatWasRemoved: prints
// "NAME=[value]" for each name after the filter; otherwise nothing to do.
TEST(EnvChild, PrintsValues) {
  if (GetEnvironmentValue("KALMET_ENV_CHILD") != "1") GTEST_SKIP();
  const std::vector<std::string> args = ::testing::internal::GetArgvs();
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::printf("%s=[%s]\n", args[i].c_str(),
                GetEnvironmentValue(args[i]).c_str());
  }
  std::fflush(stdout);
}

TEST(EnvTest, WhatIsSetIsReadBackAndWhatIsRemovedIsGone) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"with spaces and = signs", "with spaces and = signs"},
      {"replaced", "replaced"},  // a second set replaces the first
      {nullptr, ""},             // removed
      {nullptr, ""},             // removing what is gone is no error
      {"back again", "back again"},
  };
  const std::string name = "KALMET_ENV_TEST_VALUE";
  for (const Case& c : cases) {
    SetEnvironmentValue(name, c.value);
    EXPECT_EQ(GetEnvironmentValue(name), c.expected)
        << (c.value ? c.value : "(removed)");
  }
  SetEnvironmentValue(name, nullptr);
  EXPECT_EQ(GetEnvironmentValue("KALMET_ENV_TEST_NEVER_SET"), "");
}

TEST(EnvTest, ChildrenInheritWhatWasSetAndNotWhatWasRemoved) {
  SetEnvironmentValue("KALMET_ENV_TEST_SET", "inherited value");
  SetEnvironmentValue("KALMET_ENV_TEST_GONE", "soon gone");
  SetEnvironmentValue("KALMET_ENV_TEST_GONE", nullptr);
  testing::Child child;
  ASSERT_TRUE(
      child.Start({OwnExecutablePath(), "--gtest_filter=EnvChild.PrintsValues",
                   "KALMET_ENV_TEST_SET", "KALMET_ENV_TEST_GONE"},
                  {"KALMET_ENV_CHILD=1"}));
  const testing::RunResult result = child.Wait();
  SetEnvironmentValue("KALMET_ENV_TEST_SET", nullptr);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("KALMET_ENV_TEST_SET=[inherited value]\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("KALMET_ENV_TEST_GONE=[]\n"), std::string::npos)
      << result.out;
}

TEST(EnvTest, EachTemporaryFolderIsNewEmptyAndNamedWithThePrefix) {
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    const std::string folder = MakeTempFolder("kalmet-env-test-");
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(made.insert(folder).second) << "given twice: " << folder;
    const fs::path path(folder);
    EXPECT_TRUE(path.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(path)) << folder;
    EXPECT_TRUE(fs::is_empty(path)) << folder;
    EXPECT_EQ(path.filename().string().rfind("kalmet-env-test-", 0), 0u)
        << folder;
    // The folder is ours to use.
    const std::string file = folder + PathSeparator() + "x";
    EXPECT_TRUE(WriteWholeFile(file, "x"));
  }
  for (const std::string& folder : made) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

TEST(EnvTest, NoTemporaryFolderWhereTheSystemsOneIsMissing) {
  // TMPDIR on POSIX, TMP then TEMP on Windows.
  const char* names[] = {"TMPDIR", "TMP", "TEMP"};
  std::vector<std::string> saved;
  for (const char* n : names) saved.push_back(GetEnvironmentValue(n));
  const std::string base = MakeTempFolder("kalmet-env-test-");
  ASSERT_FALSE(base.empty());
  const std::string missing =
      base + PathSeparator() + "missing" + PathSeparator();
  for (const char* n : names) SetEnvironmentValue(n, missing.c_str());
  const std::string folder = MakeTempFolder("kalmet-env-test-");
  for (std::size_t i = 0; i < saved.size(); ++i) {
    SetEnvironmentValue(names[i],
                        saved[i].empty() ? nullptr : saved[i].c_str());
  }
  EXPECT_EQ(folder, "");
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace kalmet::platform
