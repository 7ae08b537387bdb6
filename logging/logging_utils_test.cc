/*
 * Tests the logger of logging_utils.h on a fake machine (FakeLoggingEnv) whose clock, console and
 * file failures each test sets. LoggerTest gives each test or table row a fresh folder tree,
 * builds the logger from a pending environment with Start, and stops it with Stop, after which
 * every queued entry is in the file. FullLogTest adds entries of one fixed length, so the day's
 * byte cap can be checked to the byte, and ClientBudgetTest adds client lines charged through
 * ScopedLogAccount. Most tests read the file or the console back and compare it with lines built
 * by BuildLine at the same fake time.
 */
#include "logging/logging_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/tool_version.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "tests/fake_logging_env.h"

namespace kalmet {
namespace {

namespace fs = std::filesystem;

// Every severity a message can be logged at; kNone is left out because nothing is ever logged at
// it.
const Severity kLoggable[] = {Severity::kSensitive, Severity::kVerbose,
                              Severity::kInfo, Severity::kWarning,
                              Severity::kError};

// The platform's path separator as a one-character string, so expected paths match on every
// platform.
std::string Sep() { return std::string(1, platform::PathSeparator()); }

// Reads the whole file in binary mode so line feeds come back unchanged; a file that cannot be
// opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's content in binary mode, so the bytes written are exactly the bytes the
// logger later counts.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The error_code overload makes an unreadable path count as missing instead of throwing.
bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Wraps `logging` as the "logging" member of a settings document, written as text by jsoncpp's
// default stream writer.
std::string SettingsWith(const Json::Value& logging) {
  Json::Value document;
  document["logging"] = logging;
  return Json::writeString(Json::StreamWriterBuilder(), document);
}

// Gives each test (and each row of a table) its own folder tree under the
// system's temporary folder: <root>/Kalmet/ is the settings folder, created
// by the logger unless a test writes settings first.
class LoggerTest : public ::testing::Test {
 protected:
  // Two draws from random_device name the base folder, so tests run at once, or folders left by an
  // earlier run, are never shared.
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() /
            ("kalmet_logging_test_" + std::to_string(random()) + "_" +
             std::to_string(random()));
    fs::create_directories(base_);
    NewRoot();
  }

  // The logger goes first: destroying it writes what was queued and stops the writer thread, so no
  // file in the tree is still open or written when the tree is removed.
  void TearDown() override {
    logger_.reset();
    std::error_code error;
    // A row of SettingsNeitherReadNorWrittenKeepStartValues makes root_ the current folder; moving
    // out of it first lets the tree be removed, and errors are ignored in both steps.
    fs::current_path(fs::temp_directory_path(), error);
    fs::remove_all(base_, error);
  }

  // Starts over in a fresh folder (for tables); stops a running logger.
  void NewRoot() {
    // Destroying the previous row's logger also destroys the environment it owns, so env_ is only
    // valid again after the reassignment below.
    logger_.reset();
    // Each call makes a new numbered subfolder of base_ (1, 2, ...), so every row starts with no
    // settings and no log files.
    root_ = (base_ / std::to_string(++roots_)).string() + Sep();
    fs::create_directories(root_);
    settings_folder_ = root_ + "Kalmet" + Sep();
    // The fake's settings folder is <root>/Kalmet/; the logger takes ownership of the fake in
    // Start, and env_ keeps a raw pointer to it for the test.
    pending_env_ = std::make_unique<FakeLoggingEnv>(settings_folder_);
    env_ = pending_env_.get();
  }

  std::string SettingsPath() const {
    return settings_folder_ + "settings.conf";
  }
  std::string DefaultLogFolder() const {
    return settings_folder_ + "Logs" + Sep();
  }

  void WriteSettings(const std::string& text) {
    // The settings folder is created first, so the file exists before the logger starts and is
    // read rather than created by it.
    fs::create_directories(settings_folder_);
    WriteText(SettingsPath(), text);
  }

  // Builds the logger on the fake machine configured so far.
  LoggingUtils& Start() {
    // Moves the pending environment into the logger, leaving pending_env_ empty; a test that
    // starts a second logger makes a new FakeLoggingEnv first, as
    // TheCapHoldsAcrossRestartsOfOneDay does.
    logger_ = std::make_unique<LoggingUtils>(std::move(pending_env_));
    return *logger_;
  }

  // Stops the logger: everything queued is then in the file.
  void Stop() { logger_.reset(); }

  // Sorted names of the files (not folders) in `folder`.
  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder yields no names rather than an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      // Subfolders are skipped, so a folder named like a log file (see RetentionAtStart) is never
      // listed.
      if (entry.is_regular_file()) {
        names.push_back(entry.path().filename().string());
      }
    }
    // Sorted so expected lists compare whatever order the file system returns them in.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_;
  // Counts the roots made so far; NewRoot increments it before use, so the first folder is named
  // "1".
  int roots_ = 0;
  std::string root_;
  std::string settings_folder_;
  // Holds the fake environment between NewRoot and Start; it is empty once a logger owns the fake.
  std::unique_ptr<FakeLoggingEnv> pending_env_;
  FakeLoggingEnv* env_ = nullptr;  // owned by pending_env_, then the logger
  std::unique_ptr<LoggingUtils> logger_;
};

TEST(SeverityTest, NamesAndWords) {
  struct Row {
    Severity severity;
    const char* name;
    const char* word;
  };
  // Each name is seven characters except SENSITIVE, so the lines of the other severities line up;
  // each word maps back to its own severity.
  const Row rows[] = {
      {Severity::kSensitive, "SENSITIVE", "sensitive"},
      {Severity::kVerbose, "VERBOSE", "verbose"},
      {Severity::kInfo, "INFO   ", "info"},
      {Severity::kWarning, "WARNING", "warning"},
      {Severity::kError, "ERROR  ", "error"},
      {Severity::kNone, "NONE   ", "none"},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(SeverityName(row.severity), row.name);
    EXPECT_EQ(SeverityFromWord(row.word), row.severity) << row.word;
  }
}

TEST(SeverityTest, UnknownWordsSelectInfo) {
  // Matching is exact and case-sensitive: capitals, padding, a trailing line feed, a near word and
  // the empty word all fall back to kInfo.
  for (const char* word : {"Info", "WARNING", "Error", "debug", "", " warning",
                           "warning ", "none\n", "sensitive2", "trace"}) {
    EXPECT_EQ(SeverityFromWord(word), Severity::kInfo) << "\"" << word << "\"";
  }
}

