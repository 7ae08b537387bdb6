// Windows: an elevated run refuses a profile that belongs to another account,
// and names the folder and the account.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/user_identity.h"

namespace kalmet::platform {
namespace {

// Reads the TokenElevation flag of this process's own token; a token that cannot be opened or
// queried counts as not elevated, so the test below skips rather than fails.
bool Elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation,
                                            sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// Gives `folder` to the local system account; false when not allowed or
// not kept (Wine reports success and keeps the owner it had).
bool GiveToSystem(const std::string& folder) {
  // SECURITY_MAX_SID_SIZE is large enough for any SID, so the buffer suits the well-known local
  // system SID.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size)) {
    return false;
  }
  std::wstring wide(folder.begin(), folder.end());
  if (SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                            nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The owner is read back because a reported success does not prove the change was kept; `owner`
  // points into `descriptor`, so EqualSid must run before LocalFree.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool kept = EqualSid(owner, sid);
  LocalFree(descriptor);
  return kept;
}

TEST(UserIdentityWinTest, AnElevatedRunRefusesAnotherAccountsProfile) {
  const std::string box = MakeTempFolder("kalmet-identity-win-test-");
  ASSERT_FALSE(box.empty());
  const std::string theirs = box + "\\theirs";
  ASSERT_TRUE(CreateDirectoryA(theirs.c_str(), nullptr));
  // Without elevation nothing is refused, and without a foreign owner there is nothing to refuse,
  // so both cases skip instead of asserting.
  if (!Elevated()) GTEST_SKIP() << "not elevated: nothing is refused";
  if (!GiveToSystem(theirs)) GTEST_SKIP() << "the system keeps no other owner";
  struct Case {
    const char* name;
    ProfileFolders folders;
  };
  // The foreign folder is checked both as the profile itself and as an extra folder beside a
  // profile the test owns; either way the refusal must name `theirs`, not the profile root.
  const Case cases[] = {
      {"the profile", {theirs, {}}},
      {"a folder the environment names", {box, {theirs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    EXPECT_EQ(ActAsProfileOwner(c.folders, &refusal),
              ProfileIdentity::kRefused);
    // rfind with start 0 can only match at offset 0, so this checks that the refusal begins with
    // the prefix.
    EXPECT_EQ(refusal.rfind("an elevated run edits only its own user's "
                            "files: " +
                                theirs + " belongs to ",
                            0),
              0u)
        << refusal;
    EXPECT_NE(refusal.find("; run kalmet mcp install as that user, nothing "
                           "was changed"),
              std::string::npos)
        << refusal;
  }
  // The error_code overload does not throw on a filesystem error, so cleanup cannot end the test
  // with an exception.
  std::error_code error;
  std::filesystem::remove_all(box, error);
}

}  // namespace
}  // namespace kalmet::platform
