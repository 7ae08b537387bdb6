// Win32 machine description, known folder and thread names.
#include <windows.h>
#if !defined(_MSC_VER)
#include <pthread.h>  // pthread_gethandle: std::thread runs on winpthreads
#endif

#include <string>
#include <vector>

#include "platform/sysinfo.h"

namespace kalmet::platform {
namespace {

// A count of characters for ExpandEnvironmentStringsA, used both to size the buffer and as the
// limit passed to it.
constexpr DWORD kExpandBufferSize = 32000;
constexpr DWORD kThreadNameException = 0x406D1388;

#pragma pack(push, 8)
// The record debuggers read from the thread-naming exception.
struct ThreadNameInfo {
  DWORD type;       // always 0x1000
  LPCSTR name;      // 8-bit text
  DWORD thread_id;  // the thread to name
  DWORD flags;      // reserved, 0
};
#pragma pack(pop)

// Without a debugger nobody handles the naming exception; this handler ends it
// the way an empty __except block would (MinGW has no __try).
LONG CALLBACK SwallowThreadNameException(EXCEPTION_POINTERS* info) {
  // Only the naming exception is resumed; every other exception goes on to the next handler, so
  // nothing else changes while this handler is installed.
  if (info != nullptr && info->ExceptionRecord != nullptr &&
      info->ExceptionRecord->ExceptionCode == kThreadNameException) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool GetKnownFolder(KnownFolder kind, std::string* path) {
  if (kind != KnownFolder::kLocalAppData) return false;
  const char* source = nullptr;
  // Vista and later (6.0) have LOCALAPPDATA, and XP (5.1) has only the profile-relative folder;
  // anything older fails. Both sources end in a backslash, so the result keeps its trailing
  // separator.
  if (IsWindowsVersionOrGreater(6, 0, 0)) {
    source = "%LOCALAPPDATA%\\";
  } else if (IsWindowsVersionOrGreater(5, 1, 0)) {
    source = "%USERPROFILE%\\Local Settings\\Application Data\\";
  } else {
    return false;
  }
  std::vector<char> buffer(kExpandBufferSize, '\0');
  const DWORD length =
      ExpandEnvironmentStringsA(source, buffer.data(), kExpandBufferSize);
  // A result larger than the buffer means the text did not fit.
  if (length == 0 || length > kExpandBufferSize) return false;
  *path = buffer.data();
  return true;
}

bool IsWindowsVersionOrGreater(unsigned major, unsigned minor,
                               unsigned service_pack_major) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = static_cast<WORD>(service_pack_major);
  // Only major, minor and the service-pack major are filled in and tested. With VER_GREATER_EQUAL
  // on all three, the system compares them in that order, so 6.0 passes a request for 5.1000 with
  // service pack 1000.
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(
             &info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
             mask) != FALSE;
}

std::string GetProcessorName() {
  char buffer[256] = {};
  // The size is in bytes; RRF_RT_REG_SZ refuses values of any other type.
  DWORD size = sizeof(buffer);
  const LONG result = RegGetValueA(
      HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
      "ProcessorNameString", RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (result != ERROR_SUCCESS) return "";
  // Forcing the last byte to zero keeps the result terminated even when the value fills all 256
  // bytes.
  buffer[sizeof(buffer) - 1] = '\0';
  return buffer;
}

std::string GetProcessorCount() {
  SYSTEM_INFO info = {};
  GetSystemInfo(&info);
  return std::to_string(info.dwNumberOfProcessors);
}

std::string GetMemoryReport() {
  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof(memory);
  // A failed query yields the one-line error report rather than a report of zeros.
  if (!GlobalMemoryStatusEx(&memory)) return FormatMemoryReport(nullptr);
  MemoryStatus status;
  status.load_percent = memory.dwMemoryLoad;
  status.total_physical = memory.ullTotalPhys;
  status.available_physical = memory.ullAvailPhys;
  status.total_page_file = memory.ullTotalPageFile;
  status.available_page_file = memory.ullAvailPageFile;
  status.total_virtual = memory.ullTotalVirtual;
  status.available_virtual = memory.ullAvailVirtual;
  status.available_extended_virtual = memory.ullAvailExtendedVirtual;
  return FormatMemoryReport(&status);
}

std::string GetOsReport() {
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // Without a manifest naming supported systems this reads 6.2 on 8.1+.
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) {
    return FormatOsReport("Windows", nullptr);
  }
  OsVersion version;
  version.major = info.dwMajorVersion;
  version.minor = info.dwMinorVersion;
  version.build = info.dwBuildNumber;
  version.service_pack_major = info.wServicePackMajor;
  version.service_pack_minor = info.wServicePackMinor;
  // The last line carries the raw suite mask, product type and platform id in decimal.
  version.other = "Suite(" + std::to_string(info.wSuiteMask) +
                  ") ProductType(" +
                  std::to_string(static_cast<unsigned>(info.wProductType)) +
                  ") PlatformId(" + std::to_string(info.dwPlatformId) + ")";
  return FormatOsReport("Windows", &version);
}

void SetThreadDebugName(std::thread& thread, const std::string& name) {
  // A thread that is not joinable has no handle to name.
  if (!thread.joinable()) return;
#if defined(_MSC_VER)
  HANDLE handle = thread.native_handle();
#else
  // With winpthreads, the pthread handle must be turned into a Win32 handle first.
  HANDLE handle = pthread_gethandle(thread.native_handle());
#endif
  if (handle == nullptr) return;
  ThreadNameInfo info;
  info.type = 0x1000;
  info.name = name.c_str();
  // Debuggers identify the thread by its id, so the handle is only used to read that id.
  info.thread_id = GetThreadId(handle);
  info.flags = 0;
  // A nonzero first argument puts this handler ahead of other vectored handlers; an attached
  // debugger still sees the exception first.
  PVOID handler = AddVectoredExceptionHandler(1, SwallowThreadNameException);
  if (handler == nullptr) return;  // raising unhandled would end the process
  // The argument count is the record's size in pointer-sized words: 24 / 8 = 3 on x64, and 16 / 4
  // = 4 on 32-bit Windows.
  RaiseException(kThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                 reinterpret_cast<const ULONG_PTR*>(&info));
  // The handler is removed at once, so later exceptions with this code are not swallowed.
  RemoveVectoredExceptionHandler(handler);
}

}  // namespace kalmet::platform