TEST(ReadLogSettingsTest, TextToSettings) {
  const std::string folder = Sep() + "k" + Sep();
  // The default log folder is the Logs subfolder of the settings folder.
  const std::string logs = folder + "Logs" + Sep();
  // Traced through the cases: "null" is valid and keeps every default; "p" gets a final separator
  // while "p/" is kept as is; maximum_days 0 and -5.0 rise to 1, and the largest 64-bit unsigned
  // falls to 1,000,000; a capitalised or numeric severity gives kInfo; a top-level array is valid
  // but holds no "logging" member.
  const struct {
    const char* text;
    bool valid;
    std::string log_folder;
    int days;
    Severity threshold;
  } cases[] = {
      {"null", true, logs, 7, Severity::kInfo},
      {"", false, logs, 7, Severity::kInfo},
      {"{\"logging\": oops", false, logs, 7, Severity::kInfo},
      {R"({"logging":{"path":"p","maximum_days":3,"severity":"error"}})", true,
       "p" + Sep(), 3, Severity::kError},
      {R"({"logging":{"path":"p/","maximum_days":0}})", true, "p/", 1,
       Severity::kInfo},
      {R"({"logging":{"maximum_days":18446744073709551615}})", true, logs,
       1000000, Severity::kInfo},
      {R"({"logging":{"maximum_days":-5.0,"severity":"Error"}})", true, logs, 1,
       Severity::kInfo},
      // Integral, but beyond every integer type: the default stays.
      {R"({"logging":{"maximum_days":18446770437409551615}})", true, logs, 7,
       Severity::kInfo},
      {R"({"logging":{"maximum_days":{},"path":7,"severity":5}})", true, logs,
       7, Severity::kInfo},
      {R"([{"logging":{"severity":"none"}}])", true, logs, 7, Severity::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh LogSettings per case; since it starts with an empty folder, the default folder
    // checked after an invalid text must have been set by ReadLogSettings itself.
    LogSettings settings;
    EXPECT_EQ(ReadLogSettings(c.text, folder, &settings), c.valid);
    EXPECT_EQ(settings.log_folder, c.log_folder);
    EXPECT_EQ(settings.maximum_days, c.days);
    EXPECT_EQ(settings.threshold, c.threshold);
  }
}

TEST(ReadLogSettingsTest, MaximumFileBytes) {
  constexpr std::int64_t kDefault = 16777216;
  // Only a positive whole number is taken, and 4096.0 counts as one; 4096.5, 0.5, zero, negatives,
  // 1e300, a string, an object, an array, a boolean and a key outside "logging" all leave the
  // default.
  const struct {
    const char* text;
    std::int64_t bytes;
  } cases[] = {
      {"null", kDefault},
      {R"({"logging":{}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":null}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":1}})", 1},
      {R"({"logging":{"maximum_file_bytes":4096}})", 4096},
      {R"({"logging":{"maximum_file_bytes":4096.0}})", 4096},
      {R"({"logging":{"maximum_file_bytes":1073741824}})", 1073741824},
      {R"({"logging":{"maximum_file_bytes":9223372036854775807}})",
       9223372036854775807},
      // Beyond 64-bit signed, still a positive integer: no limit to speak of.
      {R"({"logging":{"maximum_file_bytes":18446744073709551615}})",
       9223372036854775807},
      {R"({"logging":{"maximum_file_bytes":0}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":-1}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":-4096}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":-9223372036854775808}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":-4096.0}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":0.5}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":4096.5}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":1e300}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":"4096"}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":{}}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":{"bytes":4096}}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":[4096]}})", kDefault},
      {R"({"logging":{"maximum_file_bytes":true}})", kDefault},
      {R"({"maximum_file_bytes":4096})", kDefault},  // not in "logging"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogSettings settings;
    // Every text here is valid JSON, so the result is true even when the value itself is refused.
    EXPECT_TRUE(ReadLogSettings(c.text, Sep(), &settings));
    EXPECT_EQ(settings.maximum_file_bytes, c.bytes);
  }
  LogSettings settings;
  // Text that does not parse still leaves the default byte cap in *settings.
  EXPECT_FALSE(ReadLogSettings("{oops", Sep(), &settings));
  EXPECT_EQ(settings.maximum_file_bytes, kDefault);
}

TEST_F(LoggerTest, LineAndFileNameFormat) {
  LoggingUtils& logger = Start();
  // The fake clock starts at 2024/05/06 07:08:09, which gives both the line's time and the first
  // file's name.
  EXPECT_EQ(logger.BuildLine(Severity::kInfo, "Updater ready"),
            "2024/05/06 07:08:09 | UPDATER | INFO    | Updater ready");
  EXPECT_EQ(logger.BuildLine(Severity::kSensitive, "x"),
            "2024/05/06 07:08:09 | UPDATER | SENSITIVE | x");
  EXPECT_EQ(logger.current_file_path(),
            DefaultLogFolder() + "KALMET_UPDATER_2024-05-06_07-08-09.log");
  logger.Log(Severity::kInfo, "Updater ready");
  logger.Flush();
  const std::string text = ReadText(logger.current_file_path());
  // A leading line feed in the search shows that the entry starts a line of its own after the
  // header block.
  EXPECT_NE(
      text.find("\n2024/05/06 07:08:09 | UPDATER | INFO    | Updater ready\n"),
      std::string::npos)
      << text;
}

TEST_F(LoggerTest, ThresholdsFromSettings) {
  struct Row {
    Json::Value severity;
    Severity threshold;
  };
  // Each severity value of settings.conf and the threshold it must give; wrong case, unknown
  // words, the empty word, a number and a null all give kInfo.
  const Row rows[] = {
      {"warning", Severity::kWarning},
      {"none", Severity::kNone},
      {"sensitive", Severity::kSensitive},
      {"verbose", Severity::kVerbose},
      {"info", Severity::kInfo},
      {"error", Severity::kError},
      {"Info", Severity::kInfo},
      {"WARNING", Severity::kInfo},
      {"debug", Severity::kInfo},
      {"", Severity::kInfo},
      {3, Severity::kInfo},
      {Json::Value(), Severity::kInfo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("severity " + row.severity.toStyledString());
    // A fresh folder per row, so each logger reads only that row's settings.
    NewRoot();
    Json::Value logging;
    logging["severity"] = row.severity;
    WriteSettings(SettingsWith(logging));
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.threshold(), row.threshold);
    for (Severity severity : kLoggable) {
      logger.Log(severity, std::string("message at ") + SeverityName(severity));
    }
    // Logged at kNone to show it is dropped even when the threshold is kSensitive.
    logger.Log(Severity::kNone, "message at none");
    const std::string path = logger.current_file_path();
    // The path is read before Stop, because the logger and its getters are gone after it.
    Stop();
    const std::string text = ReadText(path);
    for (Severity severity : kLoggable) {
      // Relies on the order of the enum: a message passes when its severity is at least the
      // threshold, so with kNone no loggable severity passes.
      const bool expected = severity >= row.threshold;
      const std::string line = std::string(" | UPDATER | ") +
                               SeverityName(severity) + " | message at " +
                               SeverityName(severity) + "\n";
      EXPECT_EQ(text.find(line) != std::string::npos, expected)
          << SeverityName(severity);
    }
    EXPECT_EQ(text.find("message at none"), std::string::npos);
  }
}

TEST_F(LoggerTest, MissingSettingsAreCreatedAsNull) {
  // With no settings.conf the logger writes one holding "null" and runs on the defaults, so the
  // verbose line below falls under the kInfo threshold.
  LoggingUtils& logger = Start();
  EXPECT_EQ(ReadText(SettingsPath()), "null");
  EXPECT_EQ(logger.threshold(), Severity::kInfo);
  EXPECT_EQ(logger.maximum_days(), 7);
  EXPECT_EQ(logger.maximum_file_bytes(), 16777216);
  EXPECT_EQ(logger.log_folder(), DefaultLogFolder());
  logger.Log(Severity::kVerbose, "hidden");
  logger.Log(Severity::kInfo, "shown");
  Stop();
  // Exactly one file, named after the start time, is in the default Logs folder.
  const std::vector<std::string> files = FilesIn(DefaultLogFolder());
  ASSERT_EQ(files,
            std::vector<std::string>{"KALMET_UPDATER_2024-05-06_07-08-09.log"});
  const std::string text = ReadText(DefaultLogFolder() + files[0]);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("| INFO    | shown\n"), std::string::npos);
}

