/*
 * Tests FormatReportText by parsing small JSON reports. The first table checks how placeholders
 * are found and filled: multi-digit numbers, numbers beyond the args, a bare "%", and malformed
 * reports. The second puts each kind of JSON value as the only arg of "<%1>" and checks its
 * one-line text. Parse lets both tables write any JSON value, scalars included, as literal text.
 */
#include "cli/check.h"

#include <gtest/gtest.h>

#include "json/json_util.h"

namespace kalmet {
namespace {

// Any JSON value, scalars included (the strict reader takes only arrays and
// objects at the root).
Json::Value Parse(const std::string& text) {
  // The brackets make any value an array the strict reader accepts, so "7" or "true" parse too;
  // element 0 is then the value itself, and a parse failure is flagged with the offending text.
  const std::string wrapped = "[" + text + "]";
  Json::Value value;
  EXPECT_TRUE(
      ParseJsonStrict(wrapped.data(), wrapped.data() + wrapped.size(), &value))
      << text;
  return value[0];
}

// For "%1%1%%1 100%" with ["v"], the third "%" is followed by "%", not a digit, so it is copied
// and the next "%1" fills, giving "vv%v 100%". For "%99999999999999999999999", `within` turns
// false once the running number passes the one arg, so accumulation stops long before 64 bits
// overflow and the whole run is copied.
TEST(FormatReportTextTest, FillsNumberedPlaceholders) {
  const struct {
    const char* report;
    const char* want;
  } cases[] = {
      {R"({"text":"%1 of the %2 relays. Not reached: %3.",
          "args":[2,3,"a:443, b:443"]})",
       "2 of the 3 relays. Not reached: a:443, b:443."},
      // Twelve args: "%12" is the twelfth, not "%1" and a 2.
      {R"({"text":"%12|%1|%10|%11","args":["a","b","c","d","e","f","g","h",
          "i","j","k","l"]})",
       "l|a|j|k"},
      {R"({"text":"%1 and %2","args":["only"]})", "only and %2"},
      // All digits belong to the placeholder: "%10" with one arg stays.
      {R"({"text":"%10 %1","args":["x"]})", "%10 x"},
      {R"({"text":"%0 %01 %","args":["x"]})", "%0 %01 %"},
      {R"({"text":"%1%1%%1 100%","args":["v"]})", "vv%v 100%"},
      {R"({"text":"%1% busy","args":[37]})", "37% busy"},
      // A value put in is not read again as a placeholder.
      {R"({"text":"%2 %1","args":["a","%1"]})", "%1 a"},
      {R"({"text":"%99999999999999999999999","args":[1]})",
       "%99999999999999999999999"},
      {R"({"text":"no args %1"})", "no args %1"},
      {R"({"text":"empty %1","args":[]})", "empty %1"},
      {R"({"text":"not a list %1","args":{"1":"x"}})", "not a list %1"},
      {R"({"args":[1]})", ""},
      {R"({"text":7,"args":[1]})", ""},
      {R"("just a string")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatReportText(Parse(c.report)), c.want) << c.report;
  }
}

// Integral reals print as digits ("3.0" to "3", "-0.0" to "0", "1e3" to "1000"), while "1e300"
// takes RealText's shortest form "1e+300". Objects come out compact with sorted keys, and null as
// nothing.
TEST(FormatReportTextTest, ValuesOfEveryTypeOnOneLine) {
  const struct {
    const char* arg;
    const char* want;
  } cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"3.0", "3"},
      {"-2.0", "-2"},
      {"-0.0", "0"},
      {"1e3", "1000"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"12.345", "12.345"},
      {"1e300", "1e+300"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"("text")", "text"},
      {R"([1,"two\nlines"])", R"([1,"two\nlines"])"},
      {R"({"b":1,"a":{"c":[]}})", R"({"a":{"c":[]},"b":1})"},
  };
  for (const auto& c : cases) {
    Json::Value report(Json::objectValue);
    // The angle brackets make an empty value visible: null must yield "<>", not a missing
    // placeholder.
    report["text"] = "<%1>";
    report["args"].append(Parse(c.arg));
    EXPECT_EQ(FormatReportText(report), std::string("<") + c.want + ">")
        << c.arg;
  }
}

}  // namespace
}  // namespace kalmet
