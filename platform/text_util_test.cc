#include "platform/text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalmet::platform {
namespace {

struct SplitCase {
  std::string text;
  std::string delimiter;
  std::vector<std::string> pieces;
};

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

}  // namespace
}  // namespace kalmet::platform
