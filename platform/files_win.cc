#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/files.h"

namespace kalmet::platform {
namespace {

// The longest search text FindFirstFileA takes without the \\?\ form.
constexpr std::size_t kMaxPattern = 259;

bool HasEnds(const std::string& name, const std::string& prefix,
             const std::string& suffix) {
  if (name.size() < prefix.size() + suffix.size()) return false;
  // Windows names compare without case.
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(),
                        static_cast<int>(prefix.size()), prefix.c_str(),
                        static_cast<int>(prefix.size())) == CSTR_EQUAL &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE,
                        name.c_str() + name.size() - suffix.size(),
                        static_cast<int>(suffix.size()), suffix.c_str(),
                        static_cast<int>(suffix.size())) == CSTR_EQUAL;
}

}  // namespace

char PathSeparator() { return '\\'; }

std::FILE* OpenNoInherit(const std::string& path, OpenMode mode) {
  // _O_NOINHERIT rather than fopen's "N": the flag is as old as _sopen, while
  // the letter came later and the system's msvcrt.dll, which MinGW-w64
  // programs use, need not know it.
  int flags = _O_BINARY | _O_NOINHERIT;
  const char* stdio_mode = "rb";
  switch (mode) {
    case OpenMode::kRead:
      flags |= _O_RDONLY;
      break;
    case OpenMode::kWrite:
    case OpenMode::kWriteOwnerOnly:  // the folder's inherited access decides
      flags |= _O_WRONLY | _O_CREAT | _O_TRUNC;
      stdio_mode = "wb";
      break;
    case OpenMode::kAppend:
      flags |= _O_WRONLY | _O_CREAT | _O_APPEND;
      stdio_mode = "ab";
      break;
  }
  // _SH_DENYNO: shared for reading and writing, as fopen opens.
  const int fd = _sopen(path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, stdio_mode);
  if (file == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
  }
  return file;
}

bool OpenFileSize(std::FILE* file, std::int64_t* size) {
  const __int64 length = _filelengthi64(_fileno(file));
  if (length < 0) return false;
  *size = length;
  return true;
}

bool FileSize(const std::string& path, std::int64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return false;
  }
  *size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
      data.nFileSizeLow);
  return true;
}

bool CreateOneDirectory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ListFiles(const std::string& folder, const std::string& prefix,
               const std::string& suffix, std::vector<std::string>* names) {
  names->clear();
  const std::string pattern = folder + prefix + "*" + suffix;
  if (pattern.size() > kMaxPattern) return false;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // No match in an existing folder is an empty listing, not a failure.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = data.cFileName;
    if (HasEnds(name, prefix, suffix)) names->push_back(name);
  } while (FindNextFileA(find, &data));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) !=
         FALSE;
}

}  // namespace kalmet::platform
