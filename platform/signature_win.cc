// Authenticode signatures checked with WinVerifyTrust.

#include <windows.h>
// windows.h first: the others need its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/signature_win.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

std::string ErrorText(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

}  // namespace

bool VerifyFileSignature(void* handle, const std::string& path,
                         const TrustPolicy& policy, std::string* why) {
  std::wstring wide_path;
  if (!Utf8ToWide(path, &wide_path)) {
    int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    wide_path.assign(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide_path[0], size);
    wide_path.resize(wide_path.size() - 1);
  }
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = wide_path.c_str();
  // The handle we hold, so the file checked is the file hashed.
  file.hFile = static_cast<HANDLE>(handle);
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result =
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  bool ok = result == ERROR_SUCCESS;
  if (!ok) {
    *why = ErrorText("signature not valid", static_cast<DWORD>(result));
  } else {
    std::string name;
    CRYPT_PROVIDER_DATA* provider =
        WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)
                 : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 &&
        signer->pasCertChain[0].pCert != nullptr) {
      wchar_t buffer[512] = {};
      CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_COMMON_NAME), buffer, 512);
      WideToUtf8(buffer, &name);
    }
    if (name != policy.publisher) {
      *why = "signed by \"" + name + "\", not by \"" + policy.publisher + "\"";
      ok = false;
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return ok;
}

}  // namespace kalmet::platform
