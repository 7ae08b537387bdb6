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
#include <memory>
#include <string>
#include <vector>

#include "platform/installer.h"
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
  OpenInstaller(std::string path, HANDLE file, std::uint64_t size,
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
    return VerifyFileSignature(file_, path_, policy, why);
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
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof(info);
    // The process handle is kept: the service logs how the installer ended.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = "runas";
    info.lpFile = path_.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
      *why = ErrorText("ShellExecuteExA failed", GetLastError());
      return nullptr;
    }
    if (info.hProcess == nullptr) {
      return UnfollowedInstallerProcess(
          "ShellExecuteExA gave no process handle");
    }
    return std::make_unique<StartedInstaller>(info.hProcess);
  }

 private:
  std::string path_;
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
  // while we hold it. Should the path name a pipe after all, its server must
  // not act as this service.
  HANDLE file = CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = ErrorText("cannot open the installer", GetLastError());
    return nullptr;
  }
  LARGE_INTEGER size = {};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *why = "the installer is not a file on a disk";
  } else if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    *why = ErrorText("cannot tell the size of the installer", GetLastError());
  } else if (static_cast<std::uint64_t>(size.QuadPart) > options.max_bytes) {
    *why = "the installer is " + std::to_string(size.QuadPart) +
           " bytes, more than the limit of " +
           std::to_string(options.max_bytes);
  } else {
    return std::make_unique<OpenInstaller>(
        path, file, static_cast<std::uint64_t>(size.QuadPart), options.cancel);
  }
  CloseHandle(file);
  return nullptr;
}

}  // namespace kalmet::platform
