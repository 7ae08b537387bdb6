// POSIX: temporary folders go under $TMPDIR (else /tmp) with mode 0700, so
// that no other user may look into them or plant files there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/env.h"

namespace kalmet::platform {
namespace {

TEST(EnvPosixTest, TemporaryFoldersAreUnderTmpdirAndOnlyOurs) {
  const std::string saved = GetEnvironmentValue("TMPDIR");
  const std::string base = MakeTempFolder("kalmet-env-base-");
  ASSERT_FALSE(base.empty());
  SetEnvironmentValue("TMPDIR", base.c_str());
  const mode_t old_mask = umask(0);  // the mode must not hang on the umask
  const std::string folder = MakeTempFolder("kalmet-env-test-");
  umask(old_mask);
  SetEnvironmentValue("TMPDIR", saved.empty() ? nullptr : saved.c_str());

  EXPECT_EQ(folder.rfind(base + "/kalmet-env-test-", 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

TEST(EnvPosixTest, WithoutTmpdirTheFolderIsUnderTmp) {
  const std::string saved = GetEnvironmentValue("TMPDIR");
  SetEnvironmentValue("TMPDIR", nullptr);
  const std::string folder = MakeTempFolder("kalmet-env-test-");
  SetEnvironmentValue("TMPDIR", saved.empty() ? nullptr : saved.c_str());
  EXPECT_EQ(folder.rfind("/tmp/kalmet-env-test-", 0), 0u) << folder;
  if (!folder.empty()) std::filesystem::remove(folder);
}

}  // namespace
}  // namespace kalmet::platform
