// Installers held open against writers, hashed with CNG, checked with
// WinVerifyTrust and started with ShellExecuteExA.

#include <windows.h>
// windows.h first: the others need its types.
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "platform/peer_identity.h"
#include "platform/peer_identity_win.h"
#include "platform/signature_win.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

std::string ErrorText(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

// A path on a drive of this machine ("C:\\..." or "\\\\?\\C:\\..."):
// a share or a device named by a client could hold the service up, or make
// it authenticate to someone else's server.
bool OnLocalDrive(const std::string& path) {
  std::string rest = path;
  if (rest.rfind("\\\\?\\", 0) == 0) rest = rest.substr(4);
  if (rest.size() < 3 || !std::isalpha(static_cast<unsigned char>(rest[0])) ||
      rest[1] != ':' || (rest[2] != '\\' && rest[2] != '/')) {
    return false;
  }
  const std::string root = rest.substr(0, 2) + "\\";
  switch (GetDriveTypeA(root.c_str())) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      return true;
    default:
      return false;
  }
}

// Where the file open as `file` really is, links and junctions resolved:
// "\\?\C:\..." on a local drive. A share ("\\?\UNC\..."), a volume with
// no drive letter or a drive that is not local is refused: a link there
// would make the service read, and authenticate to, someone else's server.
bool LocalFinalPath(HANDLE file, std::wstring* out, std::string* why) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD size = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    size = GetFinalPathNameByHandleW(file, &path[0],
                                     static_cast<DWORD>(path.size()),
                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0 || size < path.size()) break;
    path.assign(size, L'\0');  // the size it needs, with the NUL
  }
  if (size == 0 || size >= path.size()) {
    *why =
        ErrorText("cannot tell where the installer really is", GetLastError());
    return false;
  }
  path.resize(size);
  const std::wstring prefix = L"\\\\?\\";
  std::wstring rest = path.compare(0, prefix.size(), prefix) == 0
                          ? path.substr(prefix.size())
                          : path;
  bool local = rest.size() >= 3 && iswalpha(rest[0]) && rest[1] == L':' &&
               rest[2] == L'\\';
  if (local) {
    switch (GetDriveTypeW(rest.substr(0, 3).c_str())) {
      case DRIVE_FIXED:
      case DRIVE_REMOVABLE:
      case DRIVE_CDROM:
      case DRIVE_RAMDISK:
        break;
      default:
        local = false;
    }
  }
  if (!local) {
    *why = "the installer is not on a local drive once its links are followed";
    return false;
  }
  // Without the prefix: ShellExecuteExW and WinVerifyTrust take a plain path.
  *out = rest;
  return true;
}

// A sparse file, or one compressed to almost nothing, costs its owner little
// and a reader its whole length; see kSparseCheckFromBytes.
bool MostlyUnallocated(HANDLE file, std::uint64_t size, std::string* why) {
  if (size <= kSparseCheckFromBytes) return false;
  FILE_STANDARD_INFO standard = {};
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof(standard))) {
    *why = ErrorText("cannot tell how much of the installer is on disk",
                     GetLastError());
    return true;
  }
  std::uint64_t allocated =
      static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  // NTFS compression: the allocation above counts what the file would take.
  FILE_COMPRESSION_INFO compression = {};
  if (GetFileInformationByHandleEx(file, FileCompressionInfo, &compression,
                                   sizeof(compression)) &&
      compression.CompressedFileSize.QuadPart >= 0) {
    allocated = std::min<std::uint64_t>(
        allocated,
        static_cast<std::uint64_t>(compression.CompressedFileSize.QuadPart));
  }
  if (allocated >= size / 2) return false;
  *why = "the installer is sparse: " + std::to_string(size) + " bytes long, " +
         std::to_string(allocated) + " allocated";
  return true;
}

