// A LoggingEnv for tests and benchmarks: a clock that moves only when told to
// (local time is UTC), a chosen settings folder, real file operations that
// can be made to fail, and a console that records what it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging_env.h"
#include "logging/logging_utils.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kalmet {

/// Test double of the logger's machine; all switches may be flipped while a
/// logger runs. Its header block is the real one, taken once, so that it
/// stays the same for the whole test.
class FakeLoggingEnv : public LoggingEnv {
 public:
  /// A machine whose settings live in `settings_folder` (with a trailing
  /// separator), with the clock at 2024-05-06 07:08:09.
  explicit FakeLoggingEnv(std::string settings_folder)
      : settings_folder_(std::move(settings_folder)),
        header_(LogHeaderBlock()) {
    SetTime(2024, 5, 6, 7, 8, 9);
  }

  /// Seconds since 1970 of a UTC calendar time (proleptic Gregorian).
  static std::int64_t UtcSeconds(int year, int month, int day, int hour = 0,
                                 int minute = 0, int second = 0) {
    // Days from civil, after H. Hinnant's algorithm.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int mp = (month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days =
        static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
  }

  /// Moves the clock to a UTC calendar time.
  void SetTime(int year, int month, int day, int hour = 0, int minute = 0,
               int second = 0) {
    ticks_.store(UtcSeconds(year, month, day, hour, minute, second) *
                 platform::kTicksPerSecond);
  }
  /// Moves the clock by `seconds`.
  void Advance(std::int64_t seconds) {
    ticks_.fetch_add(seconds * platform::kTicksPerSecond);
  }
  /// The clock in seconds since 1970.
  std::int64_t NowSeconds() const {
    return ticks_.load() / platform::kTicksPerSecond;
  }

  std::int64_t NowTicks() override { return ticks_.load(); }

  bool ToLocal(std::int64_t seconds, std::tm* local) override {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    // Civil from days, after H. Hinnant's algorithm.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe =
        (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    *local = std::tm{};
    local->tm_year = static_cast<int>(year - 1900);
    local->tm_mon = static_cast<int>(month - 1);
    local->tm_mday = static_cast<int>(day);
    local->tm_hour = static_cast<int>(rest / 3600);
    local->tm_min = static_cast<int>(rest % 3600 / 60);
    local->tm_sec = static_cast<int>(rest % 60);
    return true;
  }

  bool FromLocal(const std::tm& local, std::int64_t* seconds) override {
    *seconds = UtcSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec) +
               from_local_skew.load();
    return true;
  }

  bool SettingsFolder(std::string* folder) override {
    if (settings_folder_.empty()) return false;
    *folder = settings_folder_;
    return true;
  }

  platform::ReadStatus ReadFile(const std::string& path,
                                std::string* content) override {
    if (fail_read) return platform::ReadStatus::kFailed;
    return platform::ReadWholeFile(path, content);
  }
  bool WriteFile(const std::string& path, const std::string& content) override {
    if (fail_write) return false;
    return platform::WriteWholeFile(path, content,
                                    platform::OpenMode::kWriteOwnerOnly);
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    if (fail_rename) return false;
    return platform::RenameReplacing(from, to);
  }
  bool MakeFolder(const std::string& path) override {
    return platform::CreateOneDirectory(path);
  }
  bool ListFiles(const std::string& folder, const std::string& prefix,
                 const std::string& suffix,
                 std::vector<std::string>* names) override {
    if (fail_list) return false;
    return platform::ListFiles(folder, prefix, suffix, names);
  }
  bool RemoveFile(const std::string& path) override {
    return platform::RemoveFile(path);
  }
  bool FileSize(const std::string& path, std::int64_t* size) override {
    return platform::FileSize(path, size);
  }

  std::string HeaderBlock() override { return header_; }

  void ConsoleWrite(const std::string& entry) override {
    if (discard_console) return;
    std::lock_guard<std::mutex> hold(console_lock_);
    console_ += entry;
    console_ += '\n';
  }
  /// Everything echoed so far, each entry followed by its extra line feed.
  std::string console() const {
    std::lock_guard<std::mutex> hold(console_lock_);
    return console_;
  }

  /// Reads report kFailed.
  std::atomic<bool> fail_read{false};
  /// Writes fail.
  std::atomic<bool> fail_write{false};
  /// Renames fail.
  std::atomic<bool> fail_rename{false};
  /// Folder listings fail.
  std::atomic<bool> fail_list{false};
  /// The console keeps nothing (for benchmarks).
  std::atomic<bool> discard_console{false};
  /// Added to every local time read back into seconds (imitates a repeated
  /// hour when clocks go back).
  std::atomic<std::int64_t> from_local_skew{0};

 private:
  std::string settings_folder_;
  const std::string header_;
  std::atomic<std::int64_t> ticks_{0};
  mutable std::mutex console_lock_;
  std::string console_;
};

}  // namespace kalmet
