#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/config_files.h"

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

}  // namespace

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

ConfigRead ReadConfigText(const std::string& path, std::string* text) {
  text->clear();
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
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return ConfigRead::kNotRegular;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      text->clear();
      return ConfigRead::kFailed;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ConfigRead::kOk;
}

std::string TemporaryPathFor(const std::string& file) {
  return file + ".kalmet-tmp";
}

ConfigWrite ReplaceConfigText(const std::string& path,
                              const std::string& text) {
  std::string target = path;
  struct stat old {};
  bool exists = false;
  switch (KindOfConfig(path)) {
    case ConfigKind::kMissing:
      break;
    case ConfigKind::kOther:
      return ConfigWrite::kNotRegular;
    case ConfigKind::kUnknown:
      return ConfigWrite::kCannotWrite;
    case ConfigKind::kRegularFile: {
      // Through a link the file it leads to is replaced, so that the link
      // (a dotfile manager's) stays as it is.
      char* resolved = realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return ConfigWrite::kCannotWrite;
      target = resolved;
      free(resolved);
      if (stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return ConfigWrite::kNotRegular;
      }
      exists = true;
      break;
    }
  }

  const std::string temp = TemporaryPathFor(target);
  // A leftover from a failed run, or a link planted there, goes first; the
  // new file is then created so that it cannot be a link.
  unlink(temp.c_str());
  int fd = open(temp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                exists ? (old.st_mode & 0777) : 0666);
  if (fd < 0) return ConfigWrite::kCannotWrite;
  bool ok = true;
  if (exists) {
    struct stat made {};
    // Run as root on someone's file, the file stays theirs.
    if (fstat(fd, &made) == 0 &&
        (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
      (void)!fchown(fd, old.st_uid, old.st_gid);
    }
    ok = fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = WriteAll(fd, text) && ok;
  ok = CloseChecked(fd) && ok;
  if (!ok) {
    unlink(temp.c_str());
    return ConfigWrite::kCannotWrite;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return ConfigWrite::kCannotReplace;
  }
  return ConfigWrite::kOk;
}

bool AppendConfigText(const std::string& path, const std::string& text) {
  std::string current;
  switch (ReadConfigText(path, &current)) {
    case ConfigRead::kOk:
    case ConfigRead::kMissing:
      break;
    case ConfigRead::kNotRegular:
    case ConfigRead::kFailed:
      return false;
  }
  // The file with the text added replaces it whole: an append cut short (a
  // full disk, a killed run) would leave part of the text, which no later
  // run mends.
  return ReplaceConfigText(path, current + text) == ConfigWrite::kOk;
}

}  // namespace kalmet::platform