// Opens a client-named file as the client: impersonating it when it allowed
// that, else as the service and kept only when the client's token may read
// it. Without an identity, as the service.
HANDLE OpenAsClient(const std::string& path, DWORD share,
                    const PeerIdentity* identity, std::string* why) {
  auto open = [&] {
    // Should the path name a pipe after all, its server must not act as
    // this service.
    return CreateFileA(
        path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
  };
  if (identity == nullptr) {
    HANDLE file = open();
    if (file == INVALID_HANDLE_VALUE) {
      *why = ErrorText("cannot open the installer", GetLastError());
    }
    return file;
  }
  if (PeerAllowsImpersonation(*identity)) {
    ActAsPeer peer(*identity);
    if (!peer.ok()) {
      *why = "cannot open the installer as the client: " + peer.why();
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = open();
    const DWORD error = GetLastError();
    std::string not_back;
    if (!peer.Return(&not_back)) {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      *why = "cannot open the installer as the client: " + not_back;
      return INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) {
      *why = ErrorText("cannot open the installer", error);
    }
    return file;
  }
  HANDLE file = open();
  if (file == INVALID_HANDLE_VALUE) {
    *why = ErrorText("cannot open the installer", GetLastError());
    return file;
  }
  std::string refused;
  if (!PeerMayRead(*identity, file, &refused)) {
    CloseHandle(file);
    *why = "cannot open the installer as the client: " + refused;
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

class StartedInstaller : public InstallerProcess {
 public:
  explicit StartedInstaller(HANDLE process) : process_(process) {}
  ~StartedInstaller() override { CloseHandle(process_); }

  State Wait(int timeout_ms, std::uint32_t* exit_code,
             std::string* why) override {
    const DWORD waited =
        WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms));
    if (waited == WAIT_TIMEOUT) return State::kRunning;
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) {
      *why = ErrorText("cannot wait for the installer", GetLastError());
      return State::kUnknown;
    }
    *exit_code = code;
    return State::kEnded;
  }

 private:
  HANDLE process_;
};

class OpenInstaller : public HeldInstaller {
 public:
  // `path` is where the file really is (see LocalFinalPath).
  OpenInstaller(std::wstring path, HANDLE file, std::uint64_t size,
                const std::atomic<bool>* cancel)
      : path_(std::move(path)), file_(file), size_(size), cancel_(cancel) {}
  ~OpenInstaller() override { CloseHandle(file_); }

  bool ComputeSha256(std::string* digest, std::string* why) override {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(
        &algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (status >= 0) {
      status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    }
    LARGE_INTEGER start = {};
    bool ok =
        status >= 0 && SetFilePointerEx(file_, start, nullptr, FILE_BEGIN);
    std::vector<unsigned char> buffer(256 << 10);
    // Nobody may write the held file, so its size stays what it was; reads
    // never go past it.
    std::uint64_t left = size_;
    while (ok && left > 0) {
      if (cancel_ != nullptr && *cancel_) {
        *why = "the digest of the installer was cancelled";
        ok = false;
        break;
      }
      DWORD want = static_cast<DWORD>(
          left < buffer.size() ? left
                               : static_cast<std::uint64_t>(buffer.size()));
      DWORD got = 0;
      if (!ReadFile(file_, buffer.data(), want, &got, nullptr)) {
        *why = ErrorText("cannot read the installer", GetLastError());
        ok = false;
        break;
      }
      if (got == 0) break;
      ok = BCryptHashData(hash, buffer.data(), got, 0) >= 0;
      left -= got;
    }
    unsigned char value[32];
    ok = ok && BCryptFinishHash(hash, value, sizeof(value), 0) >= 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) {
      if (why->empty()) *why = "SHA-256 failed";
      return false;
    }
    static const char kHex[] = "0123456789abcdef";
    digest->clear();
    for (unsigned char byte : value) {
      *digest += kHex[byte >> 4];
      *digest += kHex[byte & 15];
    }
    return true;
  }

  bool VerifySignature(const TrustPolicy& policy, std::string* why) override {
    std::string path;
    WideToUtf8(path_.c_str(), &path);
    return VerifyFileSignature(file_, path, policy, why);
  }

  bool Launch(const std::vector<std::string>& arguments,
              std::string* why) override {
    return Start(arguments, why) != nullptr;
  }

  std::unique_ptr<InstallerProcess> Start(
      const std::vector<std::string>& arguments, std::string* why) override {
    std::string parameters;
    for (const std::string& argument : arguments) {
      if (!parameters.empty()) parameters += ' ';
      parameters += argument;
    }
    std::wstring wide_parameters;
    if (!Utf8ToWide(parameters, &wide_parameters)) {
      *why =
          ErrorText("cannot convert the installer's arguments", GetLastError());
      return nullptr;
    }
    // Started where the held file really is: no link or junction on the
    // client's path can be turned elsewhere meanwhile, and the held file
    // keeps every folder above it from being renamed.
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // The process handle is kept: the service logs how the installer ended.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = path_.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      *why = ErrorText("ShellExecuteExW failed", GetLastError());
      return nullptr;
    }
    if (info.hProcess == nullptr) {
      return UnfollowedInstallerProcess(
          "ShellExecuteExW gave no process handle");
    }
    return std::make_unique<StartedInstaller>(info.hProcess);
  }

 private:
  std::wstring path_;
  HANDLE file_;
  std::uint64_t size_;
  const std::atomic<bool>* cancel_;
};

}  // namespace

