// The device check's report texts: a text with numbered placeholders and its
// values. The input is the text, a NUL, then the values as a JSON array (any
// other JSON stands for "args" of another type). The result must be what one
// left-to-right pass of the placeholder rule makes of the text, restated here
// on the digits as written, and every value must come out on one line in a
// form that reads back as itself.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/check.h"
#include "fuzz/json_check.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& got,
                       const std::string& want) {
  std::fprintf(stderr, "report_text_fuzz: %s\n  got:  %s\n  want: %s\n", what,
               got.c_str(), want.c_str());
  std::abort();
}

Json::Value Report(const std::string& text, const Json::Value& args) {
  Json::Value report(Json::objectValue);
  report["text"] = text;
  report["args"] = args;
  return report;
}

// Whether the decimal `digits` (no leading zero) names 1..count, compared as
// text so that no length of digits can overflow.
bool NamesValue(const std::string& digits, std::uint64_t count) {
  const std::string limit = std::to_string(count);
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// What a single value becomes, checked against its type.
std::string ValueText(const Json::Value& arg) {
  Json::Value one(Json::arrayValue);
  one.append(arg);
  const std::string text = FormatReportText(Report("%1", one));
  if (text.find('\n') != std::string::npos ||
      text.find('\r') != std::string::npos) {
    if (!arg.isString()) Fail("a value spans lines", text, "");
  }
  if (arg.isString()) {
    if (text != arg.asString()) Fail("a string changed", text, arg.asString());
  } else if (arg.isNull()) {
    if (!text.empty()) Fail("null is not empty", text, "");
  } else if (arg.isBool()) {
    if (text != (arg.asBool() ? "true" : "false")) Fail("a boolean", text, "");
  } else if (arg.isInt64()) {
    if (text != std::to_string(arg.asInt64())) Fail("an integer", text, "");
  } else if (arg.isUInt64()) {
    if (text != std::to_string(arg.asUInt64())) Fail("an integer", text, "");
  } else if (arg.isDouble()) {
    const double value = arg.asDouble();
    const double back = std::strtod(text.c_str(), nullptr);
    if (!(back == value || (std::isnan(back) && std::isnan(value)))) {
      Fail("a real does not read back", text, "");
    }
  } else if (fuzz::AllUtf8(arg)) {  // else written with U+FFFD
    Json::Value back;
    if (!ParseJsonDefault(text.data(), text.data() + text.size(), &back) ||
        back != arg) {
      Fail("a list or object does not read back", text, "");
    }
  }
  return text;
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  const char* begin = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(begin, 0, size));
  if (nul == nullptr) return 0;
  const std::string text(begin, nul);
  Json::Value args;
  if (!ParseJsonDefault(nul + 1, begin + size, &args)) return 0;

  const std::string got = FormatReportText(Report(text, args));
  if (!args.isArray() || args.empty()) {
    if (got != text) Fail("text without values changed", got, text);
    return 0;
  }
  std::vector<std::string> values;
  for (const Json::Value& arg : args) values.push_back(ValueText(arg));

  std::string want;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    if (text[i] == '%' && end < text.size() && text[end] >= '1' &&
        text[end] <= '9') {
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      const std::string digits = text.substr(i + 1, end - i - 1);
      if (NamesValue(digits, values.size())) {
        want += values[std::stoull(digits) - 1];
      } else {
        want.append(text, i, end - i);
      }
      i = end;
    } else {
      want += text[i++];
    }
  }
  if (got != want) Fail("text differs from the placeholder rule", got, want);
  return 0;
}
