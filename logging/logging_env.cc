/*
 * RealLoggingEnv forwards each LoggingEnv operation to the platform layer: the wall clock,
 * local-time conversion, the settings folder, whole-file reads and writes, renames, listing,
 * removal and sizes. The header block comes from LogHeaderBlock. Console echoes go through one
 * process-wide mutex, which other code that writes to standard output can hold as well.
 */
#include "logging/logging_env.h"

#include <iostream>

#include "logging/logging_utils.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

namespace kalmet {

// A function-local static is built once on first call, so every caller in the process gets the
// same mutex.
std::mutex& ConsoleLock() {
  static std::mutex lock;
  return lock;
}

std::int64_t RealLoggingEnv::NowTicks() { return platform::WallClockTicks(); }

bool RealLoggingEnv::ToLocal(std::int64_t seconds, std::tm* local) {
  return platform::ToLocalTime(seconds, local);
}

bool RealLoggingEnv::FromLocal(const std::tm& local, std::int64_t* seconds) {
  return platform::FromLocalTime(local, seconds);
}

bool RealLoggingEnv::SettingsFolder(std::string* folder) {
  return platform::BuildAppPath(platform::KnownFolder::kLocalAppData, "Kalmet",
                                "", folder);
}

platform::ReadStatus RealLoggingEnv::ReadFile(const std::string& path,
                                              std::string* content) {
  return platform::ReadWholeFile(path, content);
}

bool RealLoggingEnv::WriteFile(const std::string& path,
                               const std::string& content) {
  // The owner-only mode applies to a newly created file, whatever the umask.
  return platform::WriteWholeFile(path, content,
                                  platform::OpenMode::kWriteOwnerOnly);
}

bool RealLoggingEnv::RenameFile(const std::string& from,
                                const std::string& to) {
  return platform::RenameReplacing(from, to);
}

bool RealLoggingEnv::MakeFolder(const std::string& path) {
  return platform::CreateOneDirectory(path);
}

bool RealLoggingEnv::ListFiles(const std::string& folder,
                               const std::string& prefix,
                               const std::string& suffix,
                               std::vector<std::string>* names) {
  return platform::ListFiles(folder, prefix, suffix, names);
}

bool RealLoggingEnv::RemoveFile(const std::string& path) {
  return platform::RemoveFile(path);
}

bool RealLoggingEnv::FileSize(const std::string& path, std::int64_t* size) {
  return platform::FileSize(path, size);
}

std::string RealLoggingEnv::HeaderBlock() { return LogHeaderBlock(); }

void RealLoggingEnv::ConsoleWrite(const std::string& entry) {
  // The lock is held through the line feed and flush, so another thread's output under ConsoleLock
  // cannot land inside an entry.
  std::lock_guard<std::mutex> hold(ConsoleLock());
  std::cout << entry << '\n';
  std::cout.flush();
}

}  // namespace kalmet
