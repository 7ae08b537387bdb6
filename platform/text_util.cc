/*
 * Small text helpers: splitting on a string or a character delimiter, trimming a set of characters
 * from both ends, parsing bounded unsigned decimals, and checking UTF-8. The character split
 * builds a one-character delimiter and defers to the string split.
 */
#include "platform/text_util.h"

namespace kalmet::platform {

std::vector<std::string> SplitText(const std::string& text,
                                   const std::string& delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at every position, so the whole text becomes one piece.
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type found = text.find(delimiter, start);
    if (found == std::string::npos) break;
    pieces.push_back(text.substr(start, found - start));
    // Skipping the whole delimiter keeps a longer one out of the next piece.
    start = found + delimiter.size();
  }
  // The rest after the last delimiter is always added. So "a,,b" gives "a", "", "b"; a trailing
  // delimiter gives a final empty piece; and "" gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> SplitText(const std::string& text, char delimiter) {
  return SplitText(text, std::string(1, delimiter));
}

std::string TrimText(const std::string& text, const std::string& set) {
  const std::string::size_type first = text.find_first_not_of(set);
  // Text made only of characters in `set`, and empty text, are returned unchanged.
  if (first == std::string::npos) return text;
  const std::string::size_type last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

bool ParseDecimal(std::string_view text, std::uint64_t max,
                  std::uint64_t* value) {
  // Digits only: strtoull would also take a sign or leading blanks, and turn
  // " -5" into a huge number.
  if (text.empty()) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether number * 10 + digit > max without overflowing. With max 255, "256" fails
    // because number 25 exceeds (255 - 6) / 10 = 24, while "255" passes with 25 against 25.
    if (number > (max - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) {
      return static_cast<unsigned char>(text[k]);
    };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    // Leads 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte leads begin at
    // 0xc2; leads 0x80 to 0xc1 and those above 0xf4 reach the else branch and fail.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so no byte past the end is read; "\xe0\x80\x80" fails here
    // because 0x80 is below the 0xa0 floor.
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kalmet::platform
