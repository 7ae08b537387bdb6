// Acting for the owner of the profile a privileged run edits, so that the
// system's own permission and link rules decide every file operation, not
// checks made on paths beforehand.
//
// POSIX: when the effective user is root and the profile folder (opened,
// then fstat) belongs to another user, the whole process takes on that
// user's identity for good: the supplementary groups of their entry in the
// local user database, then their primary group, then their uid (setgroups,
// setgid, setuid). Nothing of root remains afterwards: the switch is checked
// (every id, no capability left, setuid(0) refused). Programs started
// afterwards run as that user too. A profile owned by root, or a process
// that is not root, changes nothing.
//
// Windows: an elevated process cannot take on another user's identity
// without their credentials, so it refuses instead: every folder given must
// be owned by the token's user or be one of the token user's own profile,
// roaming or local folders (compared by file identity, not by name). A
// process that is not elevated changes nothing.
#pragma once

#include <string>
#include <vector>

namespace kalmet::platform {

/// The folders a run edits under.
struct ProfileFolders {
  std::string profile;  ///< the profile, whose owner the run acts for
  /// Further folders named by the environment (roaming, local, a client's
  /// home): checked on Windows; on POSIX the identity taken decides.
  std::vector<std::string> others;
};

/// What ActAsProfileOwner did.
enum class ProfileIdentity {
  kUnchanged,  ///< not privileged, or the profile is the run's own
  kTakenOn,    ///< the process now runs as the profile's owner (POSIX)
  kRefused,    ///< the run must stop before touching a file; see `refusal`
};

/// Makes this process act for the owner of `folders.profile` before any file
/// there is touched (see above). An empty profile changes nothing. On
/// kRefused, `refusal` says why in one sentence and the caller ends without
/// touching a file: a switch that failed half way may have left the process
/// between two identities.
ProfileIdentity ActAsProfileOwner(const ProfileFolders& folders,
                                  std::string* refusal);

}  // namespace kalmet::platform
