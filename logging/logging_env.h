// What the logger needs from the machine: the clock, local time, the settings
// folder, files and the console. The real one uses the platform layer; tests
// use FakeLoggingEnv (tests/fake_logging_env.h) to move the clock and make file
// operations fail.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kalmet {

/// The machine as the logger sees it. All operations may be called from any
/// thread.
class LoggingEnv {
 public:
  virtual ~LoggingEnv() = default;

  /// Wall-clock time in 100-nanosecond units since 1970-01-01 UTC.
  virtual std::int64_t NowTicks() = 0;
  /// Local calendar time of `seconds` since 1970.
  virtual bool ToLocal(std::int64_t seconds, std::tm* local) = 0;
  /// Seconds since 1970 of a local calendar time (daylight saving decided by
  /// the system).
  virtual bool FromLocal(const std::tm& local, std::int64_t* seconds) = 0;

  /// The folder of settings.conf with a trailing separator
  /// (the local application data folder + "Kalmet" + separator).
  virtual bool SettingsFolder(std::string* folder) = 0;

  /// See platform::ReadWholeFile.
  virtual platform::ReadStatus ReadFile(const std::string& path,
                                        std::string* content) = 0;
  /// See platform::WriteWholeFile; a new file is written by its owner only
  /// (platform::OpenMode::kWriteOwnerOnly), whatever the umask.
  virtual bool WriteFile(const std::string& path,
                         const std::string& content) = 0;
  /// See platform::RenameReplacing.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  /// See platform::CreateOneDirectory.
  virtual bool MakeFolder(const std::string& path) = 0;
  /// See platform::ListFiles.
  virtual bool ListFiles(const std::string& folder, const std::string& prefix,
                         const std::string& suffix,
                         std::vector<std::string>* names) = 0;
  /// See platform::RemoveFile.
  virtual bool RemoveFile(const std::string& path) = 0;
  /// See platform::FileSize.
  virtual bool FileSize(const std::string& path, std::int64_t* size) = 0;

  /// The machine description queued at the top of every run
  /// (LogHeaderBlock on the real machine).
  virtual std::string HeaderBlock() = 0;

  /// Echoes one log entry to the console: the entry, an extra line feed, then
  /// a flush, all under ConsoleLock().
  virtual void ConsoleWrite(const std::string& entry) = 0;
};

/// The process-wide lock held around every write to standard output that must
/// not mix with a log echo.
std::mutex& ConsoleLock();

/// The machine itself.
class RealLoggingEnv : public LoggingEnv {
 public:
  std::int64_t NowTicks() override;
  bool ToLocal(std::int64_t seconds, std::tm* local) override;
  bool FromLocal(const std::tm& local, std::int64_t* seconds) override;
  bool SettingsFolder(std::string* folder) override;
  platform::ReadStatus ReadFile(const std::string& path,
                                std::string* content) override;
  bool WriteFile(const std::string& path, const std::string& content) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  bool MakeFolder(const std::string& path) override;
  bool ListFiles(const std::string& folder, const std::string& prefix,
                 const std::string& suffix,
                 std::vector<std::string>* names) override;
  bool RemoveFile(const std::string& path) override;
  bool FileSize(const std::string& path, std::int64_t* size) override;
  std::string HeaderBlock() override;
  void ConsoleWrite(const std::string& entry) override;
};

}  // namespace kalmet
