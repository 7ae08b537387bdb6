#include "logging/logging_utils.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "control/tool_version.h"
#include "json/json_util.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace kalmet {
namespace {

constexpr int kDisabled = static_cast<int>(Severity::kNone) + 1;
// Beyond this many days the cut-off arithmetic could overflow; nobody keeps
// logs for 2,700 years.
constexpr std::int64_t kMaximumDaysLimit = 1000000;

struct SeverityRow {
  const char* name;
  const char* word;
};

constexpr SeverityRow kSeverities[] = {
    {"SENSITIVE", "sensitive"}, {"VERBOSE", "verbose"}, {"INFO   ", "info"},
    {"WARNING", "warning"},     {"ERROR  ", "error"},   {"NONE   ", "none"},
};

std::int64_t FloorSeconds(std::int64_t ticks) {
  std::int64_t seconds = ticks / platform::kTicksPerSecond;
  if (ticks % platform::kTicksPerSecond < 0) --seconds;
  return seconds;
}

bool IsSeparator(char c) { return c == '/' || c == platform::PathSeparator(); }

// Reads `count` digits (at least one, at most `count`) as a number.
bool ReadNumber(const std::string& text, std::size_t* pos, int max_digits,
                int* value) {
  int digits = 0;
  int number = 0;
  while (*pos < text.size() && digits < max_digits && text[*pos] >= '0' &&
         text[*pos] <= '9') {
    number = number * 10 + (text[*pos] - '0');
    ++*pos;
    ++digits;
  }
  *value = number;
  return digits > 0;
}

bool Expect(const std::string& text, std::size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The local time in a name "<tag>_%Y-%m-%d_%H-%M-%S.log"; false when the name
// does not have that form.
bool ParseFileTime(const std::string& name, const std::string& tag,
                   LoggingEnv* env, std::int64_t* seconds) {
  if (name.compare(0, tag.size(), tag) != 0) return false;
  std::size_t pos = tag.size();
  std::tm local{};
  int year, month, day, hour, minute, second;
  if (!Expect(name, &pos, '_') || !ReadNumber(name, &pos, 4, &year) ||
      !Expect(name, &pos, '-') || !ReadNumber(name, &pos, 2, &month) ||
      !Expect(name, &pos, '-') || !ReadNumber(name, &pos, 2, &day) ||
      !Expect(name, &pos, '_') || !ReadNumber(name, &pos, 2, &hour) ||
      !Expect(name, &pos, '-') || !ReadNumber(name, &pos, 2, &minute) ||
      !Expect(name, &pos, '-') || !ReadNumber(name, &pos, 2, &second) ||
      name.compare(pos, std::string::npos, ".log") != 0) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return env->FromLocal(local, seconds);
}

bool ParseSettings(const std::string& text, Json::Value* document) {
  return ParseJsonDefault(text.data(), text.data() + text.size(), document);
}

// The message of the notice that the lines `account` causes are dropped for
// the rest of the day, and why (a verdict that drops a line the first time).
std::string DroppedNotice(std::uint32_t account, LogBudget::Verdict why,
                          bool shared) {
  std::string text =
      "LoggingUtils: lines caused by account " + std::to_string(account);
  if (shared) {
    text += " and by every account beyond the first " +
            std::to_string(LogBudget::kAccountSlots) + " of today";
  }
  text += " are dropped for the rest of the day: ";
  text += why == LogBudget::Verdict::kClientsSpent
              ? "the log budget of all clients is spent"
          : shared ? "their shared log budget is spent"
                   : "its log budget is spent";
  return text;
}

std::string NullDocument() {
  return WriteJson(Json::Value(), JsonForm::kIndented);
}

}  // namespace

std::atomic<LoggingUtils*> LoggingUtils::instance_{nullptr};
std::atomic<int> LoggingUtils::active_threshold_{kDisabled};

const char* SeverityName(Severity severity) {
  const int index = static_cast<int>(severity);
  if (index < 0 || index > static_cast<int>(Severity::kNone)) return "";
  return kSeverities[index].name;
}

Severity SeverityFromWord(const std::string& word) {
  for (int i = 0; i <= static_cast<int>(Severity::kNone); ++i) {
    if (word == kSeverities[i].word) return static_cast<Severity>(i);
  }
  return Severity::kInfo;
}

std::string LogHeaderBlock() {
  std::string text;
  text += "Version Kalmet updater: " + platform::GetVersionText() + "\n";
  // The line above is fixed by convention; this one says which release runs.
  text += std::string("Product version: Kalmet tools ") + kToolVersion + "\n";
  text += "CPU type : " + platform::GetProcessorName() + "\n";
  text += "Number of Cores: " + platform::GetProcessorCount() + "\n";
  text += platform::GetMemoryReport() + "\n";
  text += "OS: " + platform::GetOsReport() + "\n";
  return text;
}

bool ReadLogSettings(const std::string& text,
                     const std::string& settings_folder,
                     LogSettings* settings) {
  Json::Value document;
  const bool parsed = ParseSettings(text, &document);
  if (!parsed) document = Json::Value();
  *settings = LogSettings();

  const Json::Value null_value;
  const Json::Value& logging =
      document.isObject() && document.isMember("logging") ? document["logging"]
                                                          : null_value;
  const bool has_logging = logging.isObject();

  std::string log_folder = settings_folder + "Logs" + platform::PathSeparator();
  if (has_logging && logging.isMember("path") && logging["path"].isString() &&
      !logging["path"].asString().empty()) {
    log_folder = logging["path"].asString();
    // The folder is used as a path prefix, and the clean-up lists the folder:
    // both must mean the same place.
    if (!IsSeparator(log_folder.back()))
      log_folder += platform::PathSeparator();
  }

  std::int64_t days = LoggingUtils::kDefaultMaximumDays;
  if (has_logging && logging.isMember("maximum_days")) {
    const Json::Value& value = logging["maximum_days"];
    if (value.isInt64()) {
      days = value.asInt64();
    } else if (value.isUInt64()) {
      days = kMaximumDaysLimit;
    } else if (value.isDouble() && value.isIntegral()) {
      const double d = value.asDouble();
      days = d < 1                   ? 1
             : d > kMaximumDaysLimit ? kMaximumDaysLimit
                                     : static_cast<std::int64_t>(d);
    }
  }
  // Zero days would make even the file being written too old.
  days = std::clamp<std::int64_t>(days, 1, kMaximumDaysLimit);

  // A positive integer; anything else counts as absent.
  std::int64_t file_bytes = LoggingUtils::kDefaultMaximumFileBytes;
  if (has_logging && logging.isMember("maximum_file_bytes")) {
    const Json::Value& value = logging["maximum_file_bytes"];
    if (value.isInt64()) {  // also an integral number written as 4096.0
      if (value.asInt64() >= 1) file_bytes = value.asInt64();
    } else if (value.isUInt64()) {
      file_bytes = std::numeric_limits<std::int64_t>::max();  // no limit
    }
  }

  Severity threshold = Severity::kInfo;
  if (has_logging && logging.isMember("severity") &&
      logging["severity"].isString()) {
    threshold = SeverityFromWord(logging["severity"].asString());
  }

  settings->log_folder = log_folder;
  settings->maximum_days = static_cast<int>(days);
  settings->maximum_file_bytes = file_bytes;
  settings->threshold = threshold;
  return parsed;
}

LoggingUtils::LoggingUtils() : LoggingUtils(nullptr) {}

LoggingUtils::LoggingUtils(std::unique_ptr<LoggingEnv> env)
    : env_(env ? std::move(env) : std::make_unique<RealLoggingEnv>()) {
  LoadSettings();
  budget_ = LogBudget(maximum_file_bytes_);
  OpenFile();
  CleanUp(static_cast<std::int64_t>(maximum_days_) * 24);
  Entry header;
  header.text = env_->HeaderBlock();
  Enqueue(std::move(header));
  writer_ = std::thread(&LoggingUtils::WriterLoop, this);
  platform::SetThreadDebugName(writer_, "LoggingUtils");
}

LoggingUtils::~LoggingUtils() {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    stop_.store(true);
  }
  queue_signal_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void LoggingUtils::AddObserver(LoggingObserver* observer) {
  std::lock_guard<std::mutex> hold(observer_lock_);
  observers_.push_back(observer);
}

void LoggingUtils::RemoveObserver(LoggingObserver* observer) {
  std::lock_guard<std::mutex> hold(observer_lock_);
  observers_.remove(observer);
}

std::string LoggingUtils::BuildLine(Severity severity,
                                    const std::string& message) {
  std::tm local{};
  env_->ToLocal(FloorSeconds(env_->NowTicks()), &local);
  char time_text[64];
  std::snprintf(time_text, sizeof(time_text), "%04d/%02d/%02d %02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(40 + message.size());
  line += time_text;
  line += " | UPDATER | ";
  line += SeverityName(severity);
  line += " | ";
  line += message;
  return line;
}

namespace {

// The innermost ScopedLogAccount of this thread.
thread_local bool scope_alive = false;
thread_local std::uint32_t scope_account = 0;

}  // namespace

ScopedLogAccount::ScopedLogAccount(std::uint32_t account)
    : had_previous_(scope_alive), previous_(scope_account) {
  scope_alive = true;
  scope_account = account;
}

ScopedLogAccount::~ScopedLogAccount() {
  scope_alive = had_previous_;
  scope_account = previous_;
}

bool ScopedLogAccount::Current(std::uint32_t* account) {
  if (scope_alive) *account = scope_account;
  return scope_alive;
}

void LoggingUtils::Log(Severity severity, const std::string& message,
                       LogOrigin origin) {
  if (!IsEnabled(severity)) return;
  Write(severity, BuildLine(severity, message), origin);
}

void LoggingUtils::Write(Severity severity, const std::string& line,
                         LogOrigin origin) {
  Entry entry;
  // The scope belongs to the thread that logs, so it is read here, not by the
  // writer.
  entry.client =
      origin == LogOrigin::kCaller && ScopedLogAccount::Current(&entry.account);
  std::lock_guard<std::mutex> hold(write_lock_);
  const bool empty_message = std::count(line.begin(), line.end(), '|') == 3 &&
                             line.size() >= 3 &&
                             line.compare(line.size() - 3, 3, " | ") == 0;
  if (empty_message || !IsEnabled(severity)) return;
  entry.text.reserve(line.size() + 1);
  entry.text += line;
  entry.text += '\n';
  Enqueue(std::move(entry));
}

void LoggingUtils::Flush() {
  std::unique_lock<std::mutex> hold(queue_lock_);
  const std::uint64_t target = queued_count_;
  written_signal_.wait(
      hold, [&] { return written_count_ >= target || writer_done_; });
}

std::string LoggingUtils::current_file_path() const {
  std::lock_guard<std::mutex> hold(file_lock_);
  return current_path_;
}

LoggingUtils* LoggingUtils::CreateInstance(std::unique_ptr<LoggingEnv> env) {
  LoggingUtils* existing = instance_.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  auto* logger = new LoggingUtils(std::move(env));
  instance_.store(logger, std::memory_order_release);
  active_threshold_.store(logger->threshold_.load(), std::memory_order_relaxed);
  return logger;
}

void LoggingUtils::DestroyInstance() {
  active_threshold_.store(kDisabled, std::memory_order_relaxed);
  delete instance_.exchange(nullptr, std::memory_order_acq_rel);
}

void LoggingUtils::LoadSettings() {
  std::string folder;
  if (!env_->SettingsFolder(&folder)) return;  // neither read nor written
  const std::string path = folder + "settings.conf";
  std::string text;
  const platform::ReadStatus read = env_->ReadFile(path, &text);
  LogSettings settings;
  bool usable = ReadLogSettings(text, folder, &settings) &&
                read == platform::ReadStatus::kOk;
  if (!usable) {
    ReadLogSettings("null", folder, &settings);
    env_->MakeFolder(folder);
    // An administrator's broken file is kept, not erased; what cannot be kept
    // is not overwritten.
    bool may_replace = true;
    if (read != platform::ReadStatus::kNotFound) {
      may_replace = env_->RenameFile(path, path + ".bak");
    }
    if (may_replace) {
      usable = env_->WriteFile(path, NullDocument());
    } else {
      usable = read == platform::ReadStatus::kOk;
    }
  }
  if (!usable) return;

  env_->MakeFolder(settings.log_folder);
  log_folder_ = settings.log_folder;
  maximum_days_ = settings.maximum_days;
  maximum_file_bytes_ = settings.maximum_file_bytes;
  threshold_.store(static_cast<int>(settings.threshold));
}

int LoggingUtils::DayOfMonth(std::int64_t ticks) {
  std::tm local{};
  if (!env_->ToLocal(FloorSeconds(ticks), &local)) return 0;
  return local.tm_mday;
}

bool LoggingUtils::OpenFile() {
  std::string day_start;  // "<tag>_%Y-%m-%d_": the names of this day's files
  std::string current;
  std::int64_t bytes = 0;
  bool opened = false;
  {
    std::lock_guard<std::mutex> hold(file_lock_);
    const std::int64_t now = env_->NowTicks();
    last_open_ticks_ = now;
    std::tm local{};
    env_->ToLocal(FloorSeconds(now), &local);
    char day[32];
    char time[32];
    std::snprintf(day, sizeof(day), "_%04d-%02d-%02d_", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    std::snprintf(time, sizeof(time), "%02d-%02d-%02d.log", local.tm_hour,
                  local.tm_min, local.tm_sec);
    day_start = tag_ + day;
    current = day_start + time;
    file_.reset();
    current_path_ = log_folder_ + current;
    // Binary: every entry ends in exactly one line feed on every system.
    file_.reset(
        platform::OpenNoInherit(current_path_, platform::OpenMode::kAppend));
    opened = file_ != nullptr;
    // A file reopened (the same second twice) keeps counting from its size;
    // one whose size cannot be told counts as empty, so it still grows by at
    // most the limit.
    if (opened && !platform::OpenFileSize(file_.get(), &bytes)) bytes = 0;
  }
  // The cap is the day's, not the file's: a service started again and again
  // must not get a fresh cap each time.
  const std::int64_t earlier = EarlierBytesOfDay(day_start, current);
  budget_.StartDay(earlier > std::numeric_limits<std::int64_t>::max() - bytes
                       ? std::numeric_limits<std::int64_t>::max()
                       : bytes + earlier);
  day_full_ = false;
  return opened;
}

std::int64_t LoggingUtils::EarlierBytesOfDay(const std::string& name_start,
                                             const std::string& current) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::string> names;
  // Unlistable, the day counts from the current file alone, as before.
  if (!env_->ListFiles(log_folder_, name_start, ".log", &names)) return 0;
  std::int64_t total = 0;
  for (const std::string& name : names) {
    std::int64_t size = 0;
    if (name == current || !env_->FileSize(log_folder_ + name, &size)) {
      continue;
    }
    total = size > kMax - total ? kMax : total + size;
  }
  return total;
}

bool LoggingUtils::CleanUp(std::int64_t maximum_hours) {
  std::vector<std::string> names;
  if (!env_->ListFiles(log_folder_, tag_ + "_", ".log", &names)) return false;
  const std::int64_t now = FloorSeconds(env_->NowTicks());
  const std::int64_t cutoff = now - maximum_hours * 3600;
  std::string current;
  std::int64_t last_open = 0;
  {
    std::lock_guard<std::mutex> hold(file_lock_);
    current = current_path_;
    last_open = FloorSeconds(last_open_ticks_);
  }
  for (const std::string& name : names) {
    const std::string path = log_folder_ + name;
    // Whatever its name says (a repeated hour when clocks go back), the file
    // being written stays.
    if (path == current) continue;
    std::int64_t time = 0;
    if (!ParseFileTime(name, tag_, env_.get(), &time)) {
      time = std::numeric_limits<std::int64_t>::min();  // before 1970
    }
    if (time < cutoff || time > last_open) env_->RemoveFile(path);
  }
  return true;
}

void LoggingUtils::Enqueue(Entry entry) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    queue_.push_back(std::move(entry));
    ++queued_count_;
  }
  queue_signal_.notify_one();
}

