/*
 * Builds passwd and group text in memory, writes it to two files under a folder, and lets a forked
 * child bind those files over /etc/passwd and /etc/group inside a private mount namespace. Write
 * must come before the fork, because BindInChild only mounts files that already exist. Available
 * runs the same namespace steps in a throwaway child, so tests can skip where root cannot make
 * one.
 */
#include "tests/fake_users_posix.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kalmet::testing {

FakeUsers::FakeUsers(const std::string& folder)
    : passwd_path_(folder + "/passwd"), group_path_(folder + "/group") {}

void FakeUsers::AddUser(const std::string& name, uid_t uid, gid_t gid,
                        const std::string& home) {
  // The comment field is left empty, so AddUser("ann", 1001, 1001, "/home/ann") gives
  // "ann:x:1001:1001::/home/ann:/bin/sh".
  passwd_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
             "::" + home + ":/bin/sh\n";
  group_ += name + ":x:" + std::to_string(gid) + ":\n";
}

void FakeUsers::AddGroup(const std::string& name, gid_t gid,
                         const std::vector<std::string>& members) {
  std::string list;
  // Members are joined by commas: {"a", "b"} gives "a,b".
  for (const std::string& m : members) list += (list.empty() ? "" : ",") + m;
  group_ += name + ":x:" + std::to_string(gid) + ":" + list + "\n";
}

bool FakeUsers::Write() const {
  std::ofstream passwd(passwd_path_, std::ios::binary);
  std::ofstream group(group_path_, std::ios::binary);
  passwd << passwd_;
  group << group_;
  // Closing flushes the files, so good() also reflects failures of the final write.
  passwd.close();
  group.close();
  return passwd.good() && group.good();
}

bool FakeUsers::BindInChild() const {
  // Private first: a bind mount must not reach the machine's namespace.
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(passwd_path_.c_str(), "/etc/passwd", nullptr, MS_BIND,
               nullptr) == 0 &&
         mount(group_path_.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) ==
             0;
}

bool FakeUsers::Available() {
  if (geteuid() != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    // Binding /etc/passwd over itself tests mounting without changing what the child sees; the
    // exit status is 0 only when all three calls succeed.
    _exit(unshare(CLONE_NEWNS) == 0 &&
                  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                      0 &&
                  mount("/etc/passwd", "/etc/passwd", nullptr, MS_BIND,
                        nullptr) == 0
              ? 0
              : 1);
  }
  int status = 0;
  // A failed fork (negative child) or a child that dies by a signal also counts as unavailable.
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kalmet::testing
