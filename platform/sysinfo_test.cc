/*
 * Checks the machine-description functions in three ways. The two formatters are checked against
 * fixed figures and exact text. The live reports and the processor count are checked only by line
 * shape, because their figures vary by machine. Build-dependent results, such as the version text
 * and the Windows version test, are checked against the platform the test was compiled for.
 * Known-folder and path tests run a table of environment settings, each applied through a
 * ScopedEnvironment that puts the old values back when it goes out of scope.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace kalmet::platform {
namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(MemoryReportTest, FailureIsOneLine) {
  EXPECT_EQ(FormatMemoryReport(nullptr), "Error TotalRam\n");
}

TEST(MemoryReportTest, SizesInKibRoundedDown) {
  MemoryStatus status;
  status.load_percent = 37;
  // Each figure is divided by 1024 and rounded down: 17179869184 gives 16777216, 3071 gives 2, and
  // 140737400000000 gives 137438867187 (from 137438867187.5).
  status.total_physical = 17179869184;  // 16 GiB
  status.available_physical = 1023;     // less than 1 KiB
  status.total_page_file = 2048;
  status.available_page_file = 3071;
  status.total_virtual = 140737488224256;
  status.available_virtual = 140737400000000;
  status.available_extended_virtual = 0;
  EXPECT_EQ(FormatMemoryReport(&status),
            "Percent of memory in use: 37\n"
            "Physical memory: Total(16777216KB) Free(0KB)\n"
            "Paging file: Total(2KB) Free(2KB)\n"
            "Virtual memory: Total(137438953344KB) Free(137438867187KB)\n"
            "Extended memory: Free(0KB)");
}

TEST(OsReportTest, Format) {
  EXPECT_EQ(FormatOsReport("Windows", nullptr), "Windows\nError GetOS\n");
  OsVersion version;
  version.major = 6;
  version.minor = 2;
  version.build = 9200;
  version.service_pack_major = 0;
  version.service_pack_minor = 0;
  version.other = "Suite(256) ProductType(1) PlatformId(2)";
  EXPECT_EQ(FormatOsReport("Windows", &version),
            "Windows\n"
            "OS Version: 6.2.9200\n"
            "OS Service pack: 0.0\n"
            "OS other: Suite(256) ProductType(1) PlatformId(2)");
}

// Live figures differ between machines, so only the line shapes are matched; the Windows-only
// checks also pin the system name and the Suite(...) form of the last line.
TEST(MachineDescriptionTest, LiveReportsKeepTheirLineShapes) {
  const std::regex memory(
      "Percent of memory in use: [0-9]+\n"
      "Physical memory: Total\\([0-9]+KB\\) Free\\([0-9]+KB\\)\n"
      "Paging file: Total\\([0-9]+KB\\) Free\\([0-9]+KB\\)\n"
      "Virtual memory: Total\\([0-9]+KB\\) Free\\([0-9]+KB\\)\n"
      "Extended memory: Free\\([0-9]+KB\\)");
  const std::string memory_report = GetMemoryReport();
  EXPECT_TRUE(std::regex_match(memory_report, memory)) << memory_report;

  const std::regex os(
      "[^\n]+\n"
      "OS Version: [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "OS Service pack: [0-9]+\\.[0-9]+\n"
      "OS other: [^\n]*");
  const std::string os_report = GetOsReport();
  EXPECT_TRUE(std::regex_match(os_report, os)) << os_report;
  if (kWindows) {
    EXPECT_EQ(os_report.compare(0, 8, "Windows\n"), 0) << os_report;
    EXPECT_NE(os_report.find("OS other: Suite("), std::string::npos);
  }

  const std::string count = GetProcessorCount();
  EXPECT_TRUE(std::regex_match(count, std::regex("[1-9][0-9]*"))) << count;
  // The name may be empty; only a line feed or an embedded NUL fails, since either would break the
  // report's lines. The explicit length of 2 keeps the NUL in the search set, where a plain
  // literal would end at it.
  EXPECT_EQ(GetProcessorName().find_first_of(std::string("\n\0", 2)),
            std::string::npos);
}

// The same compile-time tests as GetVersionText choose the expected text, so each build checks its
// own architecture.
TEST(VersionTextTest, NamesTheArchitectureOfTheBuild) {
#if defined(__x86_64__) || defined(_M_X64)
  const char* expected = "1.0 x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* expected = "1.0 arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* expected = "1.0 x86";
#else
  const char* expected = "1.0 arm";
#endif
  EXPECT_EQ(GetVersionText(), expected);
}

TEST(VersionTest, IsWindowsVersionOrGreater) {
  // Every Windows we run on is at least Vista (6.0); nothing is version 1000
  // yet. A higher major version passes whatever the minor and service pack.
  EXPECT_EQ(IsWindowsVersionOrGreater(0, 0, 0), kWindows);
  EXPECT_EQ(IsWindowsVersionOrGreater(6, 0, 0), kWindows);
  EXPECT_EQ(IsWindowsVersionOrGreater(5, 1000, 1000), kWindows);
  EXPECT_FALSE(IsWindowsVersionOrGreater(1000, 0, 0));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // The old value is read before the new one is set, so the destructor can put it back.
  void Set(const std::string& name, const char* value) {
    const std::string old = GetEnvironmentValue(name);
    saved_.push_back({name, old, !old.empty()});
    SetEnvironmentValue(name, value);
  }
  ~ScopedEnvironment() {
    // Restoring in reverse order means a name set twice ends at the value it had before the first
    // Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentValue(it->name, it->was_set ? it->value.c_str() : nullptr);
    }
  }

 private:
  struct Saved {
    std::string name;
    std::string value;
    bool was_set;
  };
  std::vector<Saved> saved_;
};

TEST(KnownFolderTest, LocalApplicationData) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::string folder;
  };
  // On POSIX the rows walk GetKnownFolder's fallbacks. A set XDG_DATA_HOME wins with or without a
  // trailing slash, and an empty one counts as unset. With neither variable set, the home folder
  // of the user entry is used.
  const Row rows[] = {
#if defined(_WIN32)
    {"LOCALAPPDATA",
     {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}},
     "C:\\Users\\ann\\AppData\\Local\\"},
#else
    {"XDG_DATA_HOME set",
     {{"XDG_DATA_HOME", "/srv/data"}, {"HOME", "/home/ann"}},
     "/srv/data/"},
    {"XDG_DATA_HOME with slash",
     {{"XDG_DATA_HOME", "/srv/data/"}, {"HOME", "/home/ann"}},
     "/srv/data/"},
    {"XDG_DATA_HOME empty",
     {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}},
     "/home/ann/.local/share/"},
    {"HOME only",
     {{"XDG_DATA_HOME", nullptr}, {"HOME", "/home/ann"}},
     "/home/ann/.local/share/"},
    // Read from /etc/passwd by our own code; the system's lookup must agree.
    {"neither: the user entry",
     {{"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}},
     std::string(getpwuid(getuid())->pw_dir) + "/.local/share/"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh ScopedEnvironment, so one row's settings never leak into the next row
    // or out of the test.
    ScopedEnvironment environment;
    for (const auto& [name, value] : row.environment) {
      environment.Set(name, value);
    }
    std::string folder;
    ASSERT_TRUE(GetKnownFolder(KnownFolder::kLocalAppData, &folder));
    EXPECT_EQ(folder, row.folder);

    const std::string sep(1, PathSeparator());
    std::string path;
    ASSERT_TRUE(BuildAppPath(KnownFolder::kLocalAppData, "Kalmet",
                             "settings.conf", &path));
    EXPECT_EQ(path, row.folder + "Kalmet" + sep + "settings.conf");
    // An empty file name still gets the separator, giving the product folder itself with a
    // trailing separator.
    ASSERT_TRUE(BuildAppPath(KnownFolder::kLocalAppData, "Kalmet", "", &path));
    EXPECT_EQ(path, row.folder + "Kalmet" + sep);
  }
}

TEST(ThreadNameTest, NamingWithoutADebuggerChangesNothing) {
  std::mutex lock;
  std::condition_variable signal;
  bool named = false;
  // The worker waits until both names are set, so it is still running, and its handle still valid,
  // while SetThreadDebugName uses it.
  std::thread worker([&] {
    std::unique_lock<std::mutex> hold(lock);
    signal.wait(hold, [&] { return named; });
  });
  SetThreadDebugName(worker, "LoggingUtils");
  // A name over 15 characters exercises the POSIX cut to 15 characters; without that cut, Linux
  // would refuse the name.
  SetThreadDebugName(worker, "a name much longer than fifteen characters");
  {
    std::lock_guard<std::mutex> hold(lock);
    named = true;
  }
  signal.notify_one();
  worker.join();
  SetThreadDebugName(worker, "ended");  // not joinable: ignored
}

}  // namespace
}  // namespace kalmet::platform