TEST_F(LoggerTest, ValidSettingsOfAnyShapeAreKeptAndFallBackToDefaults) {
  struct Row {
    std::string text;
    int days;
    Severity threshold;
  };
  // Any valid JSON is kept, whatever its shape; a member of the wrong type or a non-integral
  // number falls back to its default while the other members still apply, as "path": 12 beside
  // "severity": "error" shows. The comment line of the last row is accepted by the parser.
  const Row rows[] = {
      {"null", 7, Severity::kInfo},
      {"[1, 2]", 7, Severity::kInfo},
      {"\"text\"", 7, Severity::kInfo},
      {"42", 7, Severity::kInfo},
      {"{}", 7, Severity::kInfo},
      {R"({"logging": 5})", 7, Severity::kInfo},
      {R"({"logging": []})", 7, Severity::kInfo},
      {R"({"logging": "error"})", 7, Severity::kInfo},
      {R"({"logging": {"maximum_days": {}}})", 7, Severity::kInfo},
      {R"({"logging": {"maximum_days": "9"}})", 7, Severity::kInfo},
      {R"({"logging": {"maximum_days": 7.5}})", 7, Severity::kInfo},
      {R"({"logging": {"maximum_days": true}})", 7, Severity::kInfo},
      {R"({"logging": {"maximum_days": 3}})", 3, Severity::kInfo},
      {R"({"logging": {"maximum_days": 3.0}})", 3, Severity::kInfo},
      {R"({"logging": {"maximum_days": 0}})", 1, Severity::kInfo},
      {R"({"logging": {"maximum_days": -5}})", 1, Severity::kInfo},
      {R"({"logging": {"maximum_days": 18446744073709551615}})", 1000000,
       Severity::kInfo},
      {R"({"logging": {"severity": ["error"]}})", 7, Severity::kInfo},
      {R"({"logging": {"path": 12, "severity": "error"}})", 7,
       Severity::kError},
      {R"({"logging": {"path": ""}})", 7, Severity::kInfo},
      {"// written by hand\n{\"logging\": {\"maximum_days\": 2, "
       "\"severity\": \"verbose\"}, \"updater\": {\"publisher\": \"X\"}}",
       2, Severity::kVerbose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    NewRoot();
    WriteSettings(row.text);
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.maximum_days(), row.days);
    EXPECT_EQ(logger.threshold(), row.threshold);
    EXPECT_EQ(logger.log_folder(), DefaultLogFolder());
    // The file is left byte for byte and no backup is made: only text that does not parse is
    // replaced.
    EXPECT_EQ(ReadText(SettingsPath()), row.text);
    EXPECT_FALSE(Exists(SettingsPath() + ".bak"));
    logger.Log(Severity::kError, "still running");
    Stop();
    // The logger still writes its one file, in the default folder.
    EXPECT_EQ(FilesIn(DefaultLogFolder()).size(), 1u);
  }
}

TEST_F(LoggerTest, InvalidSettingsAreKeptAsBackupAndReplaced) {
  // Texts that do not parse: broken, empty, unclosed, and one hundred thousand opening brackets.
  const std::string rows[] = {
      "{not json",
      "",
      R"({"logging": {"severity": "error")",
      std::string(100000, '['),
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text.substr(0, 40));
    NewRoot();
    WriteSettings(text);
    LoggingUtils& logger = Start();
    // The invalid text is moved to settings.conf.bak, a "null" settings file takes its place, and
    // the logger runs on the defaults.
    EXPECT_EQ(ReadText(SettingsPath()), "null");
    EXPECT_EQ(ReadText(SettingsPath() + ".bak"), text);
    EXPECT_EQ(logger.threshold(), Severity::kInfo);
    EXPECT_EQ(logger.log_folder(), DefaultLogFolder());
  }
}

TEST_F(LoggerTest, InvalidSettingsThatCannotBeKeptAreNotOverwritten) {
  WriteSettings("{\"logging\": oops");
  // When the backup cannot be made, the invalid settings stay untouched so their text is not lost;
  // the logger still runs on the defaults.
  env_->fail_rename = true;
  LoggingUtils& logger = Start();
  EXPECT_EQ(ReadText(SettingsPath()), "{\"logging\": oops");
  EXPECT_EQ(logger.threshold(), Severity::kInfo);
  EXPECT_EQ(logger.maximum_days(), 7);
  EXPECT_EQ(logger.log_folder(), DefaultLogFolder());
}

TEST_F(LoggerTest, SettingsNeitherReadNorWrittenKeepStartValues) {
  struct Row {
    const char* name;
    bool no_folder;
    bool fail_read;
    bool fail_write;
  };
  // Three ways the settings can be neither read nor written: no settings folder at all, or a
  // missing or unreadable file in a folder where writing fails.
  const Row rows[] = {
      {"no settings folder", true, false, false},
      {"missing and not writable", false, false, true},
      {"unreadable and not writable", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewRoot();
    if (row.no_folder) {
      // An environment with an empty settings folder replaces the one NewRoot made.
      pending_env_ = std::make_unique<FakeLoggingEnv>("");
      env_ = pending_env_.get();
    }
    env_->fail_read = row.fail_read;
    env_->fail_write = row.fail_write;
    // Files then go to the current folder.
    fs::current_path(root_);
    // No settings are applied here: the log folder stays empty, so the file goes to the current
    // folder, and the threshold keeps its start value kSensitive, so even a sensitive line is
    // written.
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.log_folder(), "");
    EXPECT_EQ(logger.maximum_days(), 7);
    EXPECT_EQ(logger.threshold(), Severity::kSensitive);
    logger.Log(Severity::kSensitive, "all of it");
    Stop();
    EXPECT_NE(ReadText(root_ + "KALMET_UPDATER_2024-05-06_07-08-09.log")
                  .find("| SENSITIVE | all of it\n"),
              std::string::npos);
  }
}

TEST_F(LoggerTest, CustomLogFolder) {
  struct Row {
    std::string path;
    std::string folder;
  };
  const Row rows[] = {
      {"custom" + Sep(), "custom" + Sep()},
      // A folder written without its final separator still means the folder.
      {"custom", "custom" + Sep()},
  };
  for (const Row& row : rows) {
    NewRoot();
    Json::Value logging;
    // The path is absolute under root_, so the file does not depend on the current folder.
    logging["path"] = root_ + row.path;
    WriteSettings(SettingsWith(logging));
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.log_folder(), root_ + row.folder);
    logger.Log(Severity::kInfo, "here");
    Stop();
    // Only the one log file, named after the start time, lands in the custom folder.
    EXPECT_EQ(
        FilesIn(root_ + row.folder),
        std::vector<std::string>{"KALMET_UPDATER_2024-05-06_07-08-09.log"});
  }
}

TEST_F(LoggerTest, EmptyMessagesAreNeverWritten) {
  const std::string header = env_->HeaderBlock();
  LoggingUtils& logger = Start();
  // An empty message builds a line that ends with " | " and holds exactly three '|', which Write
  // drops.
  logger.Log(Severity::kError, "");
  // The same line handed straight to Write is dropped too.
  logger.Write(Severity::kError, "2024/05/06 07:08:09 | UPDATER | ERROR   | ");
  logger.Log(Severity::kError, "a | ");  // a fourth '|': not empty
  logger.Log(Severity::kError, "last");
  Stop();
  const std::string text =
      ReadText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-06_07-08-09.log");
  ASSERT_GE(text.size(), header.size());
  // After the header block only the two entries with a message remain, in the order logged.
  EXPECT_EQ(text.substr(header.size()),
            "2024/05/06 07:08:09 | UPDATER | ERROR   | a | \n"
            "2024/05/06 07:08:09 | UPDATER | ERROR   | last\n");
}

