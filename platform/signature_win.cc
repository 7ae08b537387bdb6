// Authenticode signatures checked with WinVerifyTrust, then the signer's
// certificate checked for code signing with the chain engine.

#include <windows.h>
// windows.h first: the others need its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

#include "platform/signature_win.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

// Formats `value` as eight zero-padded hex digits, for example 0x10 gives "0x00000010". At most 11
// characters including the NUL are needed, which fits in the 16-byte buffer.
std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lx",
                static_cast<unsigned long>(value));
  return text;
}

// For example, ErrorText("x", 5) gives "x (error 5)".
std::string ErrorText(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

// The chain's trust errors, named.
std::string TrustErrorNames(DWORD status) {
  // Status bits listed in output order. Bits not in this table are not dropped but are shown as a
  // hex remainder.
  static const struct {
    DWORD bit;
    const char* name;
  } kNames[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "not time valid"},
      {CERT_TRUST_IS_NOT_TIME_NESTED, "not time nested"},
      {CERT_TRUST_IS_REVOKED, "revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "signature not valid"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for code signing"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "untrusted root"},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "revocation status unknown"},
      {CERT_TRUST_IS_CYCLIC, "cyclic"},
      {CERT_TRUST_INVALID_EXTENSION, "invalid extension"},
      {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "invalid policy constraints"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "invalid name constraints"},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, "revocation offline"},
      {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, "no issuance chain policy"},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, "explicitly distrusted"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "partial chain"},
  };
  std::string names;
  DWORD named = 0;
  // For example, CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_UNTRUSTED_ROOT gives "revoked, untrusted
  // root".
  for (const auto& entry : kNames) {
    if ((status & entry.bit) == 0) continue;
    names += (names.empty() ? "" : ", ") + std::string(entry.name);
    named |= entry.bit;
  }
  // Any bits left after the named ones are appended as one hex value, so no error goes unreported.
  if ((status & ~named) != 0) {
    names += (names.empty() ? "" : ", ") + Hex(status & ~named);
  }
  return names;
}

// Whether `certificate` says it is a CA, in basic constraints of either
// form; an extension that does not decode counts as a CA.
bool IsCa(PCCERT_CONTEXT certificate) {
  // The newer form, basic constraints 2, is checked first. If it says "not a CA", the legacy form
  // is still checked below, and either one can mark the certificate as a CA.
  const CERT_INFO* info = certificate->pCertInfo;
  PCERT_EXTENSION extension = CertFindExtension(
      szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  if (extension != nullptr) {
    CERT_BASIC_CONSTRAINTS2_INFO constraints = {};
    DWORD size = sizeof(constraints);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2,
                             extension->Value.pbData, extension->Value.cbData,
                             0, nullptr, &constraints, &size) ||
        constraints.fCA) {
      return true;
    }
  }
  extension = CertFindExtension(szOID_BASIC_CONSTRAINTS, info->cExtension,
                                info->rgExtension);
  if (extension != nullptr) {
    CERT_BASIC_CONSTRAINTS_INFO* constraints = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the call allocate the structure, which is freed with LocalFree
    // below.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS,
                             extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &constraints,
                             &size)) {
      return true;
    }
    // SubjectType is a bit string whose first byte carries the CA flag. An empty bit string counts
    // as not a CA.
    bool ca = constraints->SubjectType.cbData > 0 &&
              (constraints->SubjectType.pbData[0] & CERT_CA_SUBJECT_FLAG) != 0;
    LocalFree(constraints);
    if (ca) return true;
  }
  return false;
}

// Whether `certificate` has an extended key usage extension that names code
// signing. The chain engine alone would take a certificate without the
// extension as fit for every use.
bool NamesCodeSigning(PCCERT_CONTEXT certificate) {
  // The first call only measures the buffer. CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG reads only the
  // certificate's extension and ignores usage properties set locally. A missing extension or a
  // size of 0 gives false.
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(
          certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) ||
      size == 0) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(
          certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    return false;
  }
  // Compares each usage OID as a string with the codeSigning OID. anyExtendedKeyUsage alone does
  // not match.
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string(usage->rgpszUsageIdentifier[i]) ==
        szOID_PKIX_KP_CODE_SIGNING) {
      return true;
    }
  }
  return false;
}

