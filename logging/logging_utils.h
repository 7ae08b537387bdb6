// The update service's logger: severities, the log line, the settings file,
// daily log files with retention, and the writer thread that puts queued
// entries into the file and on the console.
//
// Log with KALMET_LOG(kInfo, "UpdaterManager: create"). A statement below the
// threshold costs one atomic read; the line is built on the caller's thread
// and written by the writer thread, so callers never wait for the disk.
//
// The log files of one day take at most "maximum_file_bytes" (settings.conf)
// together, counting the files earlier runs wrote that day. A line a client
// causes (LogOrigin, ScopedLogAccount) draws on that client's account and on
// the part of the day clients may use (log_budget.h): past those it is
// dropped, and its account gets one notice a day. The service's own line that
// would take the day past the cap is replaced by "log full for today"
// (severity WARNING), and every later entry is dropped, from the file and the
// console, until the next day's file. The console gets what the file gets.
//
// Threads: any thread logs. It builds its line, then under write_lock_ and,
// inside it, queue_lock_ queues it with the account it is charged to. The
// writer thread owns the file, the day's budget and its account table: it
// takes queue_lock_ alone to take entries, file_lock_ while it changes file
// (other threads read the path under it) and observer_lock_ while it tells
// observers, never two of these at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log_budget.h"
#include "logging/logging_env.h"

namespace kalmet {

/// Message severities, in order; a message is logged when its severity is at
/// least the threshold. Nothing is ever logged at kNone.
enum class Severity : int {
  kSensitive = 0,
  kVerbose = 1,
  kInfo = 2,
  kWarning = 3,
  kError = 4,
  kNone = 5,
};

/// The name of `severity` in a log line: "SENSITIVE", "VERBOSE", "INFO   ",
/// "WARNING", "ERROR  ", "NONE   ".
const char* SeverityName(Severity severity);

/// The threshold a "severity" setting word selects: "sensitive", "verbose",
/// "info", "warning", "error" or "none", matched exactly; any other word
/// selects kInfo.
Severity SeverityFromWord(const std::string& word);

/// What settings.conf selects for the logger.
struct LogSettings {
  /// The log folder: a path prefix ending with a separator.
  std::string log_folder;
  /// The age limit of log files in days, 1 to 1,000,000.
  int maximum_days = 7;
  /// The most bytes one log file takes (at least 1); see LoggingUtils.
  std::int64_t maximum_file_bytes = 16777216;
  Severity threshold = Severity::kInfo;
};

/// Reads the text of settings.conf in `settings_folder` (which ends with a
/// separator). False when the text is not valid JSON; `*settings` then holds
/// the defaults, as it does for whatever the "logging" object leaves out.
bool ReadLogSettings(const std::string& text,
                     const std::string& settings_folder, LogSettings* settings);

/// The five-part machine description queued at the top of every run: version,
/// processor name, processor count, memory report and OS report, each ended
/// with a line feed.
std::string LogHeaderBlock();

/// Whose budget a line draws on. A line logged with kCaller belongs to the
/// client whose ScopedLogAccount is alive on the logging thread, or to the
/// service when none is; kService always belongs to the service.
enum class LogOrigin : int { kCaller = 0, kService = 1 };

/// While alive, lines logged with LogOrigin::kCaller on this thread are
/// caused by a client of `account` and draw on that account's budget. Nests;
/// the innermost scope counts.
class ScopedLogAccount {
 public:
  explicit ScopedLogAccount(std::uint32_t account);
  ~ScopedLogAccount();
  ScopedLogAccount(const ScopedLogAccount&) = delete;
  ScopedLogAccount& operator=(const ScopedLogAccount&) = delete;

  /// The account of the innermost scope alive on this thread, if any.
  static bool Current(std::uint32_t* account);

