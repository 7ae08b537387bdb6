/*
 * Checks the encoder against known short vectors, from empty input to six bytes, then round-trips
 * all 256 byte values through a decoder written in the test itself.
 */
#include "mcp/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalmet {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) EXPECT_EQ(Base64Encode(v.first), v.second);
}

TEST(Base64Test, EveryByteValueAndBothHighAlphabetLetters) {
  // 0xFB 0xFF 0xBF splits into the 6-bit groups 62, 63, 62, 63, which reach the alphabet's last
  // two letters.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(Base64Encode(std::string("\0\0\0", 3)), "AAAA");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string encoded = Base64Encode(all);
  // 256 bytes make 85 full groups and one leftover byte: 86 groups of 4 give 344.
  ASSERT_EQ(encoded.size(), 344u);
  // Decode with an independent table walk and compare.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : encoded) {
    if (c == '=') break;
    // Each character adds six bits; once eight are pending, the top eight leave as a byte, so the
    // padding's zero bits never form a byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  EXPECT_EQ(decoded, all);
  // The final byte 0xFF alone gives groups 63 and 48, then two pads.
  EXPECT_EQ(encoded.substr(340), "/w==");
}

}  // namespace
}  // namespace kalmet
