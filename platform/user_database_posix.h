// The local user database as this program reads it itself: /etc/passwd and
// /etc/group, parsed by our own code. kalmet is linked statically, and a
// static program cannot load the name service switch's modules, so the
// getpw*/getgr* family is not used. Only local files count: an account known
// only to a directory service has no entry here.
#pragma once

#include <sys/types.h>

#include <istream>
#include <string>
#include <vector>

namespace kalmet::platform {

/// A user's entry: what taking on their identity needs.
struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;              ///< the primary group
  std::string name;           ///< the login name
  std::string home;           ///< the home folder
  std::vector<gid_t> groups;  ///< every group: the primary one first
};

/// Where the database lives; the tests give their own files.
struct UserDatabaseFiles {
  std::string passwd =
      "/etc/passwd";                 ///< name:password:uid:gid:gecos:home:shell
  std::string group = "/etc/group";  ///< name:password:gid:member,member...
};

/// The first line of passwd text `in` for `uid`, as getpwuid would find it.
/// Lines that are not seven fields with decimal ids (comments, "+" lines of
/// NIS compatibility, damaged lines) are skipped. `groups` is left empty.
bool FindPasswdEntry(std::istream& in, uid_t uid, UserEntry* entry);

/// The groups of group text `in` listing `name` as a member, after
/// `primary`, each once, in file order. Damaged lines are skipped.
std::vector<gid_t> GroupsOfMember(std::istream& in, const std::string& name,
                                  gid_t primary);

/// The entry of `uid` with its groups, read from `files`. False when the
/// passwd file cannot be read or has no entry for `uid`; a group file that
/// cannot be read gives only the primary group.
bool LookUpUser(uid_t uid, UserEntry* entry,
                const UserDatabaseFiles& files = UserDatabaseFiles());

}  // namespace kalmet::platform