 private:
  bool had_previous_;
  std::uint32_t previous_;
};

/// Told about each change of log file.
class LoggingObserver {
 public:
  virtual ~LoggingObserver() = default;
  /// Called on the writer thread, under the observer lock, after a new file
  /// was opened. Must not add or remove observers.
  virtual void OnLogFileChanged(const std::string& tag,
                                const std::string& path) = 0;
};

/// The process-wide logger (one per process in the service; tests make their
/// own). Construction loads settings.conf, opens the first log file, runs the
/// retention clean-up, queues the header block and starts the writer thread.
/// Destruction writes every entry queued before it, then stops the thread.
class LoggingUtils {
 public:
  /// The file name tag: files are "KALMET_UPDATER_%Y-%m-%d_%H-%M-%S.log".
  static constexpr const char* kTag = "KALMET_UPDATER";
  /// Maximum age of log files when the settings name none.
  static constexpr int kDefaultMaximumDays = 7;
  /// Maximum size of one log file when the settings name none: 16 MiB.
  static constexpr std::int64_t kDefaultMaximumFileBytes = 16777216;
  /// The message of the line that ends a full log file.
  static constexpr const char* kLogFullMessage = "log full for today";

  /// A logger on the real machine.
  LoggingUtils();
  /// A logger on `env` (tests pass a fake).
  explicit LoggingUtils(std::unique_ptr<LoggingEnv> env);
  virtual ~LoggingUtils();
  LoggingUtils(const LoggingUtils&) = delete;
  LoggingUtils& operator=(const LoggingUtils&) = delete;

  /// Appends `observer` to the observer list.
  virtual void AddObserver(LoggingObserver* observer);
  /// Removes every occurrence of `observer`.
  virtual void RemoveObserver(LoggingObserver* observer);

  /// Whether a message of `severity` passes the threshold.
  bool IsEnabled(Severity severity) const {
    const int value = static_cast<int>(severity);
    return value >= threshold_.load(std::memory_order_relaxed) &&
           value < static_cast<int>(Severity::kNone);
  }

  /// Builds the line of `message` with the current time and writes it,
  /// charged to `origin` (see LogOrigin).
  void Log(Severity severity, const std::string& message,
           LogOrigin origin = LogOrigin::kCaller);

  /// The log line of `message` (without line feed): local time
  /// "%Y/%m/%d %H:%M:%S", " | UPDATER | ", the severity name, " | ", message.
  std::string BuildLine(Severity severity, const std::string& message);

  /// Queues `line` plus a line feed, charged to `origin`, when `severity`
  /// passes the threshold. A line with exactly three '|' that ends with " | "
  /// (empty message) is dropped.
  void Write(Severity severity, const std::string& line,
             LogOrigin origin = LogOrigin::kCaller);

  /// Blocks until every entry queued before the call is in the file (flushed)
  /// and on the console.
  void Flush();

  /// The threshold taken from the settings.
  Severity threshold() const {
    return static_cast<Severity>(threshold_.load(std::memory_order_relaxed));
  }
  /// The age limit of log files in days (at least 1).
  int maximum_days() const { return maximum_days_; }
  /// The most bytes the log files of one day take together (at least 1): the
  /// sizes of that day's files when the current one was opened plus what the
  /// logger wrote since. The "log full for today" line may go past it by its
  /// own length; nothing else does.
  std::int64_t maximum_file_bytes() const { return maximum_file_bytes_; }
  /// The log folder: a path prefix, empty or ending with a separator.
  const std::string& log_folder() const { return log_folder_; }
  /// The path of the current log file.
  std::string current_file_path() const;

  // ---- Process-wide instance --------------------------------------------

  /// Creates the process-wide logger unless it exists (on `env`, or on the
  /// real machine when `env` is null) and returns it. Call before other
  /// threads log.
  static LoggingUtils* CreateInstance(std::unique_ptr<LoggingEnv> env = {});
  /// Destroys the process-wide logger after writing what it has queued.
  /// Call after other threads stopped logging.
  static void DestroyInstance();
  /// The process-wide logger, or null when there is none.
  static LoggingUtils* Current() {
    return instance_.load(std::memory_order_acquire);
  }
  /// Whether a statement of `severity` would be logged by the process-wide
  /// logger: one atomic read. False when there is no logger.
  static bool StatementEnabled(Severity severity) {
    return static_cast<int>(severity) >=
               active_threshold_.load(std::memory_order_relaxed) &&
           static_cast<int>(severity) < static_cast<int>(Severity::kNone);
  }

