#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/user_database_posix.h"
#include "platform/user_identity.h"

namespace kalmet::platform {
namespace {

std::string Errno(const char* call) {
  return std::string(call) + " failed: " + std::strerror(errno);
}

// Drops every capability, the inheritable ones too (a program with
// inheritable file capabilities would get them back), and tells whether
// none is left: with a securebit that keeps capabilities over setuid, root's
// rights would outlive the switch.
bool NoCapabilityLeft() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const __user_cap_data_struct& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return false;
    }
  }
  return true;
}

// Groups, then the group, then the user: each later call needs the
// privilege the one before it still has.
bool TakeOn(const UserEntry& user, std::string* reason) {
  if (setgroups(user.groups.size(), user.groups.data()) != 0) {
    *reason = Errno("setgroups");
    return false;
  }
  if (setgid(user.gid) != 0) {
    *reason = Errno("setgid");
    return false;
  }
  if (setuid(user.uid) != 0) {
    *reason = Errno("setuid");
    return false;
  }
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 ||
      r != user.uid || e != user.uid || s != user.uid || rg != user.gid ||
      eg != user.gid || sg != user.gid || !NoCapabilityLeft() ||
      setuid(0) == 0) {
    *reason = "root's rights remain after the switch";
    return false;
  }
  return true;
}

}  // namespace

ProfileIdentity ActAsProfileOwner(const ProfileFolders& folders,
                                  std::string* refusal) {
  if (geteuid() != 0 || folders.profile.empty()) {
    return ProfileIdentity::kUnchanged;
  }
  const std::string prefix =
      "cannot act as the owner of the profile " + folders.profile + ": ";
  const std::string suffix = ", nothing was changed";
  // The folder itself tells its owner, looked up once. O_PATH needs no read
  // right on it, which root lacks on a home of a root-squashing NFS share.
  const int fd =
      open(folders.profile.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    *refusal =
        prefix + "it cannot be opened (" + std::strerror(errno) + ")" + suffix;
    if (fd >= 0) close(fd);
    return ProfileIdentity::kRefused;
  }
  close(fd);
  if (info.st_uid == 0) return ProfileIdentity::kUnchanged;
  UserEntry user;
  if (!LookUpUser(info.st_uid, &user)) {
    *refusal = prefix + "it belongs to uid " + std::to_string(info.st_uid) +
               ", which has no entry in /etc/passwd" + suffix;
    return ProfileIdentity::kRefused;
  }
  std::string reason;
  if (!TakeOn(user, &reason)) {
    *refusal = prefix + "user " + user.name + " (uid " +
               std::to_string(user.uid) + "): " + reason + suffix;
    return ProfileIdentity::kRefused;
  }
  return ProfileIdentity::kTakenOn;
}

}  // namespace kalmet::platform