TEST_F(LoggerTest, HeaderBlockIsWrittenEvenAtNone) {
  WriteSettings(R"({"logging": {"severity": "none"}})");
  // The fake's HeaderBlock is the exact text the logger queues first, so it can be cut off the
  // file's start.
  const std::string header = env_->HeaderBlock();
  LoggingUtils& logger = Start();
  logger.Log(Severity::kError, "silenced");
  const std::string path = logger.current_file_path();
  Stop();
  const std::string text = ReadText(path);
  // At threshold none the file holds the header block and nothing else: the header is queued
  // whatever the threshold.
  EXPECT_EQ(text, header);
  // The block starts with the updater's version, the tools version, and the processor's name and
  // count, then a memory report ending in "KB)" and the OS report.
  const std::string expected_start =
      "Version Kalmet updater: " + platform::GetVersionText() +
      "\nProduct version: Kalmet tools " + kToolVersion +
      "\nCPU type : " + platform::GetProcessorName() +
      "\nNumber of Cores: " + platform::GetProcessorCount() +
      "\nPercent of memory in use: ";
  EXPECT_EQ(text.compare(0, expected_start.size(), expected_start), 0) << text;
  EXPECT_NE(text.find("KB)\nOS: "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, EntriesAreEchoedWithAnExtraLineFeed) {
  WriteSettings(R"({"logging": {"severity": "warning"}})");
  LoggingUtils& logger = Start();
  logger.Log(Severity::kWarning, "disk low");
  logger.Flush();
  // The console gets the header block with one extra line feed and the entry with a second line
  // feed, while the file gets each only once.
  EXPECT_EQ(env_->console(),
            env_->HeaderBlock() + "\n" +
                "2024/05/06 07:08:09 | UPDATER | WARNING | disk low\n\n");
}

TEST_F(LoggerTest, NewDayOpensNewFileNamedWhenHandled) {
  // The logger starts two seconds before midnight, so its first file is named 23-59-58.
  env_->SetTime(2024, 3, 5, 23, 59, 58);
  LoggingUtils& logger = Start();
  struct Recorder : LoggingObserver {
    void OnLogFileChanged(const std::string& tag,
                          const std::string& path) override {
      seen.push_back(tag + " " + path);
    }
    std::vector<std::string> seen;
  } recorder;
  // Added after construction, so the opening of the first file is not reported.
  logger.AddObserver(&recorder);
  logger.Log(Severity::kInfo, "evening");
  logger.Flush();
  // A line built just before midnight and handled just after it.
  env_->SetTime(2024, 3, 5, 23, 59, 59);
  // The line keeps the time it was built at, 23:59:59, though the writer thread handles it after
  // midnight.
  const std::string late = logger.BuildLine(Severity::kInfo, "late");
  env_->SetTime(2024, 3, 6, 0, 0, 1);
  // Handled at 00:00:01 on the 6th, the entry starts the new day: the new file is opened first,
  // named after the handling time, and the late line goes into it.
  logger.Write(Severity::kInfo, late);
  logger.Flush();
  const std::string first =
      DefaultLogFolder() + "KALMET_UPDATER_2024-03-05_23-59-58.log";
  const std::string second =
      DefaultLogFolder() + "KALMET_UPDATER_2024-03-06_00-00-01.log";
  EXPECT_EQ(logger.current_file_path(), second);
  // One call, with the tag and the new path.
  EXPECT_EQ(recorder.seen,
            std::vector<std::string>{"KALMET_UPDATER " + second});
  logger.RemoveObserver(&recorder);
  Stop();
  const std::string first_text = ReadText(first);
  EXPECT_NE(first_text.find("| INFO    | evening\n"), std::string::npos);
  EXPECT_EQ(first_text.find("late"), std::string::npos);
  // The new file holds only the late line: the header block goes once per run, into the first
  // file.
  EXPECT_EQ(ReadText(second),
            "2024/03/05 23:59:59 | UPDATER | INFO    | late\n");
}

TEST_F(LoggerTest, SameDayOfNextMonthKeepsTheFile) {
  env_->SetTime(2024, 3, 5, 10, 0, 0);
  LoggingUtils& logger = Start();
  logger.Log(Severity::kInfo, "in March");
  logger.Flush();
  // The 5th of April after the 5th of March keeps the file, so the change of file follows the day
  // of the month alone.
  env_->SetTime(2024, 4, 5, 11, 0, 0);
  logger.Log(Severity::kInfo, "in April");
  const std::string path = logger.current_file_path();
  Stop();
  EXPECT_EQ(path,
            DefaultLogFolder() + "KALMET_UPDATER_2024-03-05_10-00-00.log");
  EXPECT_EQ(FilesIn(DefaultLogFolder()),
            std::vector<std::string>{"KALMET_UPDATER_2024-03-05_10-00-00.log"});
  const std::string text = ReadText(path);
  EXPECT_NE(text.find("2024/04/05 11:00:00 | UPDATER | INFO    | in April\n"),
            std::string::npos);
}

TEST_F(LoggerTest, RetentionAtStart) {
  // At noon on the 20th with the default seven days the cut-off is 2024-05-13 12:00:00: a name one
  // second before it is removed, one second after it is kept.
  env_->SetTime(2024, 5, 20, 12, 0, 0);
  fs::create_directories(DefaultLogFolder());
  fs::create_directories(settings_folder_);
  struct Row {
    std::string name;
    bool kept;
  };
  // Only regular files named with the tag and ending in ".log" are judged; one whose name holds no
  // valid time, or a time after now, is removed, while other suffixes, other tags and untagged
  // names are kept.
  const Row rows[] = {
      {"KALMET_UPDATER_notes.log", false},                // no time in the name
      {"KALMET_UPDATER_2024-05-10_12-00-00.log", false},  // ten days old
      {"KALMET_UPDATER_2024-05-13_11-59-59.log", false},  // just past 7 days
      {"KALMET_UPDATER_2024-05-13_12-00-01.log", true},
      {"KALMET_UPDATER_2024-05-19_08-00-00.log", true},
      {"KALMET_UPDATER_2024-05-21_08-00-00.log", false},  // from the future
      {"KALMET_UPDATER_2024-13-01_00-00-00.log", false},  // no such month
      {"KALMET_UPDATER_2024-05-19_08-00-00.log.old", true},
      {"KALMET_UPDATER_2024-05-01_08-00-00.txt", true},
      {"OTHER_2024-05-01_08-00-00.log", true},
      {"notes.log", true},
  };
  for (const Row& row : rows) WriteText(DefaultLogFolder() + row.name, "x");
  fs::create_directories(DefaultLogFolder() + "KALMET_UPDATER_folder.log");
  // The retention clean-up runs during construction, so starting and stopping is enough.
  Start();
  Stop();
  for (const Row& row : rows) {
    EXPECT_EQ(Exists(DefaultLogFolder() + row.name), row.kept) << row.name;
  }
  EXPECT_TRUE(Exists(DefaultLogFolder() + "KALMET_UPDATER_folder.log"));
  // The file opened at start, named after now, is never removed.
  EXPECT_TRUE(
      Exists(DefaultLogFolder() + "KALMET_UPDATER_2024-05-20_12-00-00.log"));
}

TEST_F(LoggerTest, RetentionAtDayChangeUsesMaximumDays) {
  struct Row {
    const char* days;
    bool two_hour_old_kept;
  };
  // 0 counts as 1 day: a file two hours old is not yet too old.
  const Row rows[] = {{"0", true}, {"1", true}, {"-3", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.days);
    NewRoot();
    WriteSettings(std::string(R"({"logging": {"maximum_days": )") + row.days +
                  "}}");
    env_->SetTime(2024, 3, 5, 10, 0, 0);
    LoggingUtils& logger = Start();
    // Zero and negative settings are raised to the one-day minimum.
    EXPECT_EQ(logger.maximum_days(), 1);
    logger.Log(Severity::kInfo, "day one");
    logger.Flush();
    // Written after the first file was opened, so only the clean-up at the change of day can judge
    // these files.
    WriteText(DefaultLogFolder() + "KALMET_UPDATER_2024-03-06_07-00-00.log",
              "x");
    WriteText(DefaultLogFolder() + "KALMET_UPDATER_notes.log", "x");
    // At 09:00 on the 6th a one-day limit keeps the first file (23 hours old) and the 07:00 file
    // (2 hours), and removes the name that holds no time.
    env_->SetTime(2024, 3, 6, 9, 0, 0);
    logger.Log(Severity::kInfo, "day two");
    Stop();
    EXPECT_EQ(
        FilesIn(DefaultLogFolder()),
        (std::vector<std::string>{"KALMET_UPDATER_2024-03-05_10-00-00.log",
                                  "KALMET_UPDATER_2024-03-06_07-00-00.log",
                                  "KALMET_UPDATER_2024-03-06_09-00-00.log"}));
  }
  // The next change of day removes the file of two days ago.
  NewRoot();
  WriteSettings(R"({"logging": {"maximum_days": 1}})");
  env_->SetTime(2024, 3, 5, 10, 0, 0);
  LoggingUtils& logger = Start();
  logger.Log(Severity::kInfo, "day one");
  logger.Flush();
  // At 09:00 on the 7th the first file is 47 hours old, past one day, so the change of day removes
  // it and only the new file remains.
  env_->SetTime(2024, 3, 7, 9, 0, 0);
  logger.Log(Severity::kInfo, "day three");
  Stop();
  EXPECT_EQ(FilesIn(DefaultLogFolder()),
            std::vector<std::string>{"KALMET_UPDATER_2024-03-07_09-00-00.log"});
}

TEST_F(LoggerTest, CleanUpNeverDeletesTheFileBeingWritten) {
  // Names read back two hours late, as in the repeated hour when clocks go
  // back: every file, the current one too, looks as if from the future.
  env_->from_local_skew = 2 * 3600;
  fs::create_directories(DefaultLogFolder());
  // Read back as 08:00 against a clock of 07:08:09, this file looks as if from the future and is
  // removed.
  WriteText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-06_06-00-00.log", "x");
  LoggingUtils& logger = Start();
  logger.Log(Severity::kInfo, "kept");
  const std::string path = logger.current_file_path();
  Stop();
  // Only the current file is left: read back as 09:08:09 it looks as if from the future too, yet
  // it is kept.
  EXPECT_EQ(FilesIn(DefaultLogFolder()),
            std::vector<std::string>{"KALMET_UPDATER_2024-05-06_07-08-09.log"});
  EXPECT_NE(ReadText(path).find("| INFO    | kept\n"), std::string::npos);
}

TEST_F(LoggerTest, FailedCleanUpAtDayChangeWritesErrorLogging) {
  LoggingUtils& logger = Start();
  logger.Flush();  // the header block goes into the first file
  // Listing the log folder fails from now on, so the clean-up run at the change of day fails.
  env_->fail_list = true;
  env_->SetTime(2024, 5, 7, 0, 0, 5);
  // This entry changes the day; it reaches the console, but in the new file its place is taken by
  // the "Error Logging" line.
  logger.Log(Severity::kInfo, "lost in file");
  logger.Log(Severity::kInfo, "same day again");
  logger.Flush();
  const std::string path = logger.current_file_path();
  EXPECT_EQ(path,
            DefaultLogFolder() + "KALMET_UPDATER_2024-05-07_00-00-05.log");
  EXPECT_NE(env_->console().find("| INFO    | lost in file\n\n"),
            std::string::npos);
  Stop();
  // The new file starts with "Error Logging" instead of the entry that opened it; later entries of
  // that day are written as usual.
  EXPECT_EQ(ReadText(path),
            "Error Logging\n"
            "2024/05/07 00:00:05 | UPDATER | INFO    | same day again\n");
}

TEST_F(LoggerTest, UnopenableFileStillEchoesToConsole) {
  Json::Value logging;
  // A log folder two levels deep, neither level of which exists.
  logging["path"] = root_ + "missing" + Sep() + "deeper" + Sep();
  WriteSettings(SettingsWith(logging));
  LoggingUtils& logger = Start();
  logger.Log(Severity::kError, "console only");
  logger.Flush();
  // Without a file the entry still reaches the console.
  EXPECT_NE(env_->console().find("| ERROR   | console only\n"),
            std::string::npos);
  // The missing folder is not created.
  EXPECT_FALSE(Exists(root_ + "missing"));
}

TEST_F(LoggerTest, MaximumFileBytesFromSettings) {
  struct Row {
    std::string value;
    std::int64_t bytes;
  };
  // A positive whole number is taken as is, even one byte above the default; zero, a negative, a
  // string and an object give the 16 MiB default.
  const Row rows[] = {
      {"100", 100},     {"16777217", 16777217}, {"0", 16777216},
      {"-7", 16777216}, {"\"100\"", 16777216},  {"{}", 16777216},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    NewRoot();
    WriteSettings(R"({"logging": {"maximum_file_bytes": )" + row.value + "}}");
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.maximum_file_bytes(), row.bytes);
  }
}

// The logger of these tests, with entries all of one length.
class FullLogTest : public LoggerTest {
 protected:
  // Starts a logger whose files take at most `bytes`.
  LoggingUtils& StartWithLimit(std::int64_t bytes,
                               const std::string& severity = "info") {
    // The severity word and byte cap go into settings.conf; the check below that the logger took
    // the cap guards every test built on this.
    WriteSettings(R"({"logging": {"severity": ")" + severity +
                  R"(", "maximum_file_bytes": )" + std::to_string(bytes) +
                  "}}");
    LoggingUtils& logger = Start();
    EXPECT_EQ(logger.maximum_file_bytes(), bytes);
    return logger;
  }
  // The message of entry `i` (0 to 999): every one of the same length.
  static std::string Message(int i) {
    char text[32];
    // Three digits for 0 to 999 keep every message nine characters, so an INFO entry is 52 bytes:
    // 19 of time, 13 of " | UPDATER | ", 7 of name, 3 of " | ", 9 of message and the line feed.
    std::snprintf(text, sizeof(text), "entry %03d", i);
    return text;
  }
  // The file text of entry `i` logged at INFO at the current time.
  std::string Entry(int i) {
    // Built with the fake clock's current time, so it matches only entries logged while the clock
    // stood at that time.
    return logger_->BuildLine(Severity::kInfo, Message(i)) + "\n";
  }
  std::string FullLine() {
    // The "log full" line is 61 bytes: 42 before the message, 18 of message, and the line feed.
    return logger_->BuildLine(Severity::kWarning, "log full for today") + "\n";
  }
  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    // Counts non-overlapping occurrences by resuming the search after each match.
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }
};

