#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/config_files.h"
#include "platform/config_write.h"

namespace kalmet::platform {
namespace {

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool CloseChecked(int fd) { return close(fd) == 0 || errno == EINTR; }

// The user a run acts for: as root, the owner of the profile it edits.
uid_t ActingUser() {
  const uid_t me = geteuid();
  if (me != 0) return me;
  const char* home = getenv("HOME");
  struct stat info {};
  if (home == nullptr || *home == '\0' || stat(home, &info) != 0) return me;
  return info.st_uid;
}

// Reads the open regular file `fd` from its start, at most kMaxConfigBytes.
ConfigRead ReadOpenFile(int fd, std::string* text) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return ConfigRead::kNotRegular;
  }
  if (info.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    return ConfigRead::kTooLarge;
  }
  text->clear();
  text->reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConfigRead::kFailed;
    if (n == 0) return ConfigRead::kOk;
    // It may have grown since fstat.
    if (text->size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      return ConfigRead::kTooLarge;
    }
    text->append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// What a write goes to: the file itself, or the file a link leads to.
struct Target {
  std::string path;
  bool exists = false;
  struct stat old {};
};

ConfigWrite FindTarget(const std::string& path, Target* target) {
  if (IsForeignLink(path)) return ConfigWrite::kForeignLink;
  target->path = path;
  switch (KindOfConfig(path)) {
    case ConfigKind::kMissing:
      return ConfigWrite::kOk;
    case ConfigKind::kOther:
      return ConfigWrite::kNotRegular;
    case ConfigKind::kUnknown:
      return ConfigWrite::kCannotWrite;
    case ConfigKind::kRegularFile:
      break;
  }
  // Through a link the file it leads to is changed, so that the link (a
  // dotfile manager's) stays as it is.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return ConfigWrite::kCannotWrite;
  target->path = resolved;
  free(resolved);
  if (stat(target->path.c_str(), &target->old) != 0 ||
      !S_ISREG(target->old.st_mode)) {
    return ConfigWrite::kNotRegular;
  }
  target->exists = true;
  return ConfigWrite::kOk;
}

enum class Replaced { kDone, kInPlace, kFailed, kNotMoved };

// The whole new text in a temporary file renamed over the target, with the
// old owner and mode. kInPlace when the folder takes no new file, the owner
// cannot be kept or the old file cannot be replaced (append-only).
Replaced ReplaceWhole(const Target& target, const std::string& text) {
  const std::string temp = TemporaryPathFor(target.path);
  // A leftover from a failed run, or a link planted there, goes first; the
  // new file is then created so that it cannot be a link.
  unlink(temp.c_str());
  int fd = open(temp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                target.exists ? (target.old.st_mode & 0777) : 0666);
  if (fd < 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS
               ? Replaced::kInPlace
               : Replaced::kFailed;
  }
  bool ok = true;
  if (target.exists) {
    struct stat made {};
    // Run as root on someone's file, the file stays theirs; a user who
    // cannot give it back to its owner writes it in place instead.
    if (fstat(fd, &made) != 0 ||
        ((made.st_uid != target.old.st_uid ||
          made.st_gid != target.old.st_gid) &&
         fchown(fd, target.old.st_uid, target.old.st_gid) != 0)) {
      close(fd);
      unlink(temp.c_str());
      return Replaced::kInPlace;
    }
    ok = fchmod(fd, target.old.st_mode & 07777) == 0;
  }
  ok = WriteAll(fd, text) && ok;
  ok = CloseChecked(fd) && ok;
  if (!ok) {
    unlink(temp.c_str());
    return Replaced::kFailed;
  }
  if (rename(temp.c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return target.exists && (error == EPERM || error == EACCES)
               ? Replaced::kInPlace
               : Replaced::kNotMoved;
  }
  return Replaced::kDone;
}

// Writes `text` into the open file in place: `addition` appended in one
// write and checked, or (no addition) the file truncated and written whole.
bool WriteInPlace(int fd, const std::string& path, const std::string& text,
                  const std::string* addition) {
  if (addition == nullptr) {
    return ftruncate(fd, 0) == 0 && WriteAll(fd, text);
  }
  const off_t old_size = static_cast<off_t>(text.size() - addition->size());
  struct stat info {};
  // Changed since it was read: the addition would not go where expected.
  if (fstat(fd, &info) != 0 || info.st_size != old_size) return false;
  ssize_t n;
  do {
    n = write(fd, addition->data(), addition->size());
  } while (n < 0 && errno == EINTR);
  // Read back through a descriptor of its own: `fd` may only write.
  std::string back;
  const int reader =
      open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool same =
      n == static_cast<ssize_t>(addition->size()) && reader >= 0 &&
      ReadOpenFile(reader, &back) == ConfigRead::kOk && back == text;
  if (reader >= 0) close(reader);
  if (same) return true;
  // Fails on an append-only file, which then keeps what it got.
  if (n > 0) (void)!ftruncate(fd, old_size);
  return false;
}

}  // namespace

ConfigWrite WriteConfig(const std::string& path, const std::string& text,
                        const std::string* addition) {
  Target target;
  const ConfigWrite found = FindTarget(path, &target);
  if (found != ConfigWrite::kOk) return found;
  int fd = -1;
  if (target.exists) {
    // The user's own right to write the file decides, before anything else.
    fd = open(target.path.c_str(), O_WRONLY | (addition ? O_APPEND : 0) |
                                       O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      close(fd);
      return ConfigWrite::kNotRegular;
    }
    if (fd < 0) return ConfigWrite::kCannotWrite;
  }
  const Replaced replaced = ReplaceWhole(target, text);
  ConfigWrite result = ConfigWrite::kOk;
  if (replaced == Replaced::kInPlace && fd >= 0) {
    result = WriteInPlace(fd, target.path, text, addition)
                 ? ConfigWrite::kOk
                 : ConfigWrite::kCannotWrite;
  } else if (replaced == Replaced::kNotMoved) {
    result = ConfigWrite::kCannotReplace;
  } else if (replaced != Replaced::kDone) {
    result = ConfigWrite::kCannotWrite;
  }
  if (fd >= 0 && !CloseChecked(fd)) result = ConfigWrite::kCannotWrite;
  return result;
}

bool LookupEnvironmentUtf8(const std::string& name, std::string* value) {
  const char* found = getenv(name.c_str());
  if (found == nullptr) return false;
  *value = found;
  return true;
}

UserFolders GetUserFolders() {
  UserFolders folders;
  LookupEnvironmentUtf8("HOME", &folders.profile);
  if (!LookupEnvironmentUtf8("XDG_CONFIG_HOME", &folders.roaming) ||
      folders.roaming.empty()) {
    folders.roaming = folders.profile + "/.config";
  }
  return folders;
}

char PathListSeparator() { return ':'; }

std::vector<std::string> ProgramFileEndings() { return {""}; }

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool IsProgramFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool FirstEntryStartingWith(const std::string& folder,
                            const std::string& prefix, std::string* name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry_name.compare(0, prefix.size(), prefix) == 0) {
      *name = entry_name;
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool MakeOneFolder(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0;
}

ConfigKind KindOfConfig(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? ConfigKind::kMissing : ConfigKind::kUnknown;
  }
  if (S_ISREG(info.st_mode)) return ConfigKind::kRegularFile;
  if (!S_ISLNK(info.st_mode)) return ConfigKind::kOther;
  // A link: what it leads to decides; a dangling one leads nowhere.
  if (stat(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ELOOP ? ConfigKind::kOther
                                             : ConfigKind::kUnknown;
  }
  return S_ISREG(info.st_mode) ? ConfigKind::kRegularFile : ConfigKind::kOther;
}

bool IsForeignLink(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  struct stat target {};
  // A dangling link leads to nothing that could be read or written.
  if (stat(path.c_str(), &target) != 0) return false;
  const uid_t user = ActingUser();
  return link.st_uid != user || target.st_uid != user;
}

ConfigRead ReadConfigText(const std::string& path, std::string* text) {
  text->clear();
  if (IsForeignLink(path)) return ConfigRead::kForeignLink;
  switch (KindOfConfig(path)) {
    case ConfigKind::kMissing:
      return ConfigRead::kMissing;
    case ConfigKind::kOther:
      return ConfigRead::kNotRegular;
    case ConfigKind::kUnknown:
      return ConfigRead::kFailed;
    case ConfigKind::kRegularFile:
      break;
  }
  // Non-blocking, so that a FIFO swapped in after the test cannot hang us;
  // the descriptor is checked again before anything is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ConfigRead::kFailed;
  const ConfigRead read = ReadOpenFile(fd, text);
  close(fd);
  if (read != ConfigRead::kOk) text->clear();
  return read;
}

}  // namespace kalmet::platform
