// The registry as one JSON file per key (see registry.h).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "json/json_util.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace kalmet::platform {
namespace {

// The root is read on every call, so a test that changes KALMET_REGISTRY_DIR takes effect at once.
// For example, "/tmp/r" gives "/tmp/r/HKEY_LOCAL_MACHINE/", with the slash added when missing.
std::string RegistryRoot() {
  const char* dir = std::getenv("KALMET_REGISTRY_DIR");
  std::string root = dir && *dir ? dir : "/var/lib/kalmet/registry";
  if (root.back() != '/') root += '/';
  return root + "HKEY_LOCAL_MACHINE/";
}

// The key's file, or "" for a path that could leave the registry folder.
std::string KeyFile(const std::string& path) {
  if (path.empty()) return "";
  std::string relative;
  std::string piece;
  // Splits on backslashes, treating the end of the path as a final separator. For example,
  // "SOFTWARE\Kalmet" gives "<root>SOFTWARE/Kalmet.json".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      // Empty pieces (from a leading, trailing or doubled backslash), "." and "..", and pieces
      // containing '/' are refused, so "SOFTWARE\..\etc" gives "".
      if (piece.empty() || piece == "." || piece == ".." ||
          piece.find('/') != std::string::npos) {
        return "";
      }
      relative += (relative.empty() ? "" : "/") + piece;
      piece.clear();
    } else {
      piece += path[i];
    }
  }
  return RegistryRoot() + relative + ".json";
}

// A missing file, or a path part that is not a folder, becomes 2. Permission failures and a
// read-only file system become 5, and any other error becomes 1.
long ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kRegNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kRegDenied;
    default:
      return kRegFailed;
  }
}

long ReadKeyFile(const std::string& file, Json::Value* values) {
  std::string text;
  ReadStatus read = ReadWholeFile(file, &text);
  if (read == ReadStatus::kNotFound) return kRegNotFound;
  if (read != ReadStatus::kOk) return ErrorFromErrno(errno);
  // The text must parse strictly and be an object; anything else, such as "[1]", gives 13.
  if (!ParseJsonStrict(text.data(), text.data() + text.size(), values) ||
      !values->isObject()) {
    return kRegInvalidData;
  }
  return kRegOk;
}

// Removes the temporary files "<key file>.tmp<pid>" of writers that were
// killed before their rename: nothing else would, and a service killed
// again and again would fill its folder with them. A live writer's file is
// left to its writer.
void RemoveDeadWritersFiles(const std::string& file) {
  // `folder` keeps its trailing slash, and the prefix is, for example, "Updater.json.tmp".
  const std::size_t slash = file.rfind('/');
  const std::string folder = file.substr(0, slash + 1);
  const std::string prefix = file.substr(slash + 1) + ".tmp";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Only names longer than the prefix that start with it are considered.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix))
      continue;
    const std::string digits = name.substr(prefix.size());
    // The suffix must be digits only, at most 9 of them, so stol cannot overflow.
    // "Updater.json.tmpx1" is skipped.
    if (digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only checks whether the pid exists. Only ESRCH counts as dead; EPERM means the
    // process lives under another user, so its file is kept. Our own pid is skipped.
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
      unlink((folder + name).c_str());
    }
  }
  closedir(dir);
}

// A reader that finds the file half-written must never exist, so the new
// content goes to a temporary file that replaces the key in one rename.
long WriteKeyFile(const std::string& file, const Json::Value& values) {
  const std::string text = WriteJson(values, JsonForm::kIndented) + "\n";
  // The pid in the name keeps writers in different processes apart; within one process, Set's
  // mutex does the same.
  const std::string temp = file + ".tmp" + std::to_string(getpid());
  // O_TRUNC empties a file left behind by an earlier process that had the same pid.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  std::size_t done = 0;
  // The loop continues after partial writes and EINTR, and stops on an error or a zero-byte write.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // After a zero-byte write errno may be 0, so EIO stands in to keep the failure from reading as
  // success.
  int error = done == text.size() ? 0 : (errno ? errno : EIO);
  // The data is synced before the rename, so the file that becomes the key holds the full content.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    // On any failure the temporary file is removed and the key file is left as it was.
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  // The sweep runs only after a successful rename.
  RemoveDeadWritersFiles(file);
  return kRegOk;
}

// Every call reads the key's file afresh. `values_` holds the last read so that the pointer Find
// returns stays valid after it returns.
class FileKey : public RegistryKey {
 public:
  FileKey(std::string file, RegAccess access)
      : file_(std::move(file)), access_(access) {}

  long GetDword(const std::string& name, std::uint32_t* value) override {
    const Json::Value* entry = nullptr;
    long result = Find(name, "REG_DWORD", &entry);
    if (result != kRegOk) return result;
    const Json::Value& data = (*entry)["data"];
    // The data must be a non-negative integer that fits in 32 bits; -1, or 4294967296, gives 13.
    if (!data.isUInt64() || data.asUInt64() > 0xffffffffu) {
      return kRegInvalidData;
    }
    *value = static_cast<std::uint32_t>(data.asUInt64());
    return kRegOk;
  }