TEST_F(FullLogTest, LineAndLogFullFormat) {
  StartWithLimit(1000);
  EXPECT_EQ(FullLine(),
            "2024/05/06 07:08:09 | UPDATER | WARNING | log full for today\n");
  EXPECT_EQ(Entry(7), "2024/05/06 07:08:09 | UPDATER | INFO    | entry 007\n");
  EXPECT_STREQ(LoggingUtils::kLogFullMessage, "log full for today");
  EXPECT_EQ(LoggingUtils::kDefaultMaximumFileBytes, 16 * 1024 * 1024);
}

TEST_F(FullLogTest, FullFileGetsOneLineThenDropsEntriesUntilTheNextDay) {
  const std::string header = env_->HeaderBlock();
  // The header, three entries and half of a fourth.
  const std::int64_t entry_size =
      52;  // "<time> | UPDATER | INFO    | entry 000\n"
  // The header and entries 0 to 2 fit with 26 bytes to spare; entry 3 would pass the cap, so it is
  // replaced by the "log full" line and entries 4 to 9 are dropped.
  const std::int64_t limit = header.size() + 3 * entry_size + entry_size / 2;
  LoggingUtils& logger = StartWithLimit(limit);
  ASSERT_EQ(static_cast<std::int64_t>(Entry(0).size()), entry_size);
  const std::string path = logger.current_file_path();
  for (int i = 0; i < 10; ++i) logger.Log(Severity::kInfo, Message(i));
  logger.Flush();
  const std::string expected =
      header + Entry(0) + Entry(1) + Entry(2) + FullLine();
  const std::string text = ReadText(path);
  EXPECT_EQ(text, expected);
  EXPECT_LE(static_cast<std::int64_t>(text.size()),
            limit + static_cast<std::int64_t>(FullLine().size()));
  EXPECT_EQ(Count(text, "log full for today"), 1);
  // The console got the same, each entry with its extra line feed.
  EXPECT_EQ(env_->console(), header + "\n" + Entry(0) + "\n" + Entry(1) + "\n" +
                                 Entry(2) + "\n" + FullLine() + "\n");

  // Later the same day: still nothing, whatever the severity.
  env_->Advance(3600);
  // Even ERROR, and a line given straight to Write, are dropped once the day is full.
  logger.Log(Severity::kError, "an error later that day");
  logger.Write(Severity::kError, "a line written directly");
  logger.Flush();
  EXPECT_EQ(ReadText(path), expected);
  EXPECT_EQ(env_->console().find("later"), std::string::npos);
  EXPECT_EQ(env_->console().find("directly"), std::string::npos);

  // The next day's file takes entries again, with a count of its own: with
  // no header in it, more entries fit before its own "log full" line.
  env_->SetTime(2024, 5, 7, 0, 30, 0);
  for (int i = 100; i < 200; ++i) logger.Log(Severity::kInfo, Message(i));
  logger.Flush();
  const std::string second = logger.current_file_path();
  EXPECT_EQ(second,
            DefaultLogFolder() + "KALMET_UPDATER_2024-05-07_00-30-00.log");
  const std::string second_text = ReadText(second);
  // The second file holds no header, so limit / 52 whole entries fit before its "log full" line.
  const int fitting = static_cast<int>(limit / entry_size);
  std::string second_expected;
  for (int i = 100; i < 100 + fitting; ++i) second_expected += Entry(i);
  second_expected += FullLine();
  EXPECT_EQ(second_text, second_expected);
  EXPECT_EQ(Count(second_text, "log full for today"), 1);
  EXPECT_LE(static_cast<std::int64_t>(second_text.size()),
            limit + static_cast<std::int64_t>(FullLine().size()));
  Stop();
  EXPECT_EQ(ReadText(path), expected);  // the first file as it was
}

