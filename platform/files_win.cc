#include <windows.h>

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
