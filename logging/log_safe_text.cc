#include "logging/log_safe_text.h"

namespace kalmet {
namespace {

// The length of the valid UTF-8 character at the start of `text`, or 0.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// Whether the valid character of `length` bytes at the start of `text` is
// written as \xNN escapes: the controls C0, DEL and C1 (U+0080 to U+009F;
// terminals take U+009B for an escape sequence, U+0085 is a line break to
// Unicode), the line and paragraph separators U+2028 and U+2029, which some
// readers also take for line breaks, and the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), with which a viewer would show the rest of a line reordered.
bool IsEscaped(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  switch (length) {
    case 1:
      return byte(0) < 0x20 || byte(0) == 0x7f;
    case 2:
      return (byte(0) == 0xc2 && byte(1) < 0xa0) ||
             (byte(0) == 0xd8 && byte(1) == 0x9c);
    case 3:
      if (byte(0) != 0xe2) return false;
      if (byte(1) == 0x80) {
        return byte(2) == 0x8e || byte(2) == 0x8f ||
               (byte(2) >= 0xa8 && byte(2) <= 0xae);
      }
      return byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
    default:
      return false;
  }
}

}  // namespace

std::string LogSafeText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = Utf8Length(text.substr(i));
    // A character that would cross the limit is left out whole.
    if (i + (length ? length : 1) > kLogTextLimit) break;
    if (c == '\\') {
      // Else a client's own "\n" would read as an escaped line feed.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (length == 0 || IsEscaped(text.substr(i), length)) {
      if (length == 0) length = 1;  // the invalid byte alone
      for (std::size_t k = i; k < i + length; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    } else {
      out.append(text.data() + i, length);
    }
    i += length;
  }
  if (i < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

}  // namespace kalmet
