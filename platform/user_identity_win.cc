/*
 * Decides whether an elevated run may edit the given folders, judged by owner rather than by name.
 * ActAsProfileOwner reads the process token and lets a run that is not elevated through. Otherwise
 * it opens the profile and each other folder with READ_CONTROL. It then compares the folder's
 * owner SID with the token's user, or its file identity with the token user's profile, roaming and
 * local folders. Handle and LocalFreer release the token, folder handles and security descriptors
 * on every return path, and AccountOf names a foreign owner in the refusal.
 */
#include <windows.h>
// windows.h first: the headers below need its types.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/user_identity.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Both null and INVALID_HANDLE_VALUE count as no handle: CreateFileW reports failure with the
  // latter, while `raw` starts as null.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

HANDLE OpenFolder(const std::wstring& path) {
  // READ_CONTROL is enough to read the owner, and FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open
  // a directory at all. The wide share mode keeps the check from blocking other users of the
  // folder.
  return CreateFileW(path.c_str(), READ_CONTROL,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// Volume serial plus file index identify one file, so two paths reaching the same folder by
// different spellings or links compare equal.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) &&
         GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation,
                             sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::unique_ptr<char[]> TokenUser(HANDLE token) {
  DWORD size = 0;
  // The first call only reports the needed size; a size of zero means the token could not be read.
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::unique_ptr<char[]> buffer(new char[size]);
  if (!GetTokenInformation(token, ::TokenUser, buffer.get(), size, &size)) {
    return nullptr;
  }
  return buffer;
}

// "DOMAIN\name", or the SID's text when it names no account.
std::string AccountOf(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  std::string text;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size,
                        &use)) {
    std::string n, d;
    WideToUtf8(name, &n);
    WideToUtf8(domain, &d);
    return d.empty() ? n : d + "\\" + n;
  }
  wchar_t* sid_text = nullptr;
  // The SID text is allocated by the system and given back with LocalFree.
  if (!ConvertSidToStringSidW(sid, &sid_text)) return "an unknown account";
  WideToUtf8(sid_text, &text);
  LocalFree(sid_text);
  return text;
}

// The token user's own folders, where an elevated run edits its own files.
constexpr int kOwnFolders[] = {CSIDL_PROFILE, CSIDL_APPDATA,
                               CSIDL_LOCAL_APPDATA};

bool IsOwnKnownFolder(HANDLE token, HANDLE folder) {
  for (int csidl : kOwnFolders) {
    wchar_t path[MAX_PATH];
    // Passing the token asks for that token's user's folders; a folder that cannot be resolved is
    // skipped, not refused.
    if (FAILED(SHGetFolderPathW(nullptr, csidl, token, SHGFP_TYPE_CURRENT,
                                path))) {
      continue;
    }
    Handle own(OpenFolder(path));
    if (own.valid() && SameFile(own.get(), folder)) return true;
  }
  return false;
}

}  // namespace

ProfileIdentity ActAsProfileOwner(const ProfileFolders& folders,
                                  std::string* refusal) {
  if (folders.profile.empty()) return ProfileIdentity::kUnchanged;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    *refusal = "cannot read this process's token, nothing was changed";
    return ProfileIdentity::kRefused;
  }
  Handle token(raw);
  if (!IsElevated(token.get())) return ProfileIdentity::kUnchanged;
  const std::unique_ptr<char[]> user = TokenUser(token.get());
  if (user == nullptr) {
    *refusal = "cannot read this process's token, nothing was changed";
    return ProfileIdentity::kRefused;
  }
  // `me` points into the `user` buffer, which stays alive until the function returns.
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

  std::vector<std::string> all = {folders.profile};
  all.insert(all.end(), folders.others.begin(), folders.others.end());
  // Index 0 is always the profile, so the i > 0 test below refuses a missing profile while letting
  // a missing other folder pass; empty entries are skipped too.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].empty()) continue;
    std::wstring wide;
    Utf8ToWide(all[i], &wide);
    Handle folder(OpenFolder(wide));
    if (!folder.valid()) {
      const DWORD error = GetLastError();
      // Nothing is written under a folder that is not there.
      if (i > 0 &&
          (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        continue;
      }
      *refusal = "cannot open " + all[i] + " (error " + std::to_string(error) +
                 "), nothing was changed";
      return ProfileIdentity::kRefused;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
      *refusal = "cannot read the owner of " + all[i] + ", nothing was changed";
      return ProfileIdentity::kRefused;
    }
    // `owner` points into the descriptor, so `keep` must outlive the AccountOf call below; it
    // frees the descriptor at the end of each pass.
    std::unique_ptr<void, LocalFreer> keep(descriptor);
    if (EqualSid(owner, me) || IsOwnKnownFolder(token.get(), folder.get())) {
      continue;
    }
    *refusal = "an elevated run edits only its own user's files: " + all[i] +
               " belongs to " + AccountOf(owner) +
               "; run kalmet mcp install as that user, nothing was changed";
    return ProfileIdentity::kRefused;
  }
  return ProfileIdentity::kUnchanged;
}

}  // namespace kalmet::platform
