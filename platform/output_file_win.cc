/*
 * Converts the UTF-8 name to UTF-16 for _wfopen; a name that fails to convert gives null.
 */
#include <cstdio>

#include "platform/output_file.h"
#include "platform/wide_win.h"

namespace kalmet::platform {

std::FILE* OpenOutputFile(const std::string& utf8_path) {
  std::wstring wide;
  if (!Utf8ToWide(utf8_path, &wide)) return nullptr;
  return _wfopen(wide.c_str(), L"wb");
}

}  // namespace kalmet::platform
