// Machine and folder facts the update service needs: where its settings live,
// the operating-system version test, the machine description written at the
// top of every log file, and thread names for debuggers.
//
// On Windows the functions call the Win32 functions of the same purpose:
// ExpandEnvironmentStringsA for the known folder, VerifyVersionInfoW,
// RegGetValueA for the processor name, GetSystemInfo, GlobalMemoryStatusEx,
// GetVersionExA, and the debugger thread-naming exception 0x406D1388.
// On POSIX the known folder is $XDG_DATA_HOME/ (when set and not empty) or
// else $HOME/.local/share/; the machine description comes from /proc/cpuinfo,
// sysinfo() and uname() in the same line shapes; thread names are set with
// pthread_setname_np (at most 15 characters).
//
// All functions are free of state, never throw and never log.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace kalmet::platform {

/// The folders GetKnownFolder can find.
enum class KnownFolder {
  kLocalAppData,  ///< the local application data folder of the account
};

/// The folder of `kind` with a trailing separator.
/// Windows: "%LOCALAPPDATA%\" on Vista and later, "%USERPROFILE%\Local
/// Settings\Application Data\" on XP, expanded into a 32,000-byte buffer;
/// fails on older systems or when the expansion fails. POSIX: $XDG_DATA_HOME/,
/// else $HOME/.local/share/ (the home folder of the user database when $HOME
/// is not set); fails when neither is known.
bool GetKnownFolder(KnownFolder kind, std::string* path);

/// The known folder, then `product_folder`, a separator and `file_name`. An
/// empty `file_name` gives the product folder with a trailing separator.
bool BuildAppPath(KnownFolder kind, const std::string& product_folder,
                  const std::string& file_name, std::string* path);

/// Whether the system is at least version major.minor with at least
/// `service_pack_major`. Windows: VerifyVersionInfoW with each number compared
/// as greater than or equal. POSIX: always false; there is no Windows version.
bool IsWindowsVersionOrGreater(unsigned major, unsigned minor,
                               unsigned service_pack_major);

/// "1.0 " followed by the processor architecture the binary was built for:
/// "x64", "x86", "arm64" or "arm".
std::string GetVersionText();

/// The processor's marketing name, or "" when it cannot be read.
/// Windows: HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\0 value
/// ProcessorNameString. POSIX: the first "model name" of /proc/cpuinfo.
std::string GetProcessorName();

/// The number of logical processors in decimal.
std::string GetProcessorCount();

/// Memory figures in bytes, as GlobalMemoryStatusEx reports them.
struct MemoryStatus {
  std::uint32_t load_percent = 0;  ///< physical memory in use, 0..100
  std::uint64_t total_physical = 0;
  std::uint64_t available_physical = 0;
  std::uint64_t total_page_file = 0;
  std::uint64_t available_page_file = 0;
  std::uint64_t total_virtual = 0;
  std::uint64_t available_virtual = 0;
  std::uint64_t available_extended_virtual = 0;
};

/// The memory report of `status` (sizes in KiB, rounded down), five lines, the
/// last without a line feed. A null `status` (the query failed) gives exactly
/// "Error TotalRam\n".
std::string FormatMemoryReport(const MemoryStatus* status);

/// The memory report of this machine (FormatMemoryReport).
/// Windows: GlobalMemoryStatusEx. POSIX: sysinfo() and /proc/meminfo, with
/// swap as the paging file and the address space left to this process as the
/// virtual memory.
std::string GetMemoryReport();

/// Operating-system version figures, as GetVersionExA reports them.
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t service_pack_major = 0;
  std::uint32_t service_pack_minor = 0;
  std::string other;  ///< text of the last line, between "OS other: " and end
};

/// The system name and a line feed, then (null `version`: the query failed)
/// "Error GetOS\n", or else the lines "OS Version: a.b.c\n",
/// "OS Service pack: a.b\n" and "OS other: ..." without a line feed.
std::string FormatOsReport(const std::string& system_name,
                           const OsVersion* version);

/// The operating-system report of this machine (FormatOsReport).
/// Windows: GetVersionExA; its last line is "Suite(n) ProductType(n)
/// PlatformId(n)". POSIX: uname(); the version numbers are the leading numbers
/// of the kernel release, the service pack is 0.0, and the last line is
/// "Release(...) Version(...) Machine(...)".
std::string GetOsReport();

/// Names `thread` for debuggers. Windows: raises the thread-naming exception
/// with the thread's id and swallows it, so without a debugger nothing
/// happens. POSIX: pthread_setname_np with the first 15 characters.
void SetThreadDebugName(std::thread& thread, const std::string& name);

}  // namespace kalmet::platform
