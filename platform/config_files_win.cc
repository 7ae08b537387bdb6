#include <windows.h>

#include <algorithm>

#include "platform/config_files.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  Utf8ToWide(text, &wide);
  return wide;
}

// The C runtime's text mode: "\n" goes to disk as "\r\n".
std::string ToDiskText(const std::string& text) {
  std::string disk;
  disk.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') disk.push_back('\r');
    disk.push_back(c);
  }
  return disk;
}

// ... and "\r\n" on disk reads as "\n".
std::string FromDiskText(const std::string& disk) {
  std::string text;
  text.reserve(disk.size());
  for (std::size_t i = 0; i < disk.size(); ++i) {
    if (disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n') {
      continue;
    }
    text.push_back(disk[i]);
  }
  return text;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// Opens what `path` leads to without reading it, links followed.
HANDLE OpenForQuery(const std::wstring& path) {
  return CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IsRegularHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(file) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool LookupEnvironmentUtf8(const std::string& name, std::string* value) {
  const std::wstring wide_name = Wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  std::wstring buffer(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
  if (n == 0 || n >= size) return false;
  buffer.resize(n);
  return WideToUtf8(buffer.c_str(), value);
}

UserFolders GetUserFolders() {
  UserFolders folders;
  LookupEnvironmentUtf8("USERPROFILE", &folders.profile);
  if (!LookupEnvironmentUtf8("APPDATA", &folders.roaming)) {
    folders.roaming = folders.profile + "/AppData/Roaming";
  }
  LookupEnvironmentUtf8("LOCALAPPDATA", &folders.local);
  return folders;
}

char PathListSeparator() { return ';'; }

std::vector<std::string> ProgramFileEndings() {
  return {".exe", ".cmd", ".bat"};
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsProgramFile(const std::string& path) { return PathExists(path); }

bool FirstEntryStartingWith(const std::string& folder,
                            const std::string& prefix, std::string* name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Wide(folder + prefix + "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  const bool ok = WideToUtf8(data.cFileName, name);
  FindClose(find);
  return ok;
}

bool MakeOneFolder(const std::string& path) {
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != FALSE;
}

ConfigKind KindOfConfig(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ConfigKind::kMissing
               : ConfigKind::kUnknown;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ConfigKind::kOther;
  HANDLE file = OpenForQuery(wide);
  // A link that leads nowhere, or something that cannot be opened at all.
  if (file == INVALID_HANDLE_VALUE) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
               ? ConfigKind::kOther
               : ConfigKind::kUnknown;
  }
  const bool regular = IsRegularHandle(file);
  CloseHandle(file);
  return regular ? ConfigKind::kRegularFile : ConfigKind::kOther;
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
  HANDLE file =
      CreateFileW(Wide(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ConfigRead::kFailed;
  if (!IsRegularHandle(file)) {
    CloseHandle(file);
    return ConfigRead::kNotRegular;
  }
  std::string disk;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      CloseHandle(file);
      return ConfigRead::kFailed;
    }
    if (n == 0) break;
    disk.append(buffer, n);
  }
  CloseHandle(file);
  *text = FromDiskText(disk);
  return ConfigRead::kOk;
}

std::string TemporaryPathFor(const std::string& file) {
  return file + ".kalmet-tmp";
}

ConfigWrite ReplaceConfigText(const std::string& path,
                              const std::string& text) {
  std::wstring target = Wide(path);
  switch (KindOfConfig(path)) {
    case ConfigKind::kMissing:
      break;
    case ConfigKind::kOther:
      return ConfigWrite::kNotRegular;
    case ConfigKind::kUnknown:
      return ConfigWrite::kCannotWrite;
    case ConfigKind::kRegularFile: {
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) break;
      // Through a link the file it leads to is replaced; the link stays.
      HANDLE file = OpenForQuery(target);
      if (file == INVALID_HANDLE_VALUE) return ConfigWrite::kCannotWrite;
      std::wstring resolved(32768, L'\0');
      DWORD n = GetFinalPathNameByHandleW(
          file, resolved.data(), static_cast<DWORD>(resolved.size()),
          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      CloseHandle(file);
      if (n == 0 || n >= resolved.size()) return ConfigWrite::kCannotWrite;
      resolved.resize(n);
      target = resolved;
      break;
    }
  }
  const std::wstring temp = target + L".kalmet-tmp";
  // A leftover from a failed run (or a link put there) goes first; the new
  // file is then created only if nothing is at its name.
  DeleteFileW(temp.c_str());
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ConfigWrite::kCannotWrite;
  const bool written = WriteAll(file, ToDiskText(text));
  if (!CloseHandle(file) || !written) {
    DeleteFileW(temp.c_str());
    return ConfigWrite::kCannotWrite;
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return ConfigWrite::kCannotReplace;
  }
  return ConfigWrite::kOk;
}

bool AppendConfigText(const std::string& path, const std::string& text) {
  const ConfigKind kind = KindOfConfig(path);
  if (kind != ConfigKind::kMissing && kind != ConfigKind::kRegularFile) {
    return false;
  }
  HANDLE file =
      CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = IsRegularHandle(file) && WriteAll(file, ToDiskText(text));
  return CloseHandle(file) && ok;
}

}  // namespace kalmet::platform
