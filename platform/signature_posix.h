// Detached CMS signatures of installers, checked with OpenSSL (POSIX only;
// inside platform/).
#pragma once

#include <string>

#include "platform/installer.h"

namespace kalmet::platform {

/// Whether `signature` (a detached CMS signature, DER or PEM) holds over the
/// bytes read from descriptor `content` (from its start), chained to the
/// trust store `policy` names, by a certificate whose commonName is
/// `policy.publisher`. `why` says what failed.
bool VerifyDetachedSignature(int content, const std::string& signature,
                             const TrustPolicy& policy, std::string* why);

}  // namespace kalmet::platform
