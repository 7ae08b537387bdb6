// The parts of the machine description that are the same on every system.
#include "platform/sysinfo.h"

#include <string>

#include "platform/files.h"

namespace kalmet::platform {

std::string GetVersionText() {
#if defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
  // The architecture is fixed at compile time, so an x86_64 build always returns "1.0 x64".
  const char* arch = "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "x86";
#elif defined(__arm__) || defined(_M_ARM)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
  // The std::string is built first so that + appends; two char pointers alone could not be added.
  return std::string("1.0 ") + arch;
}

bool BuildAppPath(KnownFolder kind, const std::string& product_folder,
                  const std::string& file_name, std::string* path) {
  std::string folder;
  if (!GetKnownFolder(kind, &folder)) return false;
  *path = folder + product_folder + PathSeparator() + file_name;
  return true;
}

std::string FormatMemoryReport(const MemoryStatus* status) {
  if (status == nullptr) return "Error TotalRam\n";
  // Integer division rounds down: 3071 bytes gives "2KB" and 1023 bytes gives "0KB".
  auto kib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024); };
  std::string text;
  text += "Percent of memory in use: " + std::to_string(status->load_percent) +
          "\n";
  text += "Physical memory: Total(" + kib(status->total_physical) +
          "KB) Free(" + kib(status->available_physical) + "KB)\n";
  text += "Paging file: Total(" + kib(status->total_page_file) + "KB) Free(" +
          kib(status->available_page_file) + "KB)\n";
  text += "Virtual memory: Total(" + kib(status->total_virtual) + "KB) Free(" +
          kib(status->available_virtual) + "KB)\n";
  text += "Extended memory: Free(" + kib(status->available_extended_virtual) +
          "KB)";
  return text;
}

std::string FormatOsReport(const std::string& system_name,
                           const OsVersion* version) {
  std::string text = system_name + "\n";
  // The system-name line comes first even on failure, so "Windows\nError GetOS\n" still names the
  // system.
  if (version == nullptr) return text + "Error GetOS\n";
  text += "OS Version: " + std::to_string(version->major) + "." +
          std::to_string(version->minor) + "." +
          std::to_string(version->build) + "\n";
  text += "OS Service pack: " + std::to_string(version->service_pack_major) +
          "." + std::to_string(version->service_pack_minor) + "\n";
  text += "OS other: " + version->other;
  return text;
}

}  // namespace kalmet::platform
