// Installers held open against writers, hashed with CNG, checked with
// WinVerifyTrust and started with ShellExecuteExA.

#include <windows.h>
// windows.h first: the others need its types.
#include <bcrypt.h>
#include <shellapi.h>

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

class OpenInstaller : public HeldInstaller {
 public:
  OpenInstaller(std::string path, HANDLE file)
      : path_(std::move(path)), file_(file) {}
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
    std::vector<unsigned char> buffer(1 << 20);
    while (ok) {
      DWORD got = 0;
      if (!ReadFile(file_, buffer.data(), static_cast<DWORD>(buffer.size()),
                    &got, nullptr)) {
        *why = ErrorText("cannot read " + path_, GetLastError());
        ok = false;
        break;
      }
      if (got == 0) break;
      ok = BCryptHashData(hash, buffer.data(), got, 0) >= 0;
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

  bool Launch(const std::string& install_path, std::string* why) override {
    const std::string parameters = "/S /U /R /D=" + install_path;
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof(info);
    info.fMask = 0;
    info.hwnd = nullptr;
    info.lpVerb = "runas";
    info.lpFile = path_.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
      *why = ErrorText("ShellExecuteExA failed", GetLastError());
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  HANDLE file_;
};

}  // namespace

std::unique_ptr<HeldInstaller> HoldInstaller(const std::string& path,
                                             std::string* why) {
  // Shared for reading only: nobody may write, rename or delete the file
  // while we hold it.
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = ErrorText("cannot open " + path, GetLastError());
    return nullptr;
  }
  return std::make_unique<OpenInstaller>(path, file);
}

}  // namespace kalmet::platform