TEST_F(FullLogTest, EntryThatReachesTheLimitExactlyIsWritten) {
  const std::string header = env_->HeaderBlock();
  // The header plus exactly one entry: entry 0 brings the day to the cap itself, which is allowed,
  // and entry 1 would pass it.
  const std::int64_t limit = header.size() + 52;
  LoggingUtils& logger = StartWithLimit(limit);
  const std::string path = logger.current_file_path();
  logger.Log(Severity::kInfo, Message(0));
  logger.Log(Severity::kInfo, Message(1));
  logger.Log(Severity::kInfo, Message(2));
  logger.Flush();
  const std::string text = ReadText(path);
  EXPECT_EQ(text, header + Entry(0) + FullLine());
  // The file ends up exactly the cap plus the 61 bytes of the "log full" line.
  EXPECT_EQ(static_cast<std::int64_t>(text.size()),
            limit + static_cast<std::int64_t>(FullLine().size()));
}

TEST_F(FullLogTest, HeaderPastTheLimitIsReplacedByTheLine) {
  // Even below the threshold of WARNING the line is written: it tells why
  // the file ends.
  LoggingUtils& logger = StartWithLimit(1, "error");
  const std::string path = logger.current_file_path();
  logger.Log(Severity::kError, "dropped");
  logger.Flush();
  // With a one-byte cap the header block already passes it, so the first thing queued becomes the
  // "log full" line and the ERROR entry after it is dropped.
  EXPECT_EQ(ReadText(path), FullLine());
  EXPECT_EQ(env_->console(), FullLine() + "\n");
}

TEST_F(FullLogTest, ReopenedFileCountsFromItsSize) {
  const std::string header = env_->HeaderBlock();
  // A file of the same second left by an earlier run.
  fs::create_directories(DefaultLogFolder());
  const std::string path =
      DefaultLogFolder() + "KALMET_UPDATER_2024-05-06_07-08-09.log";
  const std::string earlier(1000, 'x');
  // The file the logger will open at 07:08:09 already holds 1000 bytes.
  WriteText(path, earlier);
  // After the 1000 earlier bytes, the header and entry 0, only 51 bytes are left, one short of
  // entry 1.
  LoggingUtils& logger = StartWithLimit(1000 + header.size() + 52 + 51);
  ASSERT_EQ(logger.current_file_path(), path);
  for (int i = 0; i < 5; ++i) logger.Log(Severity::kInfo, Message(i));
  // The file is appended to, not truncated: the earlier bytes stay ahead of the header.
  const std::string expected = earlier + header + Entry(0) + FullLine();
  Stop();
  EXPECT_EQ(ReadText(path), expected);
}

TEST_F(FullLogTest, ErrorLoggingCountsToo) {
  // The header alone fills the first file; the next day's takes 24 bytes.
  LoggingUtils& logger = StartWithLimit(14 + 10);
  logger.Flush();
  env_->fail_list = true;  // the clean-up at the change of day fails
  // The entry below changes the day; the new file's 24-byte cap leaves 10 bytes after the 14-byte
  // "Error Logging" line, room for no entry.
  env_->SetTime(2024, 5, 7, 0, 0, 5);
  logger.Log(Severity::kInfo, Message(0));  // "Error Logging\n": 14 bytes
  logger.Log(Severity::kInfo, Message(1));  // 52 more: past the limit
  logger.Log(Severity::kInfo, Message(2));
  Stop();
  // So the new file holds the Error Logging line and the "log full" line, timed at the change of
  // day, and nothing of entries 0 to 2.
  EXPECT_EQ(
      ReadText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-07_00-00-05.log"),
      "Error Logging\n" +
          std::string("2024/05/07 00:00:05 | UPDATER | WARNING | "
                      "log full for today\n"));
}

// Lines a client causes, charged to its account: a day cap of 32000 bytes
// gives each account 2000 (33 lines of 59 bytes), all clients together up to
// 24000 of the day, notices up to 28000, and the service the rest.
class ClientBudgetTest : public FullLogTest {
 protected:
  static constexpr std::int64_t kCap = 32000;
  static constexpr int kFitting = 33;  // 2000 / 59

  // The message of line `i` of `account`: every one of the same length.
  static std::string ClientMessage(std::uint32_t account, int i) {
    char text[32];
    // A four-digit account and line number keep every message 16 characters, so every ERROR client
    // line is 59 bytes.
    std::snprintf(text, sizeof(text), "client %04u %04d", account, i);
    return text;
  }
  std::string ClientEntry(std::uint32_t account, int i) {
    return logger_->BuildLine(Severity::kError, ClientMessage(account, i)) +
           "\n";
  }
  // Logs `count` lines from `first` on as a client of `account`.
  void Flood(std::uint32_t account, int count, int first = 0) {
    // Each line logged below draws on `account`; the scope ends, and the thread's account with it,
    // when Flood returns.
    ScopedLogAccount client(account);
    for (int i = first; i < first + count; ++i) {
      logger_->Log(Severity::kError, ClientMessage(account, i));
    }
  }
  // The WARNING line an account gets once a day when its lines start being dropped; `why` tells
  // whether its own share or the clients' part of the day is spent.
  std::string Notice(std::uint32_t account, const char* why) {
    return logger_->BuildLine(
               Severity::kWarning,
               "LoggingUtils: lines caused by account " +
                   std::to_string(account) +
                   " are dropped for the rest of the day: " + why) +
           "\n";
  }
  std::string ServiceEntry(const std::string& message) {
    return logger_->BuildLine(Severity::kInfo, message) + "\n";
  }
  // The console's echo of `file_text`: each entry with an extra line feed.
  static std::string Echo(const std::string& file_text) {
    // Rebuilds the console text from file text by giving each line a second line feed.
    std::string echo;
    std::istringstream lines(file_text);
    std::string line;
    while (std::getline(lines, line)) echo += line + "\n\n";
    return echo;
  }
};

