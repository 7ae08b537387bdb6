/*
 * Tests pin the exact bytes of every writer form, check that threads writing through the shared
 * writers get the same text as one thread alone, and check the integer tests at their range
 * bounds. They also cover absent and null members and what each reader dialect accepts, including
 * nesting deep enough to make the reader throw. Most inputs go through the strict parser, so
 * scalar cases are wrapped in an array first.
 */
#include "json/json_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kalmet {
namespace {

// Uses EXPECT rather than ASSERT, so a text that fails to parse is reported and the test goes on
// with a null value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonStrict(text.data(), text.data() + text.size(), &value))
      << text;
  return value;
}

struct FormCase {
  JsonForm form;
  const char* text;
};

// Stored files and log lines keep these exact shapes.
TEST(WriteJsonTest, EachFormByteForByte) {
  // Members are added with "b" before "a", so the expected texts show that every form writes them
  // sorted.
  Json::Value value(Json::objectValue);
  value["b"] = Json::Value(Json::arrayValue);
  value["b"].append(1);
  value["b"].append("\xc3\xa9");
  value["a"] = Json::Value();
  const FormCase cases[] = {
      {JsonForm::kCompact, "{\"a\":null,\"b\":[1,\"\\u00e9\"]}"},
      {JsonForm::kPipe, "{\"a\":null,\"b\":[1,\"\\u00e9\"]}"},
      {JsonForm::kCompactUtf8, "{\"a\":null,\"b\":[1,\"\xc3\xa9\"]}"},
      {JsonForm::kIndented,
       "{\n  \"a\" : null,\n  \"b\" : \n  [\n    1,\n    \"\\u00e9\"\n  ]\n}"},
      {JsonForm::kTabbed,
       "{\n\t\"a\" : null,\n\t\"b\" : \n\t[\n\t\t1,\n\t\t\"\\u00e9\"\n\t]\n}"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    EXPECT_EQ(WriteJson(value, c.form), c.text);
  }
  EXPECT_EQ(CompactJson(value), WriteJson(value, JsonForm::kCompact));
  EXPECT_EQ(PipeJson(value), WriteJson(value, JsonForm::kPipe));
}

// Only the pipe form drops comments a parsed document carried.
TEST(WriteJsonTest, CommentsKeptExceptOnPipes) {
  // A comment set directly on the value stands in for one a parsed document carried.
  Json::Value value(7);
  value.setComment(std::string("// seven"), Json::commentBefore);
  EXPECT_EQ(WriteJson(value, JsonForm::kPipe), "7");
  EXPECT_NE(WriteJson(value, JsonForm::kCompact).find("// seven"),
            std::string::npos);
}

// The writers keep state while they work; threads sharing one must not mix
// their output (and the sanitizer lane sees any race).
TEST(WriteJsonTest, ThreadsShareEachWriterSafely) {
  Json::Value value(Json::objectValue);
  value["list"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 50; ++i) value["list"].append(i);
  // Single-threaded results taken first are what every threaded write must match.
  const std::string want[] = {WriteJson(value, JsonForm::kCompactUtf8),
                              WriteJson(value, JsonForm::kIndented)};
  std::vector<std::thread> threads;
  // Each thread counts into its own element, so the counting itself shares nothing between
  // threads.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Alternates forms so that threads use both writers at the same time.
        const int which = (t + i) % 2;
        const JsonForm form =
            which == 0 ? JsonForm::kCompactUtf8 : JsonForm::kIndented;
        if (WriteJson(value, form) != want[which]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Each row gives the expected results of IsUnsigned64, IsInt32 and IsInt64 for one JSON number or
// non-number.
TEST(IntegerTestsTest, IntegerRanges) {
  const struct {
    const char* value;
    bool u64, i32, i64;
  } cases[] = {
      {"0", true, true, true},
      {"-1", false, true, true},
      {"2147483647", true, true, true},
      {"2147483648", true, false, true},
      {"-2147483648", false, true, true},
      {"-2147483649", false, false, true},
      {"2147483647.0", true, true, true},
      {"-2147483648.0", false, true, true},
      {"9223372036854775807", true, false, true},
      {"9223372036854775808", true, false, false},
      {"-9223372036854775808", false, false, true},
      {"-9223372036854775808.0", false, false, false},
      {"9223372036854775808.0", true, false, false},
      {"18446744073709551615", true, false, false},
      {"18446744073709551616", false, false, false},
      {"1e19", true, false, false},
      {"1.5", false, false, false},
      {"-0.0", true, true, true},
      {"true", false, false, false},
      {"null", false, false, false},
      {"\"1\"", false, false, false},
  };
  for (const auto& c : cases) {
    // The array wrapper is needed because the strict reader rejects a root that is not an array or
    // object.
    Json::Value v = Parse(std::string("[") + c.value + "]")[0];
    EXPECT_EQ(IsUnsigned64(v), c.u64) << c.value;
    EXPECT_EQ(IsInt32(v), c.i32) << c.value;
    EXPECT_EQ(IsInt64(v), c.i64) << c.value;
  }
}

// Checks that values at the very ends of the ranges come out exactly and that a refusal does not
// write.
TEST(IntegerTestsTest, ReadsKeepTheExactValue) {
  std::uint64_t u = 7;
  EXPECT_TRUE(ReadUnsigned64(Parse("[18446744073709551615]")[0], &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(ReadUnsigned64(Parse("[4096.0]")[0], &u));
  EXPECT_EQ(u, 4096u);
  u = 7;
  EXPECT_FALSE(ReadUnsigned64(Parse("[-1]")[0], &u));
  EXPECT_FALSE(ReadUnsigned64(Parse("[\"5\"]")[0], &u));
  EXPECT_EQ(u, 7u) << "a refused value leaves the output alone";

  std::int64_t i = 7;
  EXPECT_TRUE(ReadInt64(Parse("[-9223372036854775808]")[0], &i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_TRUE(ReadInt64(Parse("[-12.0]")[0], &i));
  EXPECT_EQ(i, -12);
  i = 7;
  EXPECT_FALSE(ReadInt64(Parse("[9223372036854775808]")[0], &i));
  EXPECT_FALSE(ReadInt64(Parse("[0.5]")[0], &i));
  EXPECT_EQ(i, 7);
}

// A member holding null is found, while a missing one gives nullptr from FindMember and a null
// value from JsonMember.
TEST(FindMemberTest, TellsAbsentFromNull) {
  const Json::Value object = Parse(R"({"a":null,"b":1})");
  ASSERT_NE(FindMember(object, "a"), nullptr);
  EXPECT_TRUE(FindMember(object, "a")->isNull());
  EXPECT_EQ(FindMember(object, "c"), nullptr);
  EXPECT_EQ(FindMember(Parse("[1]"), "b"), nullptr);
  EXPECT_EQ(FindMember(Json::Value("b"), "b"), nullptr);
  EXPECT_TRUE(JsonMember(object, "c").isNull());
}

// Each row gives whether the default and the strict dialect accept the text; the last two rows end
// in '\r', the case Parse copies before parsing.
TEST(JsonReaderTest, DialectsAcceptWhatTheySay) {
  const struct {
    const char* text;
    bool by_default, strictly;
  } cases[] = {
      {R"({"a":1})", true, true},
      {"\xEF\xBB\xBF{\"a\":1}", true, true},
      {R"({"a":1} // note)", true, false},
      {R"({"a":1} {"b":2})", true, false},
      {R"({"a":1,"a":2})", true, false},
      {"1", true, false},
      {R"({"a":1)", false, false},
      {"{\"a\":1}\r", true, true},
      {"{\"a\":\r", false, false},
  };
  JsonReader by_default(JsonReader::Dialect::kDefault);
  JsonReader strictly(JsonReader::Dialect::kStrict);
  for (const auto& c : cases) {
    const std::string text = c.text;
    Json::Value out;
    EXPECT_EQ(by_default.Parse(text.data(), text.data() + text.size(), &out),
              c.by_default)
        << text;
    EXPECT_EQ(strictly.Parse(text.data(), text.data() + text.size(), &out),
              c.strictly)
        << text;
  }
}

// 100000 nested arrays go past both readers' limits, so the reader throws and Parse must catch it.
TEST(JsonReaderTest, DeepNestingFailsWithoutThrowingAndKeepsTheOutput) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (auto dialect :
       {JsonReader::Dialect::kDefault, JsonReader::Dialect::kStrict}) {
    JsonReader reader(dialect);
    // Starts from a non-null value so the test can see that a failed parse leaves `out` alone.
    Json::Value out = "kept";
    std::string errors;
    EXPECT_FALSE(
        reader.Parse(deep.data(), deep.data() + deep.size(), &out, &errors));
    EXPECT_EQ(out, Json::Value("kept"));
    EXPECT_FALSE(errors.empty());
  }
  // Exactly 256 levels is within the strict reader's stack limit, and one more level is not.
  std::string nested = std::string(256, '[') + std::string(256, ']');
  Json::Value out;
  EXPECT_TRUE(
      ParseJsonStrict(nested.data(), nested.data() + nested.size(), &out));
  nested = "[" + nested + "]";
  EXPECT_FALSE(
      ParseJsonStrict(nested.data(), nested.data() + nested.size(), &out));
}

}  // namespace
}  // namespace kalmet