 private:
  // One queued entry and whose budget it draws on.
  struct Entry {
    std::string text;
    bool client = false;  // caused by a client of `account`
    std::uint32_t account = 0;
  };

  void LoadSettings();
  bool OpenFile();
  std::int64_t EarlierBytesOfDay(const std::string& name_start,
                                 const std::string& current);
  bool CleanUp(std::int64_t maximum_hours);
  int DayOfMonth(std::int64_t ticks);
  void Enqueue(Entry entry);
  void WriterLoop();
  void HandleEntry(const Entry& entry);
  void HandleClientEntry(const Entry& entry, const std::string& text);
  void Emit(const std::string& file_text, const std::string& console_text);
  void WriteOut(const std::string& text);

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::unique_ptr<LoggingEnv> env_;
  std::string log_folder_;
  const std::string tag_ = kTag;
  int maximum_days_ = kDefaultMaximumDays;
  std::int64_t maximum_file_bytes_ = kDefaultMaximumFileBytes;

  // Owned by the writer thread once it runs; file_lock_ lets other threads
  // read the current path.
  mutable std::mutex file_lock_;
  std::string current_path_;
  std::int64_t last_open_ticks_ = 0;
  // Opened so that the installers the service starts do not inherit it.
  std::unique_ptr<std::FILE, FileCloser> file_;
  // What the day's files hold and who may add to them: their sizes when the
  // current file was opened plus what was written since (counted also while
  // the file could not be opened).
  LogBudget budget_{kDefaultMaximumFileBytes};
  // The "log full for today" line is written: entries are dropped until the
  // next file.
  bool day_full_ = false;

  std::atomic<bool> stop_{false};
  std::mutex queue_lock_;
  std::deque<Entry> queue_;
  std::condition_variable queue_signal_;
  std::condition_variable written_signal_;
  std::uint64_t queued_count_ = 0;   // under queue_lock_
  std::uint64_t written_count_ = 0;  // under queue_lock_
  bool writer_done_ = false;         // under queue_lock_
  std::thread writer_;

  std::mutex observer_lock_;
  std::list<LoggingObserver*> observers_;

  std::atomic<int> threshold_{static_cast<int>(Severity::kSensitive)};
  std::mutex write_lock_;

  static std::atomic<LoggingUtils*> instance_;
  static std::atomic<int> active_threshold_;
};

}  // namespace kalmet

/// Logs `message` (anything that goes into an ostream, chained with <<) at
/// the Severity named by `severity` (kSensitive ... kError) through the
/// process-wide logger. Nothing is built below the threshold.
#define KALMET_LOG(severity, message) \
  KALMET_LOG_AS(::kalmet::LogOrigin::kCaller, severity, message)

/// Logs like KALMET_LOG a line that is the service's own even while a client
/// is handled (an announcement accepted, a launch, an outcome, a package
/// refused): it draws on the service's reserve, never on a client's budget.
#define KALMET_LOG_SERVICE(severity, message) \
  KALMET_LOG_AS(::kalmet::LogOrigin::kService, severity, message)

#define KALMET_LOG_AS(origin, severity, message)               \
  do {                                                         \
    if (::kalmet::LoggingUtils::StatementEnabled(              \
            ::kalmet::Severity::severity)) {                   \
      ::kalmet::LoggingUtils* kalmet_logger_ =                 \
          ::kalmet::LoggingUtils::Current();                   \
      if (kalmet_logger_ != nullptr) {                         \
        std::ostringstream kalmet_log_text_;                   \
        kalmet_log_text_ << message;                           \
        kalmet_logger_->Log(::kalmet::Severity::severity,      \
                            kalmet_log_text_.str(), (origin)); \
      }                                                        \
    }                                                          \
  } while (false)