TEST_F(ClientBudgetTest, AFloodFromOneAccountCannotSuppressALaterServiceLine) {
  LoggingUtils& logger = StartWithLimit(kCap);
  // A client line is 59 bytes: 42 before the message, 16 of message, and the line feed.
  ASSERT_EQ(ClientEntry(4242, 0).size(), 59u);
  const std::string path = logger.current_file_path();
  // Flushing first keeps the header block's echo apart from what the flood puts on the console.
  logger.Flush();  // the header block, echoed apart
  const std::string console_before = env_->console();
  // Far more lines from one account than the whole day's cap could hold.
  Flood(4242, 45912);
  logger.Log(Severity::kInfo, "Launch installation of /opt/setup");
  logger.Flush();
  std::string lines;
  // The account's 33 lines and its one notice, then the service line: the flood never reached the
  // service's reserve or the day cap.
  for (int i = 0; i < kFitting; ++i) lines += ClientEntry(4242, i);
  lines += Notice(4242, "its log budget is spent");
  lines += ServiceEntry("Launch installation of /opt/setup");
  EXPECT_EQ(ReadText(path), env_->HeaderBlock() + lines);
  // The console gets what the file gets: it is not blinded either.
  EXPECT_EQ(env_->console(), console_before + Echo(lines));
}

TEST_F(ClientBudgetTest, AServiceLineInsideAClientScopeIsTheServices) {
  LoggingUtils& logger = StartWithLimit(kCap);
  const std::string path = logger.current_file_path();
  // A scope for the whole test, so every kCaller line here is charged to 4242.
  ScopedLogAccount client(4242);
  for (int i = 0; i < 1000; ++i) {
    logger.Log(Severity::kError, ClientMessage(4242, i));
  }
  // kService puts this line on the service's budget though 4242 is spent.
  logger.Log(Severity::kInfo, "Package refused", LogOrigin::kService);
  // Written directly, a line still belongs to the scope's account.
  logger.Write(Severity::kError, logger.BuildLine(Severity::kError, "direct"));
  {
    ScopedLogAccount inner(4243);  // the innermost scope counts
    logger.Log(Severity::kError, ClientMessage(4243, 0));
  }
  // Back in the outer scope the line is 4242's again, and dropped.
  logger.Log(Severity::kError, ClientMessage(4242, 1000));
  logger.Flush();
  const std::string text = ReadText(path);
  // Only the 33 lines that fit, and one notice, however many more were logged.
  EXPECT_EQ(Count(text, "| client 4242 "), kFitting);
  EXPECT_EQ(Count(text, "lines caused by account 4242"), 1);
  EXPECT_NE(text.find(ServiceEntry("Package refused")), std::string::npos);
  EXPECT_EQ(text.find("direct"), std::string::npos);
  EXPECT_NE(text.find(ClientEntry(4243, 0)), std::string::npos);
  EXPECT_EQ(text.find("client 4242 1000"), std::string::npos);
}

TEST_F(ClientBudgetTest, OneAccountsFloodDoesNotSilenceAnother) {
  LoggingUtils& logger = StartWithLimit(kCap);
  const std::string path = logger.current_file_path();
  // 5000 lines spend 4242's share many times over.
  Flood(4242, 5000);
  Flood(4243, 3);
  logger.Flush();
  std::string text = ReadText(path);
  // 4243's first lines are written all the same.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(text.find(ClientEntry(4243, i)), std::string::npos) << i;
  }
  // Both at once, from threads of their own: each gets its share, and is
  // told once.
  std::thread second([this] { Flood(4243, 5000, 3); });
  std::thread third([this] { Flood(4244, 5000); });
  Flood(4242, 100, 5000);
  second.join();
  third.join();
  logger.Flush();
  text = ReadText(path);
  for (std::uint32_t account : {4242u, 4243u, 4244u}) {
    SCOPED_TRACE(account);
    // Each account ends with exactly 33 lines and one notice though three threads logged at once.
    EXPECT_EQ(Count(text, "| client " + std::to_string(account) + " "),
              kFitting);
    EXPECT_EQ(Count(text, Notice(account, "its log budget is spent")), 1);
  }
  // Three accounts' shares stay far below the cap, so the day never fills.
  EXPECT_EQ(Count(text, "log full for today"), 0);
}

