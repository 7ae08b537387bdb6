// A socket peer's ids from the kernel, and a thread that takes them on for
// its file opens only.

#include <errno.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/peer_identity.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59  // Linux 4.13
#endif

namespace kalmet::platform {

struct PeerIdentity::State {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // sorted
  std::string description;
};

PeerIdentity::PeerIdentity(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

PeerIdentity::~PeerIdentity() = default;

const std::string& PeerIdentity::description() const {
  return state_->description;
}

namespace {

// The kernel keeps at most this many supplementary groups.
constexpr std::size_t kMaxGroups = 65536;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool PeerGroups(int fd, std::vector<gid_t>* groups, std::string* why) {
  groups->assign(64, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &size) == 0) {
      groups->resize(size / sizeof(gid_t));
      std::sort(groups->begin(), groups->end());
      return true;
    }
    // Too small: the kernel said how much it needs.
    if (errno != ERANGE || size / sizeof(gid_t) > kMaxGroups) break;
    groups->assign(size / sizeof(gid_t), 0);
  }
  *why = ErrnoText("the system does not tell the client's groups", errno);
  return false;
}

// The calling thread's own supplementary groups (the system call, not a
// process-wide view), sorted.
bool ThreadGroups(std::vector<gid_t>* groups) {
  const int count = getgroups(0, nullptr);
  if (count < 0) return false;
  groups->assign(static_cast<std::size_t>(count), 0);
  const int got = getgroups(count, groups->data());
  if (got < 0) return false;
  groups->resize(static_cast<std::size_t>(got));
  std::sort(groups->begin(), groups->end());
  return true;
}

// For this thread only: glibc's setgroups would change every thread.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
#ifdef SYS_setgroups32
  const long number = SYS_setgroups32;  // 16-bit ids on the plain call there
#else
  const long number = SYS_setgroups;
#endif
  return syscall(number, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid report no error: what the id is afterwards tells.
uid_t CurrentFsuid() { return static_cast<uid_t>(setfsuid(-1)); }
gid_t CurrentFsgid() { return static_cast<gid_t>(setfsgid(-1)); }

}  // namespace

std::unique_ptr<PeerIdentity> TakePipePeerIdentity(PipeHandle client,
                                                   std::string* why) {
  const int fd = static_cast<int>(client);
  ucred credentials = {};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    *why = ErrnoText("the system does not tell who the client is", errno);
    return nullptr;
  }
  auto state = std::make_unique<PeerIdentity::State>();
  state->uid = credentials.uid;
  state->gid = credentials.gid;
  if (!PeerGroups(fd, &state->groups, why)) return nullptr;
  state->description = "uid " + std::to_string(state->uid) + ", gid " +
                       std::to_string(state->gid) + ", " +
                       std::to_string(state->groups.size()) + " groups";
  return std::make_unique<PeerIdentity>(std::move(state));
}

struct ActAsPeer::Saved {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
  bool groups_changed = false;
  bool left = false;  // the thread acts as the peer, or may
};

ActAsPeer::ActAsPeer(const PeerIdentity& identity)
    : saved_(std::make_unique<Saved>()) {
  const PeerIdentity::State& peer = identity.state();
  Saved& saved = *saved_;
  saved.fsuid = CurrentFsuid();
  saved.fsgid = CurrentFsgid();
  if (!ThreadGroups(&saved.groups)) {
    why_ = ErrnoText("cannot read this thread's groups", errno);
    return;
  }
  saved.left = true;
  // Groups and group first: while the user id is the service's, the thread
  // keeps the rights to change them. Only what differs is changed, so a
  // service that is not root can still act as a client with its own ids.
  if (saved.groups != peer.groups) {
    if (!SetThreadGroups(peer.groups)) {
      why_ = ErrnoText("cannot take on the client's groups", errno);
      saved.left = false;
      return;
    }
    saved.groups_changed = true;
  }
  if (saved.fsgid != peer.gid) {
    setfsgid(peer.gid);
    if (CurrentFsgid() != peer.gid) {
      why_ = "cannot take on the client's group id " + std::to_string(peer.gid);
      std::string back;
      if (!Return(&back)) why_ += "; " + back;
      return;
    }
  }
  if (saved.fsuid != peer.uid) {
    setfsuid(peer.uid);
    if (CurrentFsuid() != peer.uid) {
      why_ = "cannot take on the client's user id " + std::to_string(peer.uid);
      std::string back;
      if (!Return(&back)) why_ += "; " + back;
      return;
    }
  }
  ok_ = true;
}

ActAsPeer::~ActAsPeer() {
  std::string why;
  Return(&why);
}

bool ActAsPeer::Return(std::string* why) {
  Saved& saved = *saved_;
  if (!saved.left) return true;
  // The user id first: back to root, the thread has its file rights again.
  setfsuid(saved.fsuid);
  setfsgid(saved.fsgid);
  bool back = CurrentFsuid() == saved.fsuid && CurrentFsgid() == saved.fsgid;
  if (saved.groups_changed) back = SetThreadGroups(saved.groups) && back;
  if (!back) {
    ok_ = false;
    *why = "this thread cannot return to the service's own identity";
    return false;
  }
  saved.left = false;
  ok_ = false;
  return true;
}

}  // namespace kalmet::platform
