/*
 * Converts between UTF-16 and UTF-8 with the two-call Win32 pattern: a first call without a buffer
 * returns the needed size, the string is resized to it, and a second call fills it and must report
 * that same count.
 */
#include "platform/wide_win.h"

#include <windows.h>

namespace kalmet::platform {

bool WideToUtf8(const wchar_t* wide, std::string* out) {
  out->clear();
  if (!wide || !*wide) return true;
  int length = lstrlenW(wide);
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr,
                                 nullptr);
  if (size <= 0) return false;
  out->resize(static_cast<std::size_t>(size));
  return WideCharToMultiByte(CP_UTF8, 0, wide, length, out->data(), size,
                             nullptr, nullptr) == size;
}

bool Utf8ToWide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  // The API takes an int length, so longer text is refused before the cast.
  if (text.size() > 0x7fffffff) return false;
  int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  out->resize(static_cast<std::size_t>(size));
  return MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out->data(),
                             size) == size;
}

}  // namespace kalmet::platform
