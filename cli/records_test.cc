// The one-line text forms of chat messages, captions and events, and the id
// words of "--since".

#include "cli/records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_util.h"

namespace kalmet {
namespace {

// A literal that fails to parse fails the test with its text shown, and the case goes on with the
// value as ParseJsonDefault left it.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonDefault(text.data(), text.data() + text.size(), &value))
      << text;
  return value;
}

// A raw JSON record and the exact line expected for it, without a line end.
struct LineCase {
  const char* record;
  const char* line;
};

TEST(ChatLine, DisplayNameRule) {
  // With "me" true the name gains " (you)", or becomes "You" when it is empty; otherwise an empty
  // or missing name becomes "Someone who left"; " via CLI" comes after either. A missing time
  // still leaves its space, hence the two spaces after the id.
  const LineCase cases[] = {
      {R"({"id":7,"time":"10:02","author":{"name":"Ann"},"text":"hi"})",
       "[7] 10:02 Ann: hi"},
      {R"({"id":7,"time":"t","author":{"name":"Ann"},"me":true,"text":"x"})",
       "[7] t Ann (you): x"},
      {R"({"id":7,"time":"t","author":{"name":""},"me":true,"text":"x"})",
       "[7] t You: x"},
      {R"({"id":7,"time":"t","author":{},"me":false,"text":"x"})",
       "[7] t Someone who left: x"},
      {R"({"id":7,"time":"t","author":{"name":"Ann"},"me":true,
           "from_cli":true,"text":"x"})",
       "[7] t Ann (you) via CLI: x"},
      {R"({"id":7,"time":"t","me":true,"from_cli":true,"text":"x"})",
       "[7] t You via CLI: x"},
      {R"({"id":7,"time":"t","from_cli":true,"text":"x"})",
       "[7] t Someone who left via CLI: x"},
      // Every member missing: the defaults.
      {R"({})", "[0]  Someone who left: "},
      {R"({"id":18446744073709551615,"author":{"name":"B"},"text":"t"})",
       "[18446744073709551615]  B: t"},
      // Text is printed as it is, never trimmed or escaped.
      {R"({"id":1,"author":{"name":"B"},"text":"  two\nlines "})",
       "[1]  B:   two\nlines "},
  };
  for (const LineCase& c : cases) {
    // The record is traced so that a failing case shows which one it was.
    SCOPED_TRACE(c.record);
    EXPECT_EQ(ChatLine(Parse(c.record)), c.line);
  }
}

TEST(CaptionLine, SameFormWithoutViaCli) {
  // Captions take the name from "speaker", not "author", and ignore "from_cli": a caption holding
  // only an author shows "Someone who left".
  const LineCase cases[] = {
      {R"({"id":3,"time":"10:00","speaker":{"name":"Bo"},"text":"hello",
           "language":"en"})",
       "[3] 10:00 Bo: hello"},
      {R"({"id":3,"time":"t","speaker":{"name":"Bo"},"me":true,
           "from_cli":true,"text":"x"})",
       "[3] t Bo (you): x"},
      {R"({"id":3,"time":"t","speaker":{"name":""},"me":true,"text":"x"})",
       "[3] t You: x"},
      {R"({"id":3,"time":"t","author":{"name":"Ann"},"text":"x"})",
       "[3] t Someone who left: x"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(CaptionLine(Parse(c.record)), c.line);
  }
}

