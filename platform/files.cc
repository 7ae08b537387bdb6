// The file operations that the C runtime offers alike on every system, given
// a file opened the system's way (OpenNoInherit).
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kalmet::platform {

// Reads 8192-byte chunks until a short read, which fread gives both at end of file and on error;
// ferror then tells them apart. `content` changes only on success.
ReadStatus ReadWholeFile(const std::string& path, std::string* content) {
  std::FILE* file = OpenNoInherit(path, OpenMode::kRead);
  if (file == nullptr) {
    // errno is from the failed open; ENOENT means the file or a folder on its path is missing.
    return errno == ENOENT ? ReadStatus::kNotFound : ReadStatus::kFailed;
  }
  std::string data;
  char buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof(buffer), file);
    data.append(buffer, got);
    if (got < sizeof(buffer)) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return ReadStatus::kFailed;
  *content = std::move(data);
  return ReadStatus::kOk;
}

bool WriteWholeFile(const std::string& path, const std::string& content,
                    OpenMode mode) {
  std::FILE* file = OpenNoInherit(path, mode);
  if (file == nullptr) return false;
  const std::size_t put = std::fwrite(content.data(), 1, content.size(), file);
  // fclose flushes buffered bytes, so a write failure may show only there; both checks must pass.
  const bool closed = std::fclose(file) == 0;
  return put == content.size() && closed;
}

bool RemoveFile(const std::string& path) {
  return std::remove(path.c_str()) == 0;
}

}  // namespace kalmet::platform
