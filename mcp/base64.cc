/*
 * Turns bytes into base64 text by packing each three input bytes into a 24-bit number and emitting
 * its four 6-bit groups as alphabet letters, then padding a final one or two bytes with '='.
 */
#include "mcp/base64.h"

namespace kalmet {

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes, fixed before writing: 4 bytes give (4 + 2) /
  // 3 * 4 = 8.
  out.resize((size + 2) / 3 * 4);
  char* dst = &out[0];
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                            (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = kAlphabet[(n >> 18) & 63];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = kAlphabet[(n >> 6) & 63];
    *dst++ = kAlphabet[n & 63];
  }
  const std::size_t rest = size - i;
  // One leftover byte yields two letters and "=="; two leftover bytes yield three letters and "=".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    *dst++ = kAlphabet[(n >> 18) & 63];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *dst++ = '=';
  }
  return out;
}

}  // namespace kalmet
