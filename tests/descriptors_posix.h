// For POSIX tests: which descriptors of this process are open on a file.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kalmet::testing {

/// The descriptors of this process open on the file at `path`, other than
/// `except`: compared by device and inode, so links in the path do not
/// matter.
inline std::vector<int> DescriptorsOf(const std::string& path,
                                      int except = -1) {
  std::vector<int> found;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own || fd == except) continue;
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_dev == target.st_dev &&
        info.st_ino == target.st_ino) {
      found.push_back(fd);
    }
  }
  closedir(dir);
  return found;
}

}  // namespace kalmet::testing
