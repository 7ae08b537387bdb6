// The update manager: the pending update kept in the registry, the version
// comparison, and the base of the service's process-wide manager.
#pragma once

#include <string>

namespace kalmet {

/// The registry key of the update service, under HKEY_LOCAL_MACHINE.
inline constexpr char kUpdaterKey[] = "SOFTWARE\\WOW6432Node\\Kalmet\\Updater";
/// Strings are read into a buffer of this many bytes, NUL included.
inline constexpr std::size_t kRegStringBuffer = 261;
/// The longest installer path (and digest text) recorded for a client.
inline constexpr std::size_t kMaxPathBytes = 32768;
/// The longest target version recorded for a client.
inline constexpr std::size_t kMaxVersionBytes = 64;

/// How a current version compares with a target version.
enum class VersionOrder : int {
  kUndetermined = 0,  ///< no order (both carry a suffix, or a malformed part)
  kOlder = 1,         ///< current is older than target
  kEqual = 2,
  kNewer = 3,
};

/// Compares dotted versions with an optional "-suffix". Numeric components
/// decide first ("1.2" equals "1.2.0"); when they are equal a version with a
/// suffix is older than one without, and two suffixes are undetermined. A
/// component that is empty, has no leading digits or does not fit a 32-bit
/// integer gives kUndetermined.
VersionOrder CompareVersions(const std::string& current,
                             const std::string& target);

/// The service's manager: process entry, stop request, registry state and
/// installation. One instance per process (Instance()).
class UpdaterManager {
 public:
  UpdaterManager();
  virtual ~UpdaterManager();
  UpdaterManager(const UpdaterManager&) = delete;
  UpdaterManager& operator=(const UpdaterManager&) = delete;

  /// The process entry logic; the result is the exit code.
  virtual int Run(int argc, char** argv) = 0;
  /// Asks the service to stop.
  virtual bool RequestStop() = 0;
  /// Verifies and launches the pending installer; false on any failure (the
  /// pending state is then cleared).
  virtual bool Install(const std::string& user, const std::string& display) = 0;
  /// Reads "PendingUpdate": true in `pending` when it holds 1.
  virtual bool GetRegPendingUpdate(bool* pending) = 0;
  /// Writes "PendingUpdate" as 1 or 0.
  virtual bool ResetRegPendingUpdate(bool pending) = 0;
  /// Reads the string value `name`.
  virtual bool GetUpdaterStringValue(const std::string& name,
                                     std::string* value) = 0;
  /// Writes the string value `name`.
  virtual bool SetUpdaterStringValue(const std::string& name,
                                     const std::string& value) = 0;

  /// Records a downloaded installer as pending. A path that is not valid
  /// UTF-8 or longer than kMaxPathBytes, a version longer than
  /// kMaxVersionBytes or a digest longer than kMaxPathBytes is refused: it is
  /// logged and nothing is pending afterwards.
  void NewPackageReadyToInstall(const std::string& path,
                                const std::string& version,
                                const std::string& sha256);
  /// Whether a pending package is newer than `current_version`. Never
  /// changes the pending state.
  bool PackageNeedsToBeInstalled(const std::string& current_version);

  /// The process-wide manager, created on first use (an
  /// UpdaterManagerWindows on the real machine).
  static UpdaterManager* Instance();
  /// Destroys the process-wide manager.
  static void DestroyInstance();
};

}  // namespace kalmet
