#include "logging/log_safe_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kalmet {
namespace {

TEST(LogSafeTextTest, Table) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"", ""},
      {"plain text: /opt/x.exe /S", "plain text: /opt/x.exe /S"},
      // The backslash itself, so that a client's own "\n" or "\x0a" cannot
      // pass for an escape.
      {"C:\\Program Files\\x.exe /S", "C:\\\\Program Files\\\\x.exe /S"},
      {"a\\nb", "a\\\\nb"},
      {"\\x0a\\r", "\\\\x0a\\\\r"},
      {"\\\n", "\\\\\\n"},
      {"\\", "\\\\"},
      // Line breaks: the two-character escapes.
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"\r\n", "\\r\\n"},
      // Other controls: \xNN in lower-case hex.
      {std::string("\x01", 1), "\\x01"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x7f", "\\x7f"},
      {"a\tb", "a\\x09b"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      // C1 controls (U+0085 next line, U+009B control sequence introducer)
      // and the line and paragraph separators, byte by byte.
      {"a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      // Bidirectional controls, which would show the rest of a line
      // reordered: embeddings and overrides U+202A to U+202E, isolates
      // U+2066 to U+2069, the marks U+200E, U+200F and U+061C.
      {"a\xe2\x80\xaa"
       "b",
       "a\\xe2\\x80\\xaab"},
      {"exe.\xe2\x80\xaetxt", "exe.\\xe2\\x80\\xaetxt"},
      {"\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      // Invalid UTF-8: each byte that is not part of a valid character.
      {"caf\xe9", "caf\\xe9"},
      {"\xc3"
       "A",
       "\\xc3A"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                    // cut short at the end
      {"\x80\xbf", "\\x80\\xbf"},                    // continuation bytes alone
      {"\xff\xfe", "\\xff\\xfe"},
      // Valid characters pass unchanged, U+00A0 just past the C1 controls too.
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // é
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},      // €
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // 😀
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // U+00A0, ¿
      // Their neighbours: U+2027, U+202F, U+2065, U+206A, U+200D, U+061B.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xe2\x80\x8d\xd8\x9b", "\xe2\x80\x8d\xd8\x9b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(LogSafeText(row.text), row.expected);
  }
}

TEST(LogSafeTextTest, LimitCountsInputBytes) {
  ASSERT_EQ(kLogTextLimit, 256u);
  const std::string exact(256, 'a');
  EXPECT_EQ(LogSafeText(exact), exact);  // whole, no marker

  const std::string longer(257, 'a');
  EXPECT_EQ(LogSafeText(longer), std::string(256, 'a') + "...(257 bytes)");

  const std::string huge(100000, 'b');
  EXPECT_EQ(LogSafeText(huge), std::string(256, 'b') + "...(100000 bytes)");

  // Escapes lengthen the result, not the part of the input kept.
  const std::string feeds(300, '\n');
  std::string escaped;
  for (int i = 0; i < 256; ++i) escaped += "\\n";
  EXPECT_EQ(LogSafeText(feeds), escaped + "...(300 bytes)");
}

TEST(LogSafeTextTest, CharacterAcrossTheLimitIsLeftOutWhole) {
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      // The character starts at byte 255 (index 254 or 255) and would end
      // past byte 256.
      {std::string(254, 'a') + euro, std::string(254, 'a') + "...(257 bytes)"},
      {std::string(255, 'a') + "\xc3\xa9",
       std::string(255, 'a') + "...(257 bytes)"},
      {std::string(253, 'a') + emoji + "z",
       std::string(253, 'a') + "...(258 bytes)"},
      // Ending exactly at byte 256 it stays, and nothing is cut.
      {std::string(253, 'a') + euro, std::string(253, 'a') + euro},
      {std::string(252, 'a') + emoji, std::string(252, 'a') + emoji},
      // Ending at 256 with more after it: kept, then the marker.
      {std::string(253, 'a') + euro + "z",
       std::string(253, 'a') + euro + "...(257 bytes)"},
      // An invalid byte is one byte: it stays up to byte 256 itself.
      {std::string(255, 'a') + "\xe9" + "zz",
       std::string(255, 'a') + "\\xe9...(258 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.size());
    EXPECT_EQ(LogSafeText(row.text), row.expected);
  }
}

TEST(LogSafeTextTest, NeverARawLineBreak) {
  // Every byte alone, at the start, in the middle, after a lead byte that
  // expects more, and cut at the limit.
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const std::string texts[] = {
        std::string(1, byte),
        "x" + std::string(1, byte) + "y",
        "\xe2" + std::string(1, byte) + "\n",
        "\xc2" + std::string(1, byte),
        "\xf0\x9f" + std::string(1, byte) + "\r",
        std::string(255, 'a') + std::string(2, byte),
    };
    for (const std::string& text : texts) {
      const std::string out = LogSafeText(text);
      EXPECT_EQ(out.find('\n'), std::string::npos) << "byte " << value;
      EXPECT_EQ(out.find('\r'), std::string::npos) << "byte " << value;
    }
  }
  // Every character from U+0000 to U+FFFF.
  for (unsigned int code = 0; code < 0x10000; ++code) {
    std::string text;
    if (code < 0x80) {
      text = static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xc0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      text += static_cast<char>(0xe0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (code & 0x3f));
    }
    const std::string out = LogSafeText(text);
    EXPECT_EQ(out.find_first_of("\n\r"), std::string::npos) << code;
    const bool bidi = code == 0x061c || code == 0x200e || code == 0x200f ||
                      (code >= 0x202a && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 ||
        code == 0x2029 || (code >= 0xd800 && code < 0xe000) || bidi ||
        code == '\\') {
      EXPECT_NE(out, text) << code;  // escaped
    } else {
      EXPECT_EQ(out, text) << code;  // kept
    }
  }
}

// Reads an escaped text back: \\, \n, \r and \xNN; false when a backslash
// starts nothing of these.
bool Unescape(const std::string& text, std::string* out) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char next = text[++i];
    if (next == '\\') {
      *out += '\\';
    } else if (next == 'n') {
      *out += '\n';
    } else if (next == 'r') {
      *out += '\r';
    } else if (next == 'x' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      *out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Two texts never look alike once escaped: the log tells exactly what a
// client sent, whatever it sent.
TEST(LogSafeTextTest, EscapedTextReadsBackAsItWas) {
  std::vector<std::string> texts = {
      "\\n",   "\n",     "\\\n",           "\\x0a",
      "\\\\n", "a\\",    "\\\xe2\x80\xae", "C:\\new\\x.exe",
      "\\\\",  "\xff\\", "\\\r\n",
  };
  std::mt19937 random(29);
  const char alphabet[] = {'\\', 'n',    'r',    'x',    '0',    'a',    '\n',
                           '\r', '\xe2', '\x80', '\xae', '\xc2', '\x85', 'z'};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) {
      text += alphabet[random() % sizeof(alphabet)];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::string back;
    ASSERT_TRUE(Unescape(LogSafeText(text), &back)) << LogSafeText(text);
    EXPECT_EQ(back, text) << LogSafeText(text);
  }
}

}  // namespace
}  // namespace kalmet
