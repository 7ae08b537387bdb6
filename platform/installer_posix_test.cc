// Installers held as sealed copies: the bytes hashed are the bytes run, even
// when the file is changed after it was taken.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

// Copies go to a folder of the test's own.
HoldOptions CopyOptions() {
  HoldOptions options;
  options.copy_folder =
      MakeTempFolder("kalmet-copies") + PathSeparator() + "Installers";
  return options;
}

TEST(HeldInstallerTest, ChangesAfterHoldingDoNotReachTheHeldCopy) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  const std::string record = dir + "/ran.txt";
  ASSERT_TRUE(WriteWholeFile(
      path, "#!/bin/sh\necho original \"$4\" > '" + record + "'\n"));
  std::string why, before, after;
  auto held = HoldInstaller(path, CopyOptions(), &why);
  ASSERT_NE(held, nullptr) << why;
  ASSERT_TRUE(held->ComputeSha256(&before, &why));
  ASSERT_TRUE(
      WriteWholeFile(path, "#!/bin/sh\necho swapped > '" + record + "'\n"));
  ASSERT_TRUE(held->ComputeSha256(&after, &why));
  EXPECT_EQ(before, after);
  ASSERT_TRUE(held->Launch("/opt/x y", &why)) << why;
  std::string ran;
  for (int i = 0; i < 500 && ran.empty(); ++i) {
    ReadWholeFile(record, &ran);
    SleepMillis(10);
  }
  EXPECT_EQ(ran, "original /D=/opt/x y\n");
}

TEST(HeldInstallerTest, OnlyRegularFilesAreTaken) {
  std::string why;
  EXPECT_EQ(HoldInstaller("/nonexistent/setup", CopyOptions(), &why), nullptr);
  EXPECT_NE(why, "");
  const std::string dir = MakeTempFolder("kalmet-held");
  EXPECT_EQ(HoldInstaller(dir, CopyOptions(), &why), nullptr);
  // A FIFO would block an open without a writer.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(HoldInstaller(dir + "/fifo", CopyOptions(), &why), nullptr);
}

}  // namespace
}  // namespace kalmet::platform
