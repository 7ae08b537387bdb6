// Windows: a pipe client's token, impersonated on one thread around an open
// when the client allows it, and checked against the file's own security
// descriptor when it connected for identification only.
#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <gtest/gtest.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/peer_identity.h"
#include "platform/peer_identity_win.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr char kPipe[] = "kalmet-peer-identity-win";
constexpr char kPipePath[] = "\\\\.\\pipe\\kalmet-peer-identity-win";

// Whether the calling thread impersonates anyone.
bool ThreadHasToken() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    return false;
  }
  CloseHandle(token);
  return true;
}

// A client of this process that opens the pipe with `flags` (the security
// quality of service it grants) and writes one byte; its identity as the
// server takes it.
std::unique_ptr<PeerIdentity> TakeIdentity(DWORD flags, std::string* why) {
  PipeListener listener;
  if (listener.Listen(kPipe, PipeListenOptions()) != PipeStatus::kOk) {
    *why = "cannot serve the pipe";
    return nullptr;
  }
  std::thread client([flags] {
    HANDLE pipe = CreateFileA(kPipePath, GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    char byte = 'x';
    WriteFile(pipe, &byte, 1, &done, nullptr);
    while (ReadFile(pipe, &byte, 1, &done, nullptr) && done > 0) {
    }
    CloseHandle(pipe);
  });
  std::unique_ptr<PeerIdentity> identity;
  PipeHandle server = kInvalidPipe;
  if (listener.Accept(&server) == PipeStatus::kOk) {
    char byte = 0;
    std::size_t got = 0;
    if (PipeRead(server, &byte, 1, &got) == PipeStatus::kOk) {
      identity = TakePipePeerIdentity(server, why);
    }
    EXPECT_FALSE(ThreadHasToken()) << "the taking thread is itself again";
    PipeServerClose(server);
  }
  client.join();
  listener.Close();
  return identity;
}

TEST(PeerIdentityWinTest, AnImpersonatingThreadIsItselfAgainAfterwards) {
  std::string why;
  // No quality of service asked for: the client may be impersonated.
  auto identity = TakeIdentity(0, &why);
  ASSERT_NE(identity, nullptr) << why;
  EXPECT_NE(identity->description().find("impersonation level"),
            std::string::npos)
      << identity->description();
  bool other_has_token = true;
  {
    ActAsPeer peer(*identity);
    ASSERT_TRUE(peer.ok()) << peer.why();
    EXPECT_TRUE(ThreadHasToken());
    std::thread other([&] { other_has_token = ThreadHasToken(); });
    other.join();
    ASSERT_TRUE(peer.Return(&why)) << why;
    EXPECT_FALSE(ThreadHasToken());
  }
  EXPECT_FALSE(other_has_token) << "only the acting thread impersonates";
  // The hold goes through the same scope.
  const std::string path =
      MakeTempFolder("kalmet-peer-files") + PathSeparator() + "setup.exe";
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  HoldOptions options;
  options.identity = identity.get();
  auto held = HoldInstaller(path, options, &why);
  EXPECT_NE(held, nullptr) << why;
  EXPECT_FALSE(ThreadHasToken());
}

// Wine grants every pipe client impersonation, whatever it asked for, so
// the token of a client that allowed identification only is made here.
TEST(PeerIdentityWinTest, AnIdentificationOnlyClientIsCheckedAgainstTheFile) {
  HANDLE own = nullptr, identification = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &own));
  ASSERT_TRUE(DuplicateTokenEx(own, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                               SecurityIdentification, TokenImpersonation,
                               &identification));
  CloseHandle(own);
  auto identity = IdentityOfToken(identification);
  EXPECT_NE(identity->description().find("identification level"),
            std::string::npos)
      << identity->description();
  {
    ActAsPeer peer(*identity);
    EXPECT_FALSE(peer.ok());
    EXPECT_NE(peer.why().find("identification only"), std::string::npos);
    EXPECT_FALSE(ThreadHasToken());
  }
  const std::string dir = MakeTempFolder("kalmet-peer-files");
  const std::string open = dir + PathSeparator() + "open.exe";
  const std::string closed = dir + PathSeparator() + "closed.exe";
  ASSERT_TRUE(WriteWholeFile(open, "abc"));
  ASSERT_TRUE(WriteWholeFile(closed, "abc"));
  // Nobody at all may read it: a protected, empty access list.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P", SDDL_REVISION_1, &descriptor, nullptr));
  const BOOL set =
      SetFileSecurityA(closed.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_TRUE(set);
  HoldOptions options;
  options.identity = identity.get();
  std::string why;
  auto held = HoldInstaller(open, options, &why);
  EXPECT_NE(held, nullptr) << why;
  why.clear();
  held = HoldInstaller(closed, options, &why);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(why,
            "cannot open the installer as the client: the client may not "
            "read the file");
  // Opened with the service's own rights (Wine does not hold opens to
  // access lists either), the same file is taken.
  options.identity = nullptr;
  held = HoldInstaller(closed, options, &why);
  EXPECT_NE(held, nullptr) << why;
}

}  // namespace
}  // namespace kalmet::platform
