// The pending update as the registry keeps it: the updater key, the names of
// its values, and the lock that makes each read or write of them one step.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace kalmet {

/// The registry key of the update service, under HKEY_LOCAL_MACHINE.
inline constexpr char kUpdaterKey[] = "SOFTWARE\\WOW6432Node\\Kalmet\\Updater";
/// Strings are read into a buffer of this many bytes, NUL included.
inline constexpr std::size_t kRegStringBuffer = 261;

/// REG_DWORD: 1 while an announced installer waits to be installed.
inline constexpr char kPendingUpdateValue[] = "PendingUpdate";
/// REG_SZ: the announced installer's path.
inline constexpr char kInstallerPathValue[] = "InstallerPath";
/// REG_SZ: the version the announced installer installs.
inline constexpr char kInstallerTargetVersionValue[] = "InstallerTargetVersion";
/// REG_SZ: the announced SHA-256 digest, lower-case hex.
inline constexpr char kInstallerSha256Value[] = "InstallerSha256";
/// REG_SZ: the product's folder, written by the product's installer.
inline constexpr char kInstallPathValue[] = "InstallPath";
/// REG_DWORD: 1 from an installer's launch until its outcome has been
/// logged.
inline constexpr char kOutcomePendingValue[] = "InstallerOutcomePending";

/// One announced update, as recorded.
struct PendingUpdate {
  std::string path;
  std::string version;
  std::string sha256;
  bool operator==(const PendingUpdate& o) const {
    return path == o.path && version == o.version && sha256 == o.sha256;
  }
};

/// What ClearIfStill did.
enum class ClearResult {
  kCleared,  ///< the same update was pending: it is not any more
  kChanged,  ///< another announcement came since: left as it is
  kFailed,   ///< the pending flag could not be written (logged)
};

/// The updater key. Every method takes the store's lock for its registry
/// work alone and logs its own failures; no caller work runs under it.
class UpdateStore {
 public:
  /// A store on `registry`, which must outlive it.
  explicit UpdateStore(platform::Registry* registry);
  UpdateStore(const UpdateStore&) = delete;
  UpdateStore& operator=(const UpdateStore&) = delete;

  /// Reads "PendingUpdate": true in `pending` when it holds 1.
  bool GetPending(bool* pending);
  /// Writes "PendingUpdate" as 1 or 0.
  bool SetPending(bool pending);
  /// Reads the string value `name` (at most kRegStringBuffer - 1 bytes).
  bool GetString(const std::string& name, std::string* value);

  /// Records `update` as pending: the flag first, then its three strings; a
  /// string that cannot be written clears the flag again. One step for
  /// everyone else.
  bool Record(const PendingUpdate& update);
  /// The pending installer's path and digest (and its version, when it can
  /// be read). Null on success, else the name of the value that could not
  /// be read (its failure logged).
  const char* Snapshot(PendingUpdate* update);
  /// Clears the pending flag when `update` is still what is recorded (or
  /// what is recorded cannot be read), so that the end of one install never
  /// discards a later announcement.
  ClearResult ClearIfStill(const PendingUpdate& update);

  /// Reads the outcome marker; false when it cannot be read.
  bool GetOutcomePending(bool* pending);
  /// Writes the outcome marker, logging a failure as a warning.
  void SetOutcomePending(bool pending);

 private:
  // Each expects lock_ held.
  bool GetPendingLocked(bool* pending);
  bool SetPendingLocked(bool pending);
  bool GetStringLocked(const std::string& name, std::string* value);
  bool SetStringLocked(const std::string& name, const std::string& value);
  bool ReadExactLocked(const std::string& name, std::string* value);

  platform::Registry* registry_;
  // Held only around registry calls on the key.
  std::mutex lock_;
};

}  // namespace kalmet