bool ReadLocalFileTail(const std::string& path, std::uint64_t max_bytes,
                       std::string* tail, std::string* why) {
  if (!OnLocalDrive(path)) {
    *why = "the file is not on a local drive";
    return false;
  }
  // Its writer may hold it open for appending.
  HANDLE file = CreateFileA(
      path.c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = ErrorText("cannot open the file", GetLastError());
    return false;
  }
  LARGE_INTEGER size = {};
  bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
            size.QuadPart >= 0;
  if (!ok) *why = "the file is not a file on a disk";
  const std::uint64_t want =
      ok ? std::min<std::uint64_t>(size.QuadPart, max_bytes) : 0;
  LARGE_INTEGER start = {};
  start.QuadPart = size.QuadPart - static_cast<LONGLONG>(want);
  if (ok && !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    *why = ErrorText("cannot read the file", GetLastError());
    ok = false;
  }
  tail->assign(ok ? static_cast<std::size_t>(want) : 0, '\0');
  std::size_t got = 0;
  while (ok && got < tail->size()) {
    DWORD n = 0;
    if (!ReadFile(file, &(*tail)[got], static_cast<DWORD>(tail->size() - got),
                  &n, nullptr)) {
      *why = ErrorText("cannot read the file", GetLastError());
      ok = false;
    } else if (n == 0) {
      break;
    }
    got += n;
  }
  CloseHandle(file);
  tail->resize(ok ? got : 0);
  return ok;
}

std::unique_ptr<HeldInstaller> HoldInstaller(const std::string& path,
                                             const HoldOptions& options,
                                             std::string* why) {
  // The path is the client's and logged apart: reasons do not repeat it.
  if (!OnLocalDrive(path)) {
    *why = "the installer is not on a local drive";
    return nullptr;
  }
  // Shared for reading only: nobody may write, rename or delete the file
  // while we hold it, nor rename a folder above it.
  HANDLE file = OpenAsClient(path, FILE_SHARE_READ, options.identity, why);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size = {};
  std::wstring final_path;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *why = "the installer is not a file on a disk";
  } else if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    *why = ErrorText("cannot tell the size of the installer", GetLastError());
  } else if (static_cast<std::uint64_t>(size.QuadPart) > options.max_bytes) {
    *why = "the installer is " + std::to_string(size.QuadPart) +
           " bytes, more than the limit of " +
           std::to_string(options.max_bytes);
  } else if (MostlyUnallocated(file, static_cast<std::uint64_t>(size.QuadPart),
                               why)) {
    // `why` says how.
  } else if (LocalFinalPath(file, &final_path, why)) {
    return std::make_unique<OpenInstaller>(
        std::move(final_path), file, static_cast<std::uint64_t>(size.QuadPart),
        options.cancel);
  }
  CloseHandle(file);
  return nullptr;
}

}  // namespace kalmet::platform
