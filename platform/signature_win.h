// Authenticode signatures of installers (Windows only; inside platform/).
#pragma once

#include <string>

#include "platform/installer.h"

namespace kalmet::platform {

/// Whether the file open as `handle` (a HANDLE), found at `path`, carries a
/// valid Authenticode signature that the system trusts, by a certificate
/// whose commonName is `policy.publisher`. `why` says what failed.
bool VerifyFileSignature(void* handle, const std::string& path,
                         const TrustPolicy& policy, std::string* why);

}  // namespace kalmet::platform
