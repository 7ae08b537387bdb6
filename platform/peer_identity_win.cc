// A pipe client's impersonation token, kept so that its rights can be taken
// on later, on any thread.

#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/peer_identity.h"
#include "platform/peer_identity_win.h"

namespace kalmet::platform {

// Keeps a pipe client's impersonation token so its rights can be used later, on any thread.
// TakePipePeerIdentity impersonates the client just long enough to open the calling thread's
// token, then reverts. IdentityOfToken wraps that token with its impersonation level and a user
// description in State, which the identity owns. ActAsPeer puts the token on the current thread
// only when the level allows it, and Return or its destructor reverts. PeerMayRead instead checks
// the token against a file's security descriptor.
struct PeerIdentity::State {
  HANDLE token = nullptr;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  std::string description;
};

PeerIdentity::PeerIdentity(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

PeerIdentity::~PeerIdentity() {
  // The token handed to IdentityOfToken belongs to the identity and is closed with it.
  if (state_->token != nullptr) CloseHandle(state_->token);
}

const std::string& PeerIdentity::description() const {
  return state_->description;
}

namespace {

std::string ErrorText(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

const char* LevelName(SECURITY_IMPERSONATION_LEVEL level) {
  switch (level) {
    case SecurityAnonymous:
      return "anonymous";
    case SecurityIdentification:
      return "identification";
    case SecurityImpersonation:
      return "impersonation";
    case SecurityDelegation:
      return "delegation";
  }
  // Reached for a level outside the four named ones, since the switch has no default.
  return "unknown";
}

std::string UserOf(HANDLE token) {
  DWORD size = 0;
  // This first call only asks for the size; a zero size leaves the text as unknown user, and the
  // one-byte buffer keeps data() valid.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size == 0 ? 1 : size);
  char* text = nullptr;
  std::string user = "unknown user";
  if (size != 0 &&
      GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidA(
          reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    user = text;
    // ConvertSidToStringSidA allocates the text with LocalAlloc, so it is released once copied
    // into user.
    LocalFree(text);
  }
  return user;
}

}  // namespace

std::unique_ptr<PeerIdentity> TakePipePeerIdentity(PipeHandle client,
                                                   std::string* why) {
  if (!ImpersonateNamedPipeClient(reinterpret_cast<HANDLE>(client))) {
    *why = ErrorText("cannot take the client's identity", GetLastError());
    return nullptr;
  }
  HANDLE token = nullptr;
  // As the service: an identification token refuses its own user a handle.
  const BOOL opened = OpenThreadToken(
      GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE,
      TRUE, &token);
  // Saved before RevertToSelf, which may overwrite the last error.
  const DWORD error = GetLastError();
  // The thread reverts before the open's result is looked at, so it is the service again on every
  // path that reverts successfully.
  if (!RevertToSelf()) {
    // This thread stays the client's: whatever it does next fails with the
    // client's rights, never more.
    if (opened) CloseHandle(token);
    *why = ErrorText("cannot return to the service's identity", GetLastError());
    return nullptr;
  }
  if (!opened) {
    *why = ErrorText("cannot keep the client's identity", error);
    return nullptr;
  }
  // The token's ownership passes to the new identity.
  return IdentityOfToken(token);
}

std::unique_ptr<PeerIdentity> IdentityOfToken(void* token) {
  auto state = std::make_unique<PeerIdentity::State>();
  state->token = static_cast<HANDLE>(token);
  DWORD size = 0;
  if (!GetTokenInformation(state->token, TokenImpersonationLevel, &state->level,
                           sizeof(state->level), &size)) {
    // A failed query leaves the level at anonymous, so ActAsPeer then refuses to impersonate.
    state->level = SecurityAnonymous;
  }
  state->description = "user " + UserOf(state->token) + ", " +
                       LevelName(state->level) + " level";
  return std::make_unique<PeerIdentity>(std::move(state));
}

bool PeerAllowsImpersonation(const PeerIdentity& identity) {
  // Relies on the enum order: only SecurityImpersonation and SecurityDelegation reach this
  // threshold.
  return identity.state().level >= SecurityImpersonation;
}

bool PeerMayRead(const PeerIdentity& identity, void* file, std::string* why) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(
      static_cast<HANDLE>(file), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
          DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
      nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    *why = ErrorText("cannot read the file's security descriptor", got);
    return false;
  }
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                             FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = FILE_GENERIC_READ;
  // Turns the generic read right into the specific file rights that AccessCheck compares against
  // the access list.
  MapGenericMask(&desired, &mapping);
  // Room for the privileges an access check may report using.
  std::vector<unsigned char> privileges(1024);
  DWORD privileges_size = static_cast<DWORD>(privileges.size());
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked =
      AccessCheck(descriptor, identity.state().token, desired, &mapping,
                  reinterpret_cast<PRIVILEGE_SET*>(privileges.data()),
                  &privileges_size, &granted, &allowed);
  // Captured before LocalFree, which could change the last error.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  // A check that could not run and one that denied access give different texts in why.
  if (!checked) {
    *why = ErrorText("cannot check the client's access to the file", error);
    return false;
  }
  if (!allowed) {
    *why = "the client may not read the file";
    return false;
  }
  return true;
}

struct ActAsPeer::Saved {
  bool left = false;
};

ActAsPeer::ActAsPeer(const PeerIdentity& identity)
    : saved_(std::make_unique<Saved>()) {
  if (!PeerAllowsImpersonation(identity)) {
    why_ =
        "the client connected for identification only: its rights cannot "
        "be taken on";
    return;
  }
  // A null thread handle means the calling thread, so only this thread takes on the client's
  // token.
  if (!SetThreadToken(nullptr, identity.state().token)) {
    why_ = ErrorText("cannot take on the client's identity", GetLastError());
    return;
  }
  // Only set here, so after a refused start Return has nothing to revert.
  saved_->left = true;
  ok_ = true;
}

ActAsPeer::~ActAsPeer() {
  std::string why;
  // A failed revert's message is dropped here; callers that need it call Return first.
  Return(&why);
}

bool ActAsPeer::Return(std::string* why) {
  // A second Return, or one after a refused start, succeeds without reverting again.
  if (!saved_->left) return true;
  // Cleared before reverting, so even a failed revert no longer reports the thread as acting.
  ok_ = false;
  if (!RevertToSelf()) {
    *why = ErrorText("this thread cannot return to the service's own identity",
                     GetLastError());
    return false;
  }
  // Cleared only on success, so a later Return or the destructor tries to revert again.
  saved_->left = false;
  return true;
}

}  // namespace kalmet::platform
