// Made-up local users for tests that run as root: a passwd and a group file
// of their own, put in place of the system's in a private mount namespace of
// a forked child, so that the machine's user database is never changed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kalmet::testing {

/// A user database of root and the users added, written under a folder.
class FakeUsers {
 public:
  /// Files go to `folder`/passwd and `folder`/group.
  explicit FakeUsers(const std::string& folder);

  /// Adds a user whose primary group (of the same name) is `gid`.
  void AddUser(const std::string& name, uid_t uid, gid_t gid,
               const std::string& home);
  /// Adds a group with its members.
  void AddGroup(const std::string& name, gid_t gid,
                const std::vector<std::string>& members);
  /// Writes both files; call before forking.
  bool Write() const;

  /// In a forked child, before exec: a private mount namespace with these
  /// files bound over /etc/passwd and /etc/group. System calls only, so it
  /// is safe after fork in a threaded process. False when refused.
  bool BindInChild() const;

  /// Whether this machine lets root make such a namespace (a container may
  /// not); tests skip otherwise.
  static bool Available();

 private:
  std::string passwd_path_, group_path_;
  std::string passwd_ = "root:x:0:0:root:/root:/bin/sh\n";
  std::string group_ = "root:x:0:\n";
};

}  // namespace kalmet::testing