// Values of unexpected types show readably on the one line; none throws.
TEST(ChatLine, UnexpectedTypesStayReadable) {
  // The string "9" and the negative -4 are not unsigned ids, so IdText shows them through
  // JsonText. An author that is a string has no name, and "me":"yes" and "from_cli":1 do not count
  // as true. Null text shows as nothing and false as false, and the escape reaches the line as its
  // UTF-8 bytes.
  const LineCase cases[] = {
      {R"({"id":"9","time":12,"author":{"name":["a",1]},"text":{"b":true}})",
       R"([9] 12 ["a",1]: {"b":true})"},
      {R"({"id":-4,"author":"Ann","me":"yes","from_cli":1,"text":null})",
       "[-4]  Someone who left: "},
      {R"({"id":2.5,"time":true,"author":[],"text":"\u00e9"})",
       "[2.5] true Someone who left: \xc3\xa9"},
      {R"({"id":null,"author":null,"text":false})",
       "[0]  Someone who left: false"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(ChatLine(Parse(c.record)), c.line);
    // The caption and event forms of these records are only required not to throw.
    EXPECT_NO_THROW(CaptionLine(Parse(c.record)));
    EXPECT_NO_THROW(EventLine(Parse(c.record)));
  }
  // Top-level values that are not objects have no members, so every form falls to its defaults;
  // the event line is "[0] " plus the space before an empty type, since no detail rule applies.
  for (const char* odd : {"[]", "[1,2]", "5", "\"text\"", "null", "true"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(ChatLine(Parse(odd)), "[0]  Someone who left: ");
    EXPECT_EQ(CaptionLine(Parse(odd)), "[0]  Someone who left: ");
    EXPECT_EQ(EventLine(Parse(odd)), "[0]  ");
  }
}

TEST(EventLine, FirstMatchingDetailRule) {
  // A present role, even null, gives " as ". A contact object gives its email plus the name and
  // status it holds. A present message, even null, gives the author name and text without the
  // display-name rule. A participant object gives its id plus up to five members in a fixed order,
  // whatever order the record uses. A contact or participant that is not an object, and members
  // such as caption, add nothing.
  const LineCase cases[] = {
      {R"({"id":1,"time":"10:00","type":"session_started","role":"host"})",
       "[1] 10:00 session_started as host"},
      // The role wins over every other detail.
      {R"({"id":2,"time":"t","type":"participant_changed","role":"guest",
           "participant":{"id":"p1","name":"Ann"}})",
       "[2] t participant_changed as guest"},
      {R"({"id":3,"time":"t","type":"x","role":null})", "[3] t x as "},
      {R"({"id":4,"time":"t","type":"contact_online",
           "contact":{"email":"a@b.c","status":"busy","name":"Ann",
                      "id":"c1"}})",
       "[4] t contact_online a@b.c name=Ann status=busy"},
      {R"({"id":5,"time":"t","type":"contact_offline","contact":{}})",
       "[5] t contact_offline "},
      {R"({"id":6,"time":"t","type":"contact_status_changed",
           "contact":{"email":"a@b.c","status":null}})",
       "[6] t contact_status_changed a@b.c status="},
      // The contact rule needs an object; the message rule comes next.
      {R"({"id":7,"time":"t","type":"chat","contact":"c",
           "message":{"author":{"name":""},"me":true,"from_cli":true,
                      "text":"hi"}})",
       "[7] t chat : hi"},
      {R"({"id":8,"time":"t","type":"chat","message":{
           "author":{"name":"Bo"},"text":"hey"},
           "participant":{"id":"p1"}})",
       "[8] t chat Bo: hey"},
      {R"({"id":9,"time":"t","type":"chat","message":null})", "[9] t chat : "},
      {R"({"id":10,"time":"t","type":"participant_joined",
           "participant":{"ai_screen_access":true,"mic":"on",
                          "privileges":"user","email":"a@b.c",
                          "name":"Ann","id":"p1","other":1}})",
       "[10] t participant_joined p1 name=Ann email=a@b.c privileges=user "
       "mic=on ai_screen_access=true"},
      {R"({"id":11,"time":"t","type":"participant_left",
           "participant":{"id":12,"ai_screen_access":false}})",
       "[11] t participant_left 12 ai_screen_access=false"},
      {R"({"id":12,"time":"t","type":"participant_left","participant":[1]})",
       "[12] t participant_left"},
      {R"({"id":13,"time":"t","type":"caption",
           "caption":{"id":1,"speaker":{"name":"Bo"},"text":"x"}})",
       "[13] t caption"},
      {R"({"id":14,"time":"t","type":"session_ended"})",
       "[14] t session_ended"},
      {R"({"id":15,"time":"t","type":"contact_invitation",
           "contact":{"email":"a@b.c","name":{"first":"A"},
                      "status":["x"]}})",
       R"([15] t contact_invitation a@b.c name={"first":"A"} status=["x"])"},
      {R"({"id":16,"time":"t","type":"future","participant":
           {"id":"p","mic":1.5}})",
       "[16] t future p mic=1.5"},
      // Order of the rules: role, then contact, then message, then
      // participant; a rule that does not apply hands over to the next.
      {R"({"id":17,"time":"t","type":"x","role":"guest",
           "contact":{"email":"a@b.c"},"message":{"text":"m"}})",
       "[17] t x as guest"},
      {R"({"id":18,"time":"t","type":"x","contact":{"email":"a@b.c"},
           "message":{"author":{"name":"Bo"},"text":"m"},
           "participant":{"id":"p1"}})",
       "[18] t x a@b.c"},
      {R"({"id":19,"time":"t","type":"x","contact":null,
           "participant":{"id":"p1","name":null}})",
       "[19] t x p1 name="},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(EventLine(Parse(c.record)), c.line);
  }
}

// Only whole runs of ASCII digits up to the largest 64-bit unsigned value pass; leading zeros are
// allowed, while signs, spaces, hex, exponents and other scripts' digits are refused.
TEST(ParseIdWord, OnlyWholeUnsignedDecimals) {
  struct Case {
    const char* word;
    bool ok;
    std::uint64_t value;
  };
  // One past the maximum, 18446744073709551616, is refused rather than wrapped.
  const Case cases[] = {
      {"0", true, 0},
      {"41", true, 41},
      {"007", true, 7},
      {"18446744073709551615", true, 18446744073709551615u},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {" -5", false, 0},
      {"5 ", false, 0},
      {"12x", false, 0},
      {"abc", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"\xd9\xa3", false, 0},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.word + "\"");
    // The preset 12345 shows that a refused word leaves the output untouched.
    std::uint64_t value = 12345;
    EXPECT_EQ(ParseIdWord(c.word, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
}

}  // namespace
}  // namespace kalmet
