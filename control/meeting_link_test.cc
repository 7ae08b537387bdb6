/*
 * Table tests of the link parser and its helpers. Each case gives an input and the expected
 * compact result or nullptr for refusal; accepted links are compared as compact JSON and refused
 * ones must leave the output unchanged.
 */
#include "control/meeting_link.h"

#include <gtest/gtest.h>

#include <string>

namespace kalmet {
namespace {

// Uses its own writer with indentation off; keys come out sorted, which is why "meeting_token"
// precedes "server" in the expected strings.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

struct LinkCase {
  const char* link;
  const char* expected;  // compact MeetingLink, or nullptr when refused
};

// Tokens of 128 and 129 characters check the length bound through a whole web link.
TEST(ParseMeetingLinkTest, AcceptsAndRefusesLinks) {
  const std::string t128(128, 'a');
  const std::string t129(129, 'a');
  const std::string link128 = "https://h/meet/" + t128;
  const std::string link129 = "https://h/meet/" + t129;
  const std::string expect128 =
      "{\"meeting_token\":\"" + t128 + "\",\"server\":\"https://h\"}";
  const LinkCase cases[] = {
      // Web links.
      {"https://ex.com/meet/Ab9-_z",
       R"({"meeting_token":"Ab9-_z","server":"https://ex.com"})"},
      {"https://ex.com/meet/Ab9-_z/",
       R"({"meeting_token":"Ab9-_z","server":"https://ex.com"})"},
      {"https://ex.com/meet/Ab9-_z?x=1/meet/zz",
       R"({"meeting_token":"Ab9-_z","server":"https://ex.com"})"},
      {"https://ex.com/meet/Ab9-_z#frag",
       R"({"meeting_token":"Ab9-_z","server":"https://ex.com"})"},
      {"http://ex.com:8080/app/v2/meet/tok",
       R"({"meeting_token":"tok","server":"http://ex.com:8080/app/v2"})"},
      // The web form checks only the scheme mark; the app judges the server.
      {"https://u@h/meet/tok",
       R"({"meeting_token":"tok","server":"https://u@h"})"},
      {"https://ex.com/meet/a/meet/b", nullptr},  // token holds "/"
      {"http://meet/tok", nullptr},  // "/meet/" overlaps the scheme
      {"https:///meet/tok", nullptr},
      {"https://ex.com/meet/ab/cd", nullptr},
      {"https://ex.com/meet/", nullptr},
      {"https://ex.com/meet//", nullptr},
      {"https://ex.com/meeting/tok", nullptr},
      {"https://ex.com/meet/to%41k", nullptr},
      {"HTTPS://ex.com/meet/tok", nullptr},
      {"ftp://ex.com/meet/tok", nullptr},
      {"", nullptr},
      // Meeting links.
      {"kalmet:meet?token=T_1-x", R"({"meeting_token":"T_1-x"})"},
      {"kalmet:meet?token=T1&server=https%3A%2F%2Fex.com%2fx",
       R"({"meeting_token":"T1","server":"https://ex.com/x"})"},
      {"kalmet:meet?server=http://h&token=T1",
       R"({"meeting_token":"T1","server":"http://h"})"},
      {"kalmet:meet?token=T1&other=1", nullptr},
      {"kalmet:meet?token=T1&", nullptr},
      {"kalmet:meet?token=T1&&server=http://h", nullptr},
      {"kalmet:meet?token=T1&token=T1", nullptr},
      {"kalmet:meet?", nullptr},
      {"kalmet:meet?token=", nullptr},
      {"kalmet:meet?=T1", nullptr},
      {"kalmet:meet?token", nullptr},
      {"kalmet:meet?token=T%31", nullptr},
      {"kalmet:meet?server=https://h", nullptr},
      {"KALMET:meet?token=T1", nullptr},
      {"kalmet:Meet?token=T1", nullptr},
      {"kalmet:meet?token=T1&server=https://us%40h", nullptr},
      {"kalmet:meet?token=T1&server=https://us@h", nullptr},
      {"kalmet:meet?token=T1&server=https:///h", nullptr},
      {"kalmet:meet?token=T1&server=https://:80", nullptr},
      {"kalmet:meet?token=T1&server=https://h%20x", nullptr},
      {"kalmet:meet?token=T1&server=https://h%2", nullptr},
      {"kalmet:meet?token=T1&server=https://", nullptr},
      {"kalmet:meet?token=T1&server=ftp://h", nullptr},
      // Invite links.
      {"kalmet:join?uid=U1&invite=I-2", R"({"invite":"I-2","uid":"U1"})"},
      {"kalmet:join?invite=I2&uid=U1", R"({"invite":"I2","uid":"U1"})"},
      {"kalmet:join?uid=U1&invite=I2&server=https%3A%2F%2Fh",
       R"({"invite":"I2","server":"https://h","uid":"U1"})"},
      {"kalmet:join?uid=U1", nullptr},
      {"kalmet:join?uid=U1&token=I2", nullptr},
      {"kalmet:join?uid=U1&invite=I2&x=3", nullptr},
      {"kalmet:join?uid=U1&invite=I+2", nullptr},
      {link128.c_str(), expect128.c_str()},
      {link129.c_str(), nullptr},
  };
  for (const LinkCase& c : cases) {
    // The output starts as "untouched" so a refused link can be shown to leave it as it was, and
    // an accepted one to replace it completely.
    Json::Value out("untouched");
    bool ok = ParseMeetingLink(c.link, &out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.link;
      EXPECT_EQ(out, Json::Value("untouched")) << c.link;
    } else {
      EXPECT_TRUE(ok) << c.link;
      EXPECT_EQ(Compact(out), c.expected) << c.link;
    }
  }
}

TEST(ParseQueryTest, SplitsPieces) {
  std::map<std::string, std::string> q;
  // "c=x=y" shows that only the first "=" splits a piece, and "b=" that a value may be empty.
  ASSERT_TRUE(ParseQuery("a=1&b=&c=x=y", &q));
  EXPECT_EQ(q, (std::map<std::string, std::string>{
                   {"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  // The bad inputs cover an empty query, empty pieces at the start, middle and end, a missing "=",
  // an empty key and a repeated key.
  for (const char* bad :
       {"", "&", "a=1&", "&a=1", "a=1&&b=2", "a", "=1", "a=1&a=2"}) {
    std::map<std::string, std::string> kept{{"k", "v"}};
    EXPECT_FALSE(ParseQuery(bad, &kept)) << bad;
  }
}

// "+" stays "+", hex digits work in either case, and "100%" ends with a lone "%".
TEST(PercentDecodeTest, DecodesPairsOfHexDigits) {
  const struct {
    const char* in;
    const char* out;  // nullptr when refused
  } cases[] = {
      {"", ""},          {"a+b", "a+b"},   {"%41%6a%6A", "Ajj"},
      {"%2F%2f", "//"},  {"%", nullptr},   {"%4", nullptr},
      {"x%4", nullptr},  {"%G1", nullptr}, {"%1G", nullptr},
      {"100%", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = PercentDecode(c.in, &out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (ok && c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  std::string out;
  // NUL and 0xff both decode, so the expected value is built with an explicit length of 2.
  ASSERT_TRUE(PercentDecode("%00%ff", &out));
  EXPECT_EQ(out, std::string("\0\xff", 2));
}

TEST(IsValidServerUrlTest, ChecksSchemeHostAndCharacters) {
  // A port and path are allowed, as are bytes of 127 and above.
  for (const char* good :
       {"https://h", "http://h", "https://h:8443/x/y",
        "https://h\xc3\xa9.example", "http://h/a%b", "https://h\x7f"}) {
    EXPECT_TRUE(IsValidServerUrl(good)) << good;
  }
  for (const char* bad :
       {"", "https://", "http://", "https:///h", "https://:1", "ftp://h",
        "HTTPS://h", "https://h x", "https://h\tx", "https://h\"", "https://h#",
        "https://h'", "https://h<", "https://h>", "https://h?", "https://u@h",
        "https://h\\x", "https:h"}) {
    EXPECT_FALSE(IsValidServerUrl(bad)) << bad;
  }
}

// 128 is the longest accepted length; a percent escape and "+" are refused because tokens are
// never decoded.
TEST(IsValidTokenTest, LettersDigitsHyphenUnderscore) {
  EXPECT_TRUE(IsValidToken("aZ09-_"));
  EXPECT_TRUE(IsValidToken(std::string(128, 'x')));
  EXPECT_FALSE(IsValidToken(std::string(129, 'x')));
  for (const char* bad : {"", "a b", "a/b", "a%41", "a.b", "\xc3\xa9", "a+b"}) {
    EXPECT_FALSE(IsValidToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace kalmet
