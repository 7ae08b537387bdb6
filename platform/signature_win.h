// Authenticode signatures of installers (Windows only; inside platform/).
#pragma once

#include <string>

#include "platform/installer.h"

namespace kalmet::platform {

/// Whether the file open as `handle` (a HANDLE), found at `path`, carries a
/// valid Authenticode signature that the system trusts, by a certificate
/// whose commonName is `policy.publisher`. Besides WinVerifyTrust (whole
/// chain revocation), the signer's certificate must chain to a trusted root
/// for code signing (CertGetCertificateChain with the codeSigning usage, then
/// the Authenticode chain policy), carry the codeSigning extended key usage
/// itself, not be a CA, and allow digital signatures when it limits its key
/// usage. Wine's WinVerifyTrust passes any signature whose digest holds, but
/// its chain engine enforces those chain checks. `why` says what failed.
bool VerifyFileSignature(void* handle, const std::string& path,
                         const TrustPolicy& policy, std::string* why);

}  // namespace kalmet::platform
