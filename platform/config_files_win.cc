/*
 * Windows side of the configuration-file functions: paths come in as UTF-8 and go to the wide API,
 * and text is converted between "\n" in memory and "\r\n" on disk. Reads and writes first classify
 * the path by its attributes and by an opened handle, and refuse links whose link and target are
 * not both owned by this process's user. WriteConfig resolves the target, writes the whole text
 * into a temporary file moved over it, and writes into the existing file in place only when that
 * move is denied.
 */
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <algorithm>
#include <memory>

#include "platform/config_files.h"
#include "platform/config_write.h"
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
  // One extra byte per sixteen covers one line end in every sixteen bytes; more line ends just let
  // the string grow. "a\nb" becomes "a\r\nb".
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
    // Only a \r directly before \n is dropped; a lone \r stays, so "\r\r\n" reads as "\r\n".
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
    // Chunks of at most 1 MiB keep the count within a DWORD; a write reporting zero bytes is a
    // failure, so the loop cannot spin.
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
  // Zero access asks for metadata only; backup semantics lets folders open too, and full sharing
  // keeps other holders of the file from making the open fail.
  return CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IsRegularHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes and character devices are not FILE_TYPE_DISK; folders are, so the directory attribute
  // rules them out.
  return GetFileType(file) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The owner of the open file; null when it cannot be read.
PSID OwnerOf(HANDLE file, SecurityDescriptor* keep) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                      nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return nullptr;
  }
  // The owner SID points into the descriptor, so `keep` must outlive every use of the returned
  // pointer.
  keep->reset(descriptor);
  return owner;
}

// The user of this process's token, compared with file owners.
bool IsTokenUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // The first call only reports the size needed; the buffer has at least one byte, and a zero size
  // makes the result false.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
  const bool ok =
      size > 0 &&
      GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
      EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, sid);
  CloseHandle(token);
  return ok;
}

// Reads the open file from its start, at most kMaxConfigBytes on disk.
ConfigRead ReadOpenFile(HANDLE file, std::string* text) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return ConfigRead::kFailed;
  // The limit is checked in disk bytes, before \r\n pairs shrink, and again while reading because
  // the file can grow meanwhile.
  if (size.QuadPart > static_cast<LONGLONG>(kMaxConfigBytes)) {
    return ConfigRead::kTooLarge;
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return ConfigRead::kFailed;
  }
  std::string disk;
  disk.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      return ConfigRead::kFailed;
    }
    if (n == 0) break;
    if (disk.size() + n > kMaxConfigBytes) return ConfigRead::kTooLarge;
    disk.append(buffer, n);
  }
  *text = FromDiskText(disk);
  return ConfigRead::kOk;
}

