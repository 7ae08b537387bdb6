// What every system promises of ActAsProfileOwner: a run over its own
// profile goes on as it is, whatever the process's rights.

#include "platform/user_identity.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"

namespace kalmet::platform {
namespace {

TEST(UserIdentityTest, ARunOverItsOwnFoldersGoesOnUnchanged) {
  const std::string profile = MakeTempFolder("kalmet-identity-test-");
  ASSERT_FALSE(profile.empty());
  const std::string roaming = profile + PathSeparator() + "roaming";
  ASSERT_TRUE(CreateOneDirectory(roaming));
  struct Case {
    const char* name;
    ProfileFolders folders;
  };
  const Case cases[] = {
      {"no profile", {"", {}}},
      {"its own profile", {profile, {}}},
      {"own folders, and others not there",
       {profile, {roaming, "", profile + PathSeparator() + "missing"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    EXPECT_EQ(ActAsProfileOwner(c.folders, &refusal),
              ProfileIdentity::kUnchanged)
        << refusal;
    EXPECT_EQ(refusal, "");
  }
  RemoveFile(roaming);
}

}  // namespace
}  // namespace kalmet::platform
