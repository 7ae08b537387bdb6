/*
 * Implements platform/files.h with POSIX calls. OpenNoInherit turns each OpenMode into open(2)
 * flags and permissions plus the matching fdopen mode, so the stream sits on a close-on-exec
 * descriptor. ListFiles reads the folder with readdir, keeps the names HasEnds accepts and drops
 * those that stat shows to be folders.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace kalmet::platform {
namespace {

// The length check keeps prefix and suffix from overlapping and the suffix offset from wrapping:
// with "KALMET_UPDATER_" (15) and ".log" (4), the 18-character "KALMET_UPDATER.log" fails.
bool HasEnds(const std::string& name, const std::string& prefix,
             const std::string& suffix) {
  return name.size() >= prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

char PathSeparator() { return '/'; }

std::FILE* OpenNoInherit(const std::string& path, OpenMode mode) {
  // O_CLOEXEC at open, not fcntl afterwards: another thread may start a child
  // in between.
  int flags = O_CLOEXEC;
  // Unused for kRead: open reads the permissions only with O_CREAT.
  mode_t permissions = 0;
  const char* stdio_mode = "rb";
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      permissions = 0666;
      stdio_mode = "wb";
      break;
    case OpenMode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      permissions = 0644;
      stdio_mode = "ab";
      break;
    case OpenMode::kWriteOwnerOnly:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      permissions = 0644;
      stdio_mode = "wb";
      break;
  }
  int fd;
  do {
    // Retried on EINTR: opening a FIFO waits for its other end, and a signal may interrupt that
    // wait.
    fd = open(path.c_str(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, stdio_mode);
  if (file == nullptr) {
    // Kept across close, which may overwrite errno.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

bool OpenFileSize(std::FILE* file, std::int64_t* size) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return false;
  *size = static_cast<std::int64_t>(info.st_size);
  return true;
}

bool FileSize(const std::string& path, std::int64_t* size) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = static_cast<std::int64_t>(info.st_size);
  return true;
}

bool CreateOneDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  // EEXIST also comes from a file or other non-folder at path, so stat decides.
  if (errno != EEXIST) return false;
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ListFiles(const std::string& folder, const std::string& prefix,
               const std::string& suffix, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (!HasEnds(name, prefix, suffix)) continue;
    struct stat info {};
    // This also drops "." and "..", which pass an empty prefix and suffix; a name stat cannot read
    // is kept.
    if (stat((folder + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    names->push_back(name);
  }
  // readdir gives null both at the end and on an error; errno tells which.
  const bool complete = errno == 0;
  closedir(dir);
  return complete;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace kalmet::platform