HANDLE OpenForRead(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a write goes to: the file itself, or the file a link leads to.
ConfigWrite FindTarget(const std::string& path, std::wstring* target,
                       bool* exists) {
  *target = Wide(path);
  *exists = false;
  // A foreign link is refused before anything about its target is looked at.
  if (IsForeignLink(path)) return ConfigWrite::kForeignLink;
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
  *exists = true;
  const DWORD attributes = GetFileAttributesW(target->c_str());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ConfigWrite::kOk;
  // Through a link the file it leads to is changed; the link stays.
  HANDLE file = OpenForQuery(*target);
  if (file == INVALID_HANDLE_VALUE) return ConfigWrite::kCannotWrite;
  // GetFinalPathNameByHandleW returns the length without the terminating null, or the size it
  // needs when the 32768-character buffer is too small; hence n >= size is a failure.
  std::wstring resolved(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, resolved.data(),
                                      static_cast<DWORD>(resolved.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  if (n == 0 || n >= resolved.size()) return ConfigWrite::kCannotWrite;
  resolved.resize(n);
  *target = resolved;
  return ConfigWrite::kOk;
}

// kInPlace asks WriteConfig to fall back to writing into the existing file; kNotMoved means a
// written temporary file could not be moved over the target.
enum class Replaced { kDone, kInPlace, kFailed, kNotMoved };

bool IsDenied(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_SHARING_VIOLATION;
}

// The whole new text in a temporary file moved over the target; kInPlace
// when the folder takes no new file or the old one cannot be replaced.
Replaced ReplaceWhole(const std::wstring& target, bool exists,
                      const std::string& text) {
  // The temporary file sits next to the target, so the move stays within one folder and one
  // volume.
  const std::wstring temp = target + L".kalmet-tmp";
  // A leftover from a failed run (or a link put there) goes first; the new
  // file is then created only if nothing is at its name.
  DeleteFileW(temp.c_str());
  // CREATE_NEW fails if anything reappeared at the name, and no sharing keeps others out while it
  // is written.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Denied creation asks for in-place writing; WriteConfig turns that into kCannotWrite when
    // there is no existing file.
    return IsDenied(GetLastError()) ? Replaced::kInPlace : Replaced::kFailed;
  }
  const bool written = WriteAll(file, ToDiskText(text));
  // The handle is closed before the move, a failed close counts as a failed write, and the
  // temporary file is removed on every failure.
  if (!CloseHandle(file) || !written) {
    DeleteFileW(temp.c_str());
    return Replaced::kFailed;
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    // Only an existing target that refused replacement falls back to in-place writing; a new file
    // that could not be moved is reported as kNotMoved.
    return exists && IsDenied(error) ? Replaced::kInPlace : Replaced::kNotMoved;
  }
  return Replaced::kDone;
}

bool CutTo(HANDLE file, LARGE_INTEGER size) {
  return SetFilePointerEx(file, size, nullptr, FILE_BEGIN) &&
         SetEndOfFile(file);
}

// Writes into the open file in place: `addition` appended in one write and
// read back, or (no addition) the file cut to nothing and written whole.
bool WriteInPlace(HANDLE file, const std::wstring& target,
                  const std::string& text, const std::string* addition) {
  LARGE_INTEGER zero{};
  if (addition == nullptr) {
    return CutTo(file, zero) && WriteAll(file, ToDiskText(text));
  }
  LARGE_INTEGER old_size{};
  if (!SetFilePointerEx(file, zero, &old_size, FILE_END)) return false;
  const std::string disk = ToDiskText(*addition);
  DWORD written = 0;
  const bool wrote =
      WriteFile(file, disk.data(), static_cast<DWORD>(disk.size()), &written,
                nullptr) &&
      written == disk.size();
  std::string back;
  HANDLE reader = OpenForRead(target);
  // The whole file is read back through a second handle and must equal `text`, so `text` is the
  // full expected content: old text plus addition.
  const bool same = wrote && reader != INVALID_HANDLE_VALUE &&
                    ReadOpenFile(reader, &back) == ConfigRead::kOk &&
                    back == text;
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  if (same) return true;
  // Anything appended is cut off again at old_size; if nothing was written there is nothing to
  // undo.
  if (written > 0) CutTo(file, old_size);
  return false;
}

HANDLE OpenForWrite(const std::wstring& target) {
  return CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Order: FindTarget, refusal of read-only or unopenable existing files, the temporary-file
// replacement, then in-place writing only when ReplaceWhole asks for it on an existing file. A
// null `addition` means a whole rewrite.
ConfigWrite WriteConfig(const std::string& path, const std::string& text,
                        const std::string* addition) {
  std::wstring target;
  bool exists = false;
  const ConfigWrite found = FindTarget(path, &target, &exists);
  if (found != ConfigWrite::kOk) return found;
  if (exists) {
    // The user's own right to write the file decides, before anything else.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return ConfigWrite::kCannotWrite;
    }
    // Opening for reading and writing tests the user's right to write; the handle is closed again
    // so it does not hold the target during the move.
    HANDLE file = OpenForWrite(target);
    if (file == INVALID_HANDLE_VALUE) return ConfigWrite::kCannotWrite;
    const bool regular = IsRegularHandle(file);
    CloseHandle(file);
    if (!regular) return ConfigWrite::kNotRegular;
  }
  switch (ReplaceWhole(target, exists, text)) {
    case Replaced::kDone:
      return ConfigWrite::kOk;
    case Replaced::kNotMoved:
      return ConfigWrite::kCannotReplace;
    case Replaced::kFailed:
      return ConfigWrite::kCannotWrite;
    case Replaced::kInPlace:
      break;
  }
  if (!exists) return ConfigWrite::kCannotWrite;
  HANDLE file = OpenForWrite(target);
  if (file == INVALID_HANDLE_VALUE) return ConfigWrite::kCannotWrite;
  // The file is checked again on this new handle, since it may have changed since FindTarget.
  const bool ok =
      IsRegularHandle(file) && WriteInPlace(file, target, text, addition);
  // CloseHandle is the left operand, so it runs even when the write failed.
  return CloseHandle(file) && ok ? ConfigWrite::kOk : ConfigWrite::kCannotWrite;
}

bool LookupEnvironmentUtf8(const std::string& name, std::string* value) {
  const std::wstring wide_name = Wide(name);
  // A zero return is ambiguous: with the error still ERROR_SUCCESS the variable exists but is
  // empty.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  // The size from the first call includes the terminating null: "ab" gives 3, and the second call
  // returns 2.
  std::wstring buffer(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
  // n >= size means the value grew between the two calls; that is reported as not found.
  if (n == 0 || n >= size) return false;
  buffer.resize(n);
  return WideToUtf8(buffer.c_str(), value);
}

UserFolders GetUserFolders() {
  UserFolders folders;
  LookupEnvironmentUtf8("USERPROFILE", &folders.profile);
  // Without APPDATA the roaming folder is derived from the profile; LOCALAPPDATA has no fallback.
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

// Any existing path counts, folders included.
bool IsProgramFile(const std::string& path) { return PathExists(path); }

bool FirstEntryStartingWith(const std::string& folder,
                            const std::string& prefix, std::string* name) {
  WIN32_FIND_DATAW data;
  // `folder` must end with a separator, since the wildcard is appended directly; only the first
  // match, in the order FindFirstFileW gives, is returned.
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
  // Only not-found errors mean missing; others, such as denied access, give kUnknown.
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
    // A reparse point that cannot be opened through is a link to nothing, kOther; anything else
    // that cannot be opened is kUnknown.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
               ? ConfigKind::kOther
               : ConfigKind::kUnknown;
  }
  const bool regular = IsRegularHandle(file);
  CloseHandle(file);
  return regular ? ConfigKind::kRegularFile : ConfigKind::kOther;
}

// A link counts as foreign unless the link and its target have the same owner and that owner is
// this process's user; a link that cannot itself be opened is foreign, a dangling one is not.
bool IsForeignLink(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; the second open follows it to the target.
  HANDLE link = CreateFileW(
      wide.c_str(), READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (link == INVALID_HANDLE_VALUE) return true;
  HANDLE target =
      CreateFileW(wide.c_str(), READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A link that leads nowhere is not followed anyway.
  if (target == INVALID_HANDLE_VALUE) {
    CloseHandle(link);
    return false;
  }
  SecurityDescriptor keep_link, keep_target;
  const PSID link_owner = OwnerOf(link, &keep_link);
  const PSID target_owner = OwnerOf(target, &keep_target);
  const bool own = link_owner != nullptr && target_owner != nullptr &&
                   EqualSid(link_owner, target_owner) &&
                   IsTokenUser(link_owner);
  CloseHandle(link);
  CloseHandle(target);
  return !own;
}

// Checks in order: foreign link, kind by path, then the kind again on the opened handle, since the
// path can change between the checks.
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
  HANDLE file = OpenForRead(Wide(path));
  if (file == INVALID_HANDLE_VALUE) return ConfigRead::kFailed;
  if (!IsRegularHandle(file)) {
    CloseHandle(file);
    return ConfigRead::kNotRegular;
  }
  const ConfigRead read = ReadOpenFile(file, text);
  CloseHandle(file);
  // On any failure the caller gets an empty text, never a partial one.
  if (read != ConfigRead::kOk) text->clear();
  return read;
}

}  // namespace kalmet::platform