// The signer's certificate as the chain engine sees it for code signing, at
// the time WinVerifyTrust used (that of a verified timestamp, otherwise
// now), with the signature's own certificates as intermediates. Revocation
// is checked for the chain less the root, as Windows does for Authenticode;
// a status that could not be learnt is left to WinVerifyTrust, which has
// already checked the whole chain with its own revocation settings, and a
// revoked certificate fails.
bool ChainFitForCodeSigning(CRYPT_PROVIDER_DATA* provider,
                            CRYPT_PROVIDER_SGNR* signer,
                            PCCERT_CONTEXT certificate, std::string* why) {
  // A collection of every store that WinVerifyTrust loaded from the signature, offered as extra
  // certificates for building the chain. If the collection cannot be opened, the chain is built
  // without them.
  HCERTSTORE extra =
      CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  for (DWORD i = 0; extra != nullptr && i < provider->chStores; ++i) {
    CertAddStoreToCollection(extra, provider->pahStores[i], 0, 0);
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof(para);
  // USAGE_MATCH_TYPE_AND with codeSigning as the only usage: every certificate in the chain must
  // allow code signing.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  FILETIME when = signer->sftVerifyAsOf;
  // An all-zero FILETIME means WinVerifyTrust recorded no time, and passing nullptr makes the
  // engine use the current time.
  bool when_known = when.dwLowDateTime != 0 || when.dwHighDateTime != 0;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(
      nullptr, certificate, when_known ? &when : nullptr, extra, &para,
      CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain);
  // The error is saved before CertCloseStore, which could overwrite it.
  DWORD build_error = GetLastError();
  if (extra != nullptr) CertCloseStore(extra, 0);
  if (!built || chain == nullptr) {
    *why =
        ErrorText("cannot build the signer's certificate chain", build_error);
    return false;
  }
  CERT_CHAIN_POLICY_PARA policy = {};
  policy.cbSize = sizeof(policy);
  // The policy check is told to ignore unknown revocation, matching the status mask below.
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof(status);
  BOOL checked = CertVerifyCertificateChainPolicy(
      CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status);
  // An unknown or offline revocation status is removed from the errors, so only a definite result
  // such as revoked fails here. The status is copied before the chain is freed.
  const DWORD errors =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION);
  CertFreeCertificateChain(chain);
  if (!checked) {
    *why = ErrorText("cannot check the signer's certificate chain",
                     GetLastError());
    return false;
  }
  // Chain trust errors are reported before the policy's own error, and both appear in the message.
  if (errors != CERT_TRUST_NO_ERROR) {
    *why =
        "signature not valid: the signer's certificate chain is not "
        "trusted for code signing (" +
        TrustErrorNames(errors) + "; policy " + Hex(status.dwError) + ")";
    return false;
  }
  if (status.dwError != ERROR_SUCCESS) {
    *why =
        "signature not valid: the signer's certificate chain fails the "
        "Authenticode policy (" +
        Hex(status.dwError) + ")";
    return false;
  }
  return true;
}

// The rules of the signer's own certificate: meant for code signing, not a
// CA, and digitalSignature when it limits its key usage.
bool CertificateFitForCodeSigning(PCCERT_CONTEXT certificate,
                                  std::string* why) {
  // The order of checks decides which reason is reported: extended key usage first, then CA, then
  // key usage.
  if (!NamesCodeSigning(certificate)) {
    *why =
        "the signer's certificate is not for code signing (no extended key "
        "usage codeSigning)";
    return false;
  }
  if (IsCa(certificate)) {
    *why = "the signer's certificate is a CA certificate";
    return false;
  }
  BYTE usage = 0;
  // Only the first byte of key usage is read, and that byte holds digitalSignature.
  // CertGetIntendedKeyUsage returns false when the certificate has no key usage extension, so such
  // a certificate passes.
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, certificate->pCertInfo, &usage,
                              1) &&
      (usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) {
    *why =
        "the signer's certificate does not allow digital signatures (key "
        "usage without digitalSignature)";
    return false;
  }
  return true;
}

}  // namespace

bool VerifyFileSignature(void* handle, const std::string& path,
                         const TrustPolicy& policy, std::string* why) {
  std::wstring wide_path;
  // A path that is not valid UTF-8 is converted from the ANSI code page instead. The measured size
  // includes the terminating NUL, which the resize then drops. A failed measurement leaves an
  // empty path.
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
  // WinVerifyTrust checks revocation for every certificate in the chain, and
  // ChainFitForCodeSigning relies on that for the statuses it leaves unknown.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // WTD_STATEACTION_VERIFY keeps the provider state open, so the signer's data can be read after
  // the call; it is released by the CLOSE call below.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result =
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  bool ok = result == ERROR_SUCCESS;
  if (!ok) {
    *why = ErrorText("signature not valid", static_cast<DWORD>(result));
  } else {
    // Only the first signer is examined, and element 0 of its chain is the signing certificate
    // itself.
    CRYPT_PROVIDER_DATA* provider =
        WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)
                 : nullptr;
    PCCERT_CONTEXT certificate = signer != nullptr && signer->csCertChain > 0
                                     ? signer->pasCertChain[0].pCert
                                     : nullptr;
    if (certificate == nullptr) {
      *why = "signature without signer";
      ok = false;
    } else if (!ChainFitForCodeSigning(provider, signer, certificate, why) ||
               !CertificateFitForCodeSigning(certificate, why)) {
      ok = false;
    } else {
      // The common name is read into 512 wide characters. A longer name is cut short and will not
      // match the publisher.
      wchar_t buffer[512] = {};
      CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_COMMON_NAME), buffer, 512);
      std::string name;
      WideToUtf8(buffer, &name);
      // The publisher must match exactly, with case counting.
      if (name != policy.publisher) {
        *why =
            "signed by \"" + name + "\", not by \"" + policy.publisher + "\"";
        ok = false;
      }
    }
  }
  // The state is closed on every path, failures included, to release what the VERIFY call kept.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return ok;
}

}  // namespace kalmet::platform
