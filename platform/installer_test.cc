// Held installers on both systems: the digest of the held bytes, and a file
// changed after it was taken.

#include "platform/installer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace kalmet::platform {
namespace {

// Copies go to a folder of the test's own.
HoldOptions CopyOptions() {
  HoldOptions options;
  options.copy_folder =
      MakeTempFolder("kalmet-copies") + PathSeparator() + "Installers";
  return options;
}

TEST(HeldInstallerTest, DigestsAreLowerCaseSha256) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const struct {
    std::string content;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(3 << 20, 'a'),
       "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(WriteWholeFile(dir + PathSeparator() + "f", row.content));
    std::string why, digest;
    auto held = HoldInstaller(dir + PathSeparator() + "f", CopyOptions(), &why);
    ASSERT_NE(held, nullptr) << why;
    ASSERT_TRUE(held->ComputeSha256(&digest, &why)) << why;
    EXPECT_EQ(digest, row.digest);
  }
}

TEST(HeldInstallerTest, HeldBytesStayWhateverHappensToTheFile) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + PathSeparator() + "Kalmet Setup & 1.exe";
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  std::string why, digest;
  auto held = HoldInstaller(path, CopyOptions(), &why);
  ASSERT_NE(held, nullptr) << why;
  // Windows refuses the write and the removal while the file is held; POSIX
  // allows them, but they do not reach the held copy.
  WriteWholeFile(path, "swapped");
  RemoveFile(path);
  ASSERT_TRUE(held->ComputeSha256(&digest, &why)) << why;
  EXPECT_EQ(digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Unsigned bytes never pass the signature check.
  EXPECT_FALSE(held->VerifySignature(TrustPolicy{"Kalmet", "", ""}, &why));
  EXPECT_NE(why, "");
}

}  // namespace
}  // namespace kalmet::platform
