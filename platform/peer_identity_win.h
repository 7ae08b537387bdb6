// What the Windows installer code asks of a pipe client's identity beyond
// peer_identity.h (Windows only; inside platform/).
#pragma once

#include <memory>
#include <string>

#include "platform/peer_identity.h"

namespace kalmet::platform {

/// The identity an impersonation token stands for; takes over `token` (a
/// HANDLE with TOKEN_QUERY and TOKEN_IMPERSONATE access).
std::unique_ptr<PeerIdentity> IdentityOfToken(void* token);

/// Whether the client allowed impersonation (SecurityImpersonation or
/// SecurityDelegation), so that ActAsPeer can take its rights on.
bool PeerAllowsImpersonation(const PeerIdentity& identity);

/// Whether the client's token may read the file open as `file` (a HANDLE
/// opened with READ_CONTROL): AccessCheck of the file's own security
/// descriptor, label included, for FILE_GENERIC_READ. `why` says why not.
bool PeerMayRead(const PeerIdentity& identity, void* file, std::string* why);

}  // namespace kalmet::platform
