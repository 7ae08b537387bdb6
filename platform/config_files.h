// The user's folders and configuration files as "mcp install" reaches them:
// environment values, existence tests, folder creation, and whole-file
// reads and replacements of regular files only.
//
// Paths and values are UTF-8. On Windows they go to the wide calls
// (GetFileAttributesW, CreateDirectoryW, CreateFileW, MoveFileExW) and text
// is read and written as the C runtime's text mode does: "\n" is written as
// "\r\n", and "\r\n" reads as "\n". On POSIX bytes go as they are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kalmet::platform {

/// The environment variable `name`; false when it is not set.
bool LookupEnvironmentUtf8(const std::string& name, std::string* value);

/// The folders "mcp install" starts from. Windows: "USERPROFILE" (or ""),
/// "APPDATA" (or the profile + "/AppData/Roaming"), "LOCALAPPDATA" (or "").
/// POSIX: $HOME (or ""), $XDG_CONFIG_HOME when set and not empty (or the
/// profile + "/.config"), and "" for the local folder.
struct UserFolders {
  std::string profile;
  std::string roaming;
  std::string local;
};
UserFolders GetUserFolders();

/// The separator of folders in "PATH": ';' on Windows, ':' on POSIX.
char PathListSeparator();

/// The endings a program file may have, tried in this order: ".exe", ".cmd",
/// ".bat" on Windows; only the bare name on POSIX.
std::vector<std::string> ProgramFileEndings();

/// True when something is at `path`, a link followed (GetFileAttributesW
/// succeeds; POSIX: stat succeeds).
bool PathExists(const std::string& path);

/// True when `path` may be taken as a client's program: on POSIX an
/// executable regular file, on Windows anything that exists.
bool IsProgramFile(const std::string& path);

/// The name of the first entry of `folder` whose name begins with `prefix`
/// (FindFirstFileW on folder + prefix + "*"; POSIX: the first in listing
/// order). False when there is none or the folder cannot be listed.
bool FirstEntryStartingWith(const std::string& folder,
                            const std::string& prefix, std::string* name);

/// Creates the one folder `path` (its parent must exist); true on success.
bool MakeOneFolder(const std::string& path);

/// What a configuration path names, links followed.
enum class ConfigKind {
  kMissing,      ///< nothing there, not even a link
  kRegularFile,  ///< a regular file, or a link to one
  kOther,        ///< a folder, device, FIFO, socket or dangling link
  kUnknown,      ///< it cannot be told (no permission on a folder above)
};

/// The kind of `path`, without opening it.
ConfigKind KindOfConfig(const std::string& path);

/// A configuration file larger than this is left as is: nothing a client
/// keeps there comes near it, and the work grows with the file.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

/// True when `path` is a symbolic link that is not to be followed: the link
/// and what it leads to must have one owner, and that owner must be the user
/// the run acts for (POSIX: the effective user, or as root the owner of
/// $HOME; Windows: the user of the process token). Anything that is not a
/// link gives false.
bool IsForeignLink(const std::string& path);

/// The outcome of a configuration read.
enum class ConfigRead {
  kOk,
  kMissing,      ///< nothing at the path
  kNotRegular,   ///< not a regular file: never opened
  kFailed,       ///< exists but cannot be read to its end
  kForeignLink,  ///< a link that IsForeignLink refuses: never opened
  kTooLarge,     ///< over kMaxConfigBytes: not read
};

/// Reads the whole regular file at `path` as text. Anything but a regular
/// file (or a link to one) is refused before it is opened: a FIFO would block
/// and a device may never end.
ConfigRead ReadConfigText(const std::string& path, std::string* text);

/// The outcome of a write.
enum class ConfigWrite {
  kOk,
  kNotRegular,     ///< the path names something other than a regular file
  kCannotWrite,    ///< the user may not write the file, or the write failed
  kCannotReplace,  ///< the temporary file could not be moved into place
  kForeignLink,    ///< a link that IsForeignLink refuses
};

/// The temporary path used for `file`: `file` followed by ".kalmet-tmp".
std::string TemporaryPathFor(const std::string& file);

/// Replaces the content of the file at `path` with `text`. An existing file
/// is changed only when the user may write it (POSIX: it opens for writing;
/// Windows: it is not read-only and opens for writing); otherwise
/// kCannotWrite and it is as it was. When its folder takes new files, a
/// temporary file beside it is written and renamed over it, with the old
/// permission bits and owner; when not (or the file is append-only), the
/// file is truncated and written in place. Through a link the file it leads
/// to is changed and the link stays; a stale temporary path is removed first
/// and the temporary file is created anew (never through a link).
ConfigWrite ReplaceConfigText(const std::string& path, const std::string& text);

/// Adds `addition` at the end of the file at `path`, whose text was read as
/// `old_text`, creating it when missing; the same permission rules as
/// ReplaceConfigText. The file is replaced whole with `old_text` +
/// `addition` where its folder allows, so that it is never left with part of
/// the addition; otherwise `addition` is appended in place in one write and
/// the file read back: when it does not then hold exactly the text expected,
/// it is cut back to its old length where it can be, and kCannotWrite.
ConfigWrite AppendConfigText(const std::string& path,
                             const std::string& old_text,
                             const std::string& addition);

}  // namespace kalmet::platform