void LoggingUtils::WriterLoop() {
  std::deque<Entry> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(queue_lock_);
      if (!batch.empty()) {
        written_count_ += batch.size();
        batch.clear();
        written_signal_.notify_all();
      }
      queue_signal_.wait(hold, [&] { return !queue_.empty() || stop_.load(); });
      // Stopping still writes what was queued before: the service's last
      // lines are the ones that tell how it ended.
      if (queue_.empty()) {
        writer_done_ = true;
        break;
      }
      // Taking every waiting entry at once, in order, spares the callers one
      // lock hand-over per entry.
      batch.swap(queue_);
    }
    for (const Entry& entry : batch) HandleEntry(entry);
  }
  written_signal_.notify_all();
}

void LoggingUtils::HandleEntry(const Entry& entry) {
  bool day_ok = true;
  if (DayOfMonth(env_->NowTicks()) != DayOfMonth(last_open_ticks_)) {
    const bool opened = OpenFile();
    if (opened) {
      const std::string path = current_file_path();
      std::lock_guard<std::mutex> hold(observer_lock_);
      for (LoggingObserver* observer : observers_) {
        observer->OnLogFileChanged(tag_, path);
      }
    }
    const bool cleaned = CleanUp(static_cast<std::int64_t>(maximum_days_) * 24);
    day_ok = opened && cleaned;
  }
  if (day_full_) return;  // until the next file
  static const std::string kErrorLogging = "Error Logging\n";
  const std::string& text = day_ok ? entry.text : kErrorLogging;
  if (entry.client) {
    HandleClientEntry(entry, text);
    return;
  }
  if (!budget_.TakeService(static_cast<std::int64_t>(text.size()))) {
    // One line says why the rest of the day is missing; it may itself go past
    // the limit.
    day_full_ = true;
    const std::string full =
        BuildLine(Severity::kWarning, kLogFullMessage) + "\n";
    budget_.Charge(static_cast<std::int64_t>(full.size()));
    Emit(full, full);
    return;
  }
  Emit(text, entry.text);
}

void LoggingUtils::HandleClientEntry(const Entry& entry,
                                     const std::string& text) {
  const LogBudget::Verdict verdict =
      budget_.TakeClient(entry.account, static_cast<std::int64_t>(text.size()));
  if (verdict == LogBudget::Verdict::kWrite) {
    Emit(text, entry.text);
    return;
  }
  if (verdict == LogBudget::Verdict::kDrop || !IsEnabled(Severity::kWarning)) {
    return;
  }
  // Said once a day per account, out of the service's reserve but never more
  // than half of it.
  const std::string notice =
      BuildLine(Severity::kWarning,
                DroppedNotice(entry.account, verdict,
                              budget_.Shared(entry.account))) +
      "\n";
  if (budget_.TakeNotice(static_cast<std::int64_t>(notice.size()))) {
    Emit(notice, notice);
  }
}

void LoggingUtils::Emit(const std::string& file_text,
                        const std::string& console_text) {
  WriteOut(file_text);
  env_->ConsoleWrite(console_text);
}

void LoggingUtils::WriteOut(const std::string& text) {
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_.get());
  // Flushed at once, and a failed write must not block the later ones.
  std::fflush(file_.get());
  std::clearerr(file_.get());
}

}  // namespace kalmet
