/*
 * Table-driven checks of the four text helpers. Each row pairs an input with its expected result,
 * and each loop names the failing row by its text, so a new edge case is one more row. The tables
 * fix the edge behaviour callers rely on: SplitText keeps empty pieces, TrimText leaves all-set
 * texts whole, ParseDecimal takes digits only with an inclusive bound and leaves its output alone
 * on failure, and IsValidUtf8 rejects overlong, surrogate and out-of-range sequences.
 */
#include "platform/text_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalmet::platform {
namespace {

struct SplitCase {
  std::string text;
  std::string delimiter;
  std::vector<std::string> pieces;
};

// Splitting scans from the left and resumes after each match, so "a:::b" at "::" matches the first
// two colons and leaves ":b" as the second piece.
TEST(SplitTextTest, Table) {
  const SplitCase cases[] = {
      {"1..2", ".", {"1", "", "2"}},
      {"2.0-beta-1", "-", {"2.0", "beta", "1"}},
      {"3.7.2", ".", {"3", "7", "2"}},
      {"", ".", {""}},
      {"abc", ".", {"abc"}},
      {"1.2.", ".", {"1", "2", ""}},
      {".1", ".", {"", "1"}},
      {".", ".", {"", ""}},
      {"..", ".", {"", "", ""}},
      {"a::b", "::", {"a", "b"}},
      {"a:::b", "::", {"a", ":b"}},
      {"a.b", "", {"a.b"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitText(c.text, c.delimiter), c.pieces)
        << "text \"" << c.text << "\" at \"" << c.delimiter << "\"";
  }
}

TEST(SplitTextTest, CharacterDelimiterMatchesTextDelimiter) {
  EXPECT_EQ(SplitText("1..2", '.'), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_EQ(SplitText("", '-'), (std::vector<std::string>{""}));
}

struct TrimCase {
  std::string text;
  std::string set;
  std::string expected;
};

TEST(TrimTextTest, Table) {
  const std::string blanks = " \t\n";
  const TrimCase cases[] = {
      {" abc \n", blanks, "abc"},
      {"  ", blanks, "  "},  // only set characters: unchanged
      {"", blanks, ""},
      {"abc", blanks, "abc"},
      {"\t\na b\t", blanks, "a b"},
      {"a", blanks, "a"},
      {" a", blanks, "a"},
      {"a ", blanks, "a"},
      {"xxhashxx", "x", "hash"},
      {" abc ", "", " abc "},
      {"\r\n0a1b\r\n", "\r\n", "0a1b"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(TrimText(c.text, c.set), c.expected)
        << "text \"" << c.text << "\"";
  }
}

struct DecimalCase {
  std::string text;
  std::uint64_t max;
  bool ok;
  std::uint64_t value;
};

TEST(ParseDecimalTest, Table) {
  // The bound is inclusive: "600" passes with max 600 while "601" fails, and with max UINT64_MAX
  // the twenty-digit "18446744073709551615" passes while the next number up is refused as overflow
  // rather than wrapping.
  constexpr std::uint64_t kTop = UINT64_MAX;
  const DecimalCase cases[] = {
      {"0", kTop, true, 0},
      {"600", 600, true, 600},
      {"601", 600, false, 0},
      {"007", 10, true, 7},
      {"18446744073709551615", kTop, true, kTop},
      {"18446744073709551616", kTop, false, 0},
      {"99999999999999999999", kTop, false, 0},
      {"", kTop, false, 0},
      {"-5", kTop, false, 0},
      {"+5", kTop, false, 0},
      {" 5", kTop, false, 0},
      {"5 ", kTop, false, 0},
      {"1e3", kTop, false, 0},
      {"0x10", kTop, false, 0},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE(c.text);
    // 42 is a sentinel that no row expects, so a failing parse that still wrote to `value` would
    // show.
    std::uint64_t value = 42;
    EXPECT_EQ(ParseDecimal(c.text, c.max, &value), c.ok);
    // A refused text leaves the caller's default in place.
    EXPECT_EQ(value, c.ok ? c.value : 42u);
  }
}

// The NUL row is built with an explicit length because a literal would stop at the NUL; it shows
// that the whole string_view is checked, not a C string.
TEST(IsValidUtf8Test, Table) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"C:\\Program Files\\Kalmet\\setup.exe", true},
      {"caf\xc3\xa9", true},       // é
      {"\xe2\x82\xac", true},      // €
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
      {"caf\xe9.sh", false},       // Latin-1 é
      {"\xc3"
       "A.sh",
       false},                      // cut sequence
      {"\xc3", false},              // cut at the end
      {"\x80", false},              // stray continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << "text \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace kalmet::platform
