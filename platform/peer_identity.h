// Who is at the other end of a server pipe end, kept so that the files that
// client names are opened with its rights, never with the service's.
//
// POSIX: the user id, group id and supplementary groups of the connected
// peer, as the kernel recorded them when it connected (SO_PEERCRED,
// SO_PEERGROUPS). Acting as it sets, on the calling thread only, the
// file-system user and group ids (setfsuid, setfsgid) and the thread's own
// supplementary groups (the raw setgroups system call: the C library's
// setgroups changes every thread of the process). A root service keeps
// CAP_SETUID and CAP_SETGID meanwhile, so the thread can always come back;
// a service that is not root can act only as a peer with its own ids.
// Windows: an impersonation token of the pipe client
// (ImpersonateNamedPipeClient, OpenThreadToken, RevertToSelf), kept until the
// identity goes. Acting as it impersonates with that token on the calling
// thread (SetThreadToken) and ends with RevertToSelf. A client that connected
// for identification only (SECURITY_IDENTIFICATION) cannot be impersonated;
// platform/ then opens its files with the service's rights and keeps one only
// when the client's token may read it (AccessCheck on the file's own security
// descriptor).
//
// Threads: an identity does not change once taken and may be used from any
// thread, by several at once; acting as it changes the calling thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/pipe.h"

namespace kalmet::platform {

/// The rights of a pipe client, taken by TakePipePeerIdentity.
class PeerIdentity {
 public:
  /// What the system recorded (defined per system, inside platform/ only).
  struct State;
  /// Takes over `state`; built by TakePipePeerIdentity.
  explicit PeerIdentity(std::unique_ptr<State> state);
  /// Releases what the system gave (Windows: the token).
  ~PeerIdentity();
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  /// For a log line: "uid U, gid G, N groups" (POSIX), "user SID, level L"
  /// (Windows).
  const std::string& description() const;
  /// The system's record, for platform/.
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// Takes the identity of the client connected to the server end `client`;
/// null with `why` when the system cannot tell it. Windows: only once a
/// message has been read from `client` (the system impersonates a pipe
/// client only then); the calling thread acts as itself again on return.
std::unique_ptr<PeerIdentity> TakePipePeerIdentity(PipeHandle client,
                                                   std::string* why);

/// Acts, on the calling thread only, with the file rights of a peer from
/// construction until Return (or destruction); other threads keep theirs.
class ActAsPeer {
 public:
  /// Takes on `identity` on this thread. When that fails the thread stays as
  /// it was, and ok() is false with why().
  explicit ActAsPeer(const PeerIdentity& identity);
  /// Returns the thread to its own identity unless Return already did.
  ~ActAsPeer();
  ActAsPeer(const ActAsPeer&) = delete;
  ActAsPeer& operator=(const ActAsPeer&) = delete;

  /// Whether the thread now acts as the peer.
  bool ok() const { return ok_; }
  /// Why it does not.
  const std::string& why() const { return why_; }
  /// Returns the thread to its own identity; false with `why` when the
  /// thread could not return (what it opened as the peer must then not be
  /// used: the caller fails closed). True when it never left.
  bool Return(std::string* why);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kalmet::platform