TEST_F(ClientBudgetTest, AllClientsTogetherLeaveTheServiceItsReserve) {
  LoggingUtils& logger = StartWithLimit(kCap);
  const std::string path = logger.current_file_path();
  constexpr std::uint32_t kAccounts = 20;
  // Twenty accounts of 2000 bytes each would take more than the 24000 clients may share, so the
  // later accounts are refused by the clients' part.
  for (std::uint32_t account = 1; account <= kAccounts; ++account) {
    Flood(account, 100);
  }
  for (int i = 0; i < 50; ++i) {
    logger.Log(Severity::kInfo, "service line " + std::to_string(i));
  }
  logger.Flush();
  const std::string text = ReadText(path);
  // Clients wrote until the day held all they may take, 24000 bytes, the
  // notices of spent accounts included; then no more.
  const std::size_t spent = text.find("the log budget of all clients is spent");
  ASSERT_NE(spent, std::string::npos);
  // The offset of the line holding the first all-clients notice: the day's bytes before it, header
  // included.
  const std::int64_t before = text.rfind('\n', spent) + 1;
  // At most 24000, and too close to 24000 for one more 59-byte client line.
  EXPECT_LE(before, 24000);
  EXPECT_GT(before + 59, 24000);
  EXPECT_EQ(text.find("| client ", before), std::string::npos);
  // Each account told once; those past the clients' part, so.
  int clients_spent = 0;
  for (std::uint32_t account = 1; account <= kAccounts; ++account) {
    const int own = Count(text, Notice(account, "its log budget is spent"));
    const int all =
        Count(text, Notice(account, "the log budget of all clients is spent"));
    // Every account gets exactly one notice, of one of the two kinds.
    EXPECT_EQ(own + all, 1) << account;
    clients_spent += all;
  }
  // Accounts 13 to 20 at least; the notices took some of the twelfth's room.
  EXPECT_GE(clients_spent, 8);
  EXPECT_LE(clients_spent, 9);
  // All 50 service lines are written: clients never take the service's reserve.
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(text.find("| service line " + std::to_string(i) + "\n"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(Count(text, "log full for today"), 0);
}

TEST_F(ClientBudgetTest, AFullDayIsSilentToClientsTooUntilTheNextDay) {
  LoggingUtils& logger = StartWithLimit(kCap);
  const std::string path = logger.current_file_path();
  // 1000 service entries of 52 bytes, 52000 in all, pass the 32000 cap, so the day fills and the
  // file ends with the "log full" line.
  for (int i = 0; i < 1000; ++i) logger.Log(Severity::kInfo, Message(i));
  // Client lines after that are dropped without even a notice.
  Flood(4242, 10);
  logger.Flush();
  std::string text = ReadText(path);
  EXPECT_EQ(text.substr(text.size() - FullLine().size()), FullLine());
  EXPECT_EQ(text.find("client 4242"), std::string::npos);
  EXPECT_EQ(text.find("lines caused by"), std::string::npos);
  EXPECT_LE(static_cast<std::int64_t>(text.size()),
            kCap + static_cast<std::int64_t>(FullLine().size()));
  // On the next day the new file takes client lines again and holds just this one, with no header,
  // as it is the run's second file.
  env_->SetTime(2024, 5, 7, 8, 0, 0);
  Flood(4242, 1, 10);
  Stop();
  EXPECT_EQ(
      ReadText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-07_08-00-00.log"),
      "2024/05/07 08:00:00 | UPDATER | ERROR   | client 4242 0010\n");
}

// The cap is the day's: a service started again the same day counts the
// files it wrote before, of that day and that tag only.
TEST_F(ClientBudgetTest, TheCapHoldsAcrossRestartsOfOneDay) {
  const std::string header = env_->HeaderBlock();
  StartWithLimit(kCap);
  const std::string first = logger_->current_file_path();
  for (int i = 0; i < 400; ++i) logger_->Log(Severity::kInfo, Message(i));
  Stop();
  const std::int64_t first_size = ReadText(first).size();
  // The first run wrote its header and 400 entries of 52 bytes, 20800 bytes, well under the cap.
  ASSERT_EQ(first_size, static_cast<std::int64_t>(header.size()) + 400 * 52);

  // Files that are not this day's or not this tag's do not count.
  WriteText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-05_23-00-00.log",
            std::string(50000, 'x'));
  WriteText(DefaultLogFolder() + "OTHER_2024-05-06_07-00-00.log",
            std::string(50000, 'x'));
  // The previous fake went with the stopped logger, so a second run needs a fresh one and env_
  // must point to it.
  pending_env_ = std::make_unique<FakeLoggingEnv>(settings_folder_);
  env_ = pending_env_.get();
  // Same day, two hours later: a new file name, and the first file's size counts toward the day's
  // cap.
  env_->SetTime(2024, 5, 6, 9, 0, 0);
  const std::string second_header = env_->HeaderBlock();
  LoggingUtils& logger = Start();
  const std::string second = logger.current_file_path();
  ASSERT_NE(second, first);
  for (int i = 0; i < 1000; ++i) logger.Log(Severity::kInfo, Message(i));
  logger.Flush();
  const std::string second_text = ReadText(second);
  std::string expected = second_header;
  // The second run's room is the cap less the first file and its own header; whole 52-byte entries
  // fit into it, then the "log full" line.
  const std::int64_t room = kCap - first_size - second_header.size();
  for (int i = 0; i < room / 52; ++i) expected += Entry(i);
  expected += FullLine();
  EXPECT_EQ(second_text, expected);
  Stop();

  // Started once more that day: the day is full from its first line.
  pending_env_ = std::make_unique<FakeLoggingEnv>(settings_folder_);
  env_ = pending_env_.get();
  // One second later the day's two files already pass the cap, so even the header block is
  // replaced by the "log full" line and every later line, client or ERROR, is dropped.
  env_->SetTime(2024, 5, 6, 9, 0, 1);
  Start();
  const std::string third = logger_->current_file_path();
  Flood(4242, 3);
  logger_->Log(Severity::kError, "after the restart");
  Stop();
  EXPECT_EQ(ReadText(third),
            "2024/05/06 09:00:01 | UPDATER | WARNING | log full for today\n");
}

TEST_F(ClientBudgetTest, TheClientsPartHoldsAcrossRestartsOfOneDay) {
  // An earlier run of the day filled what clients may take.
  fs::create_directories(DefaultLogFolder());
  // 24000 bytes in an earlier file of the day: the part clients may take is already used.
  WriteText(DefaultLogFolder() + "KALMET_UPDATER_2024-05-06_01-00-00.log",
            std::string(24000, 'x'));
  LoggingUtils& logger = StartWithLimit(kCap);
  const std::string path = logger.current_file_path();
  Flood(4242, 3);
  logger.Log(Severity::kInfo, "Updater ready");
  logger.Flush();
  // The client's first line becomes the all-clients notice and no line of its own; the service
  // line still fits.
  EXPECT_EQ(ReadText(path),
            env_->HeaderBlock() +
                Notice(4242, "the log budget of all clients is spent") +
                ServiceEntry("Updater ready"));
}

TEST_F(LoggerTest, StopWritesEverythingQueuedBefore) {
  const std::string header = env_->HeaderBlock();
  LoggingUtils& logger = Start();
  const std::string path = logger.current_file_path();
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) {
    logger.Log(Severity::kInfo, "line " + std::to_string(i));
  }
  Stop();
  const std::string text = ReadText(path);
  EXPECT_NE(text.find("| INFO    | line 0\n"), std::string::npos);
  EXPECT_NE(text.find("| INFO    | line " + std::to_string(kLines - 1) + "\n"),
            std::string::npos);
  // Each of the 5000 lines adds one line feed to the header's: none is lost though the logger is
  // destroyed right after they are queued.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            std::count(header.begin(), header.end(), '\n') + kLines);
}

TEST_F(LoggerTest, EntriesOfManyThreadsNeverInterleave) {
  LoggingUtils& logger = Start();
  const std::string path = logger.current_file_path();
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Long bodies make a torn write likely if entries were not atomic.
      const std::string body(1500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        logger.Log(Severity::kInfo, "T" + std::to_string(t) + " " +
                                        std::to_string(i) + " " + body);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Stop();
  std::istringstream text(ReadText(path));
  std::string line;
  std::map<int, int> next;  // per thread: the next number expected
  int entries = 0;
  while (std::getline(text, line)) {
    // Skips the header block's lines.
    const std::string::size_type at = line.find("| INFO    | T");
    if (at == std::string::npos) continue;
    ++entries;
    // 13 is the length of "| INFO    | T", so parsing starts at the thread number.
    std::istringstream fields(line.substr(at + 13));
    int t = -1, i = -1;
    std::string body;
    fields >> t >> i >> body;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // A body torn or mixed with another thread's fails this.
    EXPECT_EQ(body, std::string(1500, static_cast<char>('a' + t))) << line;
    // Each thread's lines arrive in the order it logged them.
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(entries, kThreads * kLines);
}

TEST_F(LoggerTest, RemoveObserverRemovesEveryOccurrence) {
  LoggingUtils& logger = Start();
  struct Counter : LoggingObserver {
    void OnLogFileChanged(const std::string&, const std::string&) override {
      ++calls;
    }
    int calls = 0;
  } counter, other;
  logger.AddObserver(&counter);
  logger.AddObserver(&other);
  // counter is now in the list twice.
  logger.AddObserver(&counter);
  // One call removes both occurrences.
  logger.RemoveObserver(&counter);
  logger.Flush();
  // A new day opens a new file, reported once to the one observer left.
  env_->SetTime(2024, 5, 7, 8, 0, 0);
  logger.Log(Severity::kInfo, "new day");
  logger.Flush();
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(other.calls, 1);
}

TEST_F(LoggerTest, ProcessWideInstanceAndStatements) {
  EXPECT_EQ(LoggingUtils::Current(), nullptr);
  KALMET_LOG(kError, "before any logger");  // dropped, no crash
  WriteSettings(R"({"logging": {"severity": "warning"}})");
  // The fake's pointer is kept before pending_env_ is moved into the process-wide logger.
  FakeLoggingEnv* env = env_;
  LoggingUtils* logger = LoggingUtils::CreateInstance(std::move(pending_env_));
  ASSERT_NE(logger, nullptr);
  // A second call returns the existing logger and makes no new one.
  EXPECT_EQ(LoggingUtils::CreateInstance(), logger);
  EXPECT_EQ(LoggingUtils::Current(), logger);
  // The statement check follows the warning threshold of the settings.
  EXPECT_FALSE(LoggingUtils::StatementEnabled(Severity::kInfo));
  EXPECT_TRUE(LoggingUtils::StatementEnabled(Severity::kWarning));
  EXPECT_FALSE(LoggingUtils::StatementEnabled(Severity::kNone));
  int evaluated = 0;
  KALMET_LOG(kInfo, "skipped " << ++evaluated);
  KALMET_LOG(kWarning, "IPC error " << 109 << " on read");
  // The message expression is not evaluated below the threshold, so the counter stays 0.
  EXPECT_EQ(evaluated, 0);
  logger->Flush();
  EXPECT_NE(env->console().find("| WARNING | IPC error 109 on read\n"),
            std::string::npos);
  EXPECT_EQ(env->console().find("skipped"), std::string::npos);
  // Destroying writes what was queued and clears both the instance and the statement check, so
  // later statements do nothing.
  LoggingUtils::DestroyInstance();
  EXPECT_EQ(LoggingUtils::Current(), nullptr);
  EXPECT_FALSE(LoggingUtils::StatementEnabled(Severity::kError));
  KALMET_LOG(kError, "after the logger");  // dropped, no crash
}

}  // namespace
}  // namespace kalmet
