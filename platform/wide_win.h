// UTF-8 <-> UTF-16 for the wide Win32 calls. Windows only.
#pragma once

#include <string>

namespace kalmet::platform {

/// Converts a NUL-terminated UTF-16 text to UTF-8; unpaired surrogates become
/// U+FFFD. False only when the conversion call fails.
bool WideToUtf8(const wchar_t* wide, std::string* out);

/// Converts UTF-8 to UTF-16; invalid sequences become U+FFFD. False only when
/// the conversion call fails.
bool Utf8ToWide(const std::string& text, std::wstring* out);

}  // namespace kalmet::platform
