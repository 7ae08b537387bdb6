// Detached CMS signatures of installers, checked with OpenSSL, and the
// OpenSSL error text the installer code shares (POSIX only; inside
// platform/).
#pragma once

#include <string>

#include "platform/installer.h"

namespace kalmet::platform {

/// `what`, followed by ": " and OpenSSL's oldest queued error when there is
/// one; the queue is cleared.
std::string OpenSslText(const std::string& what);

/// Whether `signature` (a detached CMS signature, DER or PEM) holds over the
/// bytes read from descriptor `content` (from its start), by a certificate
/// that chains to the trust store `policy` names (the system's, or
/// `policy.ca_file`), is meant for code signing (an extended key usage
/// extension naming codeSigning; not a CA; digitalSignature when it limits
/// its key usage) and has the commonName `policy.publisher`.
/// Revocation is checked for the whole chain whenever CRLs are at hand: those
/// in `policy.ca_file` and those of `policy.crl_file` (a crl_file that cannot
/// be read, or holds no CRL, fails); a certificate whose issuer has no CRL
/// there passes, a revoked one or an expired CRL fails. CRLs carried inside
/// the signature are not used. `why` says what failed.
bool VerifyDetachedSignature(int content, const std::string& signature,
                             const TrustPolicy& policy, std::string* why);

}  // namespace kalmet::platform