  long GetString(const std::string& name, std::size_t buffer_size,
                 std::string* value) override {
    const Json::Value* entry = nullptr;
    long result = Find(name, "REG_SZ", &entry);
    if (result != kRegOk) return result;
    const Json::Value& data = (*entry)["data"];
    if (!data.isString()) return kRegInvalidData;
    std::string text = data.asString();
    // `buffer_size` counts the NUL, so a 260-byte text fits 261 while a 261-byte text gives 234.
    // The whole text is measured before it is cut at a NUL.
    if (text.size() + 1 > buffer_size) return kRegMoreData;
    *value = text.substr(0, text.find('\0'));
    return kRegOk;
  }

  long SetDword(const std::string& name, std::uint32_t value) override {
    Json::Value entry(Json::objectValue);
    entry["type"] = "REG_DWORD";
    entry["data"] = Json::UInt64(value);
    return Set(name, entry);
  }

  long SetString(const std::string& name, const std::string& value) override {
    Json::Value entry(Json::objectValue);
    entry["type"] = "REG_SZ";
    entry["data"] = value;
    return Set(name, entry);
  }

 private:
  long Find(const std::string& name, const char* type,
            const Json::Value** entry) {
    // Reading needs a key opened with kRead; one opened with kWrite gives 5.
    if (access_ != RegAccess::kRead) return kRegDenied;
    long result = ReadKeyFile(file_, &values_);
    if (result != kRegOk) return result;
    const Json::Value* found =
        values_.find(name.data(), name.data() + name.size());
    if (found == nullptr) return kRegNotFound;
    // A value that is not an object with a string "type" gives 13.
    if (!found->isObject() || !(*found)["type"].isString()) {
      return kRegInvalidData;
    }
    // RegGetValueA with a type restriction refuses a value of another type.
    if ((*found)["type"].asString() != type) return kRegUnsupportedType;
    *entry = found;
    return kRegOk;
  }

  long Set(const std::string& name, const Json::Value& entry) {
    // Writing needs a key opened with kWrite.
    if (access_ != RegAccess::kWrite) return kRegDenied;
    // The service sets values from a thread per client. As in the Windows
    // registry each set must keep the others: unserialised, two rewrites
    // would drop each other's value and share the temporary file, whose
    // interleaved bytes could then become the key.
    static std::mutex rewrite;
    // The static mutex is shared by every FileKey in the process, whatever key it writes.
    std::lock_guard<std::mutex> lock(rewrite);
    Json::Value values;
    // The file is read again under the lock, so this write keeps every value set before it.
    long result = ReadKeyFile(file_, &values);
    // The key vanished since it was opened.
    if (result == kRegNotFound) return kRegNotFound;
    if (result != kRegOk) return result;
    values[name] = entry;
    return WriteKeyFile(file_, values);
  }

  std::string file_;
  RegAccess access_;
  Json::Value values_;
};

class FileRegistry : public Registry {
 public:
  long Open(const std::string& path, RegAccess access,
            std::unique_ptr<RegistryKey>* key) override {
    // The key is reset first, so any failure leaves it null.
    key->reset();
    const std::string file = KeyFile(path);
    // A path that could leave the registry folder is reported like a missing key.
    if (file.empty()) return kRegNotFound;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return ErrorFromErrno(errno);
    // Anything other than a regular file, such as a folder, gives 13.
    if (!S_ISREG(st.st_mode)) return kRegInvalidData;
    // The permission for the requested access is checked now, so Open fails with 5 instead of the
    // later read or write.
    if (::access(file.c_str(), access == RegAccess::kRead ? R_OK : W_OK) != 0) {
      return ErrorFromErrno(errno);
    }
    key->reset(new FileKey(file, access));
    return kRegOk;
  }
};

}  // namespace

std::unique_ptr<Registry> MachineRegistry() {
  return std::make_unique<FileRegistry>();
}

long CreateMachineKey(const std::string& path) {
  const std::string file = KeyFile(path);
  if (file.empty()) return kRegNotFound;
  // Creates each folder on the way to the file; the search starts at 1 so the leading '/' creates
  // nothing, and folders that already exist are accepted.
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrorFromErrno(errno);
    }
  }
  struct stat st;
  // An existing key is left as it is, values included.
  if (stat(file.c_str(), &st) == 0) return kRegOk;
  return WriteKeyFile(file, Json::Value(Json::objectValue));
}

long DeleteMachineKey(const std::string& path) {
  const std::string file = KeyFile(path);
  if (file.empty()) return kRegNotFound;
  // Only the key's file is removed; the folder holding its sub-keys stays.
  return unlink(file.c_str()) == 0 ? kRegOk : ErrorFromErrno(errno);
}

}  // namespace kalmet::platform
