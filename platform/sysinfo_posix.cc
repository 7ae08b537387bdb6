// POSIX stand-ins for the Windows machine description: the same report lines,
// filled from /proc, sysinfo() and uname().
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sysinfo.h"
#include "platform/user_database_posix.h"

namespace kalmet::platform {
namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  // A service started without an environment still has a user entry, read
  // by our own code: kalmet is linked statically, and a static program
  // cannot load the modules of the name service switch.
  std::ifstream in("/etc/passwd");
  UserEntry user;
  return FindPasswdEntry(in, getuid(), &user) ? user.home : "";
}

// The value of the first "key : value" line of a /proc file whose key is
// `key`, or "" when there is none.
std::string ProcValue(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      name.pop_back();
    }
    if (name != key) continue;
    std::string::size_type start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
      ++start;
    }
    return line.substr(start);
  }
  return "";
}

// A "/proc/meminfo"-style "<number> kB" value in bytes; false when absent.
bool ProcKiB(const char* file, const std::string& key, std::uint64_t* bytes) {
  const std::string value = ProcValue(file, key);
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  *bytes = std::strtoull(value.c_str(), nullptr, 10) * 1024;
  return true;
}

// Size of the user address space a process of this build gets, the figure
// Windows reports as the total virtual memory.
std::uint64_t AddressSpaceSize() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
#if defined(__x86_64__)
  return std::uint64_t{1} << 47;
#elif defined(__aarch64__)
  return std::uint64_t{1} << 48;
#else
  return std::uint64_t{3} << 30;
#endif
}

}  // namespace

bool GetKnownFolder(KnownFolder kind, std::string* path) {
  if (kind != KnownFolder::kLocalAppData) return false;
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') {
    base = data_home;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return false;
    base = home;
    if (base.back() != '/') base += '/';
    base += ".local/share";
  }
  if (base.back() != '/') base += '/';
  *path = base;
  return true;
}

bool IsWindowsVersionOrGreater(unsigned, unsigned, unsigned) { return false; }

std::string GetProcessorName() {
  return ProcValue("/proc/cpuinfo", "model name");
}

std::string GetProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) count = 1;
  return std::to_string(count);
}

std::string GetMemoryReport() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return FormatMemoryReport(nullptr);
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  MemoryStatus status;
  status.total_physical = static_cast<std::uint64_t>(info.totalram) * unit;
  // MemAvailable counts reclaimable cache, as Windows' available figure does.
  if (!ProcKiB("/proc/meminfo", "MemAvailable", &status.available_physical)) {
    status.available_physical =
        (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
  }
  if (status.available_physical > status.total_physical) {
    status.available_physical = status.total_physical;
  }
  if (status.total_physical > 0) {
    status.load_percent = static_cast<std::uint32_t>(
        (status.total_physical - status.available_physical) * 100 /
        status.total_physical);
  }
  status.total_page_file = static_cast<std::uint64_t>(info.totalswap) * unit;
  status.available_page_file = static_cast<std::uint64_t>(info.freeswap) * unit;
  status.total_virtual = AddressSpaceSize();
  std::uint64_t used_virtual = 0;
  ProcKiB("/proc/self/status", "VmSize", &used_virtual);
  status.available_virtual = used_virtual < status.total_virtual
                                 ? status.total_virtual - used_virtual
                                 : 0;
  return FormatMemoryReport(&status);
}

std::string GetOsReport() {
  utsname names{};
  if (uname(&names) != 0) return FormatOsReport("POSIX", nullptr);
  OsVersion version;
  // The leading numbers of a release such as "6.1.0-18-amd64".
  std::uint32_t* parts[] = {&version.major, &version.minor, &version.build};
  const char* p = names.release;
  for (std::uint32_t* part : parts) {
    if (*p < '0' || *p > '9') break;
    std::uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      ++p;
    }
    *part = value;
    if (*p != '.') break;
    ++p;
  }
  version.other = std::string("Release(") + names.release + ") Version(" +
                  names.version + ") Machine(" + names.machine + ")";
  return FormatOsReport(names.sysname, &version);
}

void SetThreadDebugName(std::thread& thread, const std::string& name) {
  if (!thread.joinable()) return;
  // Linux refuses names longer than 15 characters outright.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace kalmet::platform
