// The shared JSON readers and the typed member reads. Whatever the text: the
// readers never throw; what the strict reader takes the default reader takes
// alike; a value written compactly is one ASCII JSON text that reads back as
// the same value; and each typed read gives the member when it has the type
// asked for and the fallback otherwise.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/json_check.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "json_util_fuzz: %s\n  text: %s\n", what, text.c_str());
  std::abort();
}

// Counts container levels: a scalar is 0, [] is 1, and [{"a":[1]}] is 3.
int Depth(const Json::Value& value) {
  int deepest = 0;
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& child : value) {
      deepest = std::max(deepest, Depth(child));
    }
    return deepest + 1;
  }
  return 0;
}

// JsonInt as its contract words it.
std::int64_t ExpectedInt(const Json::Value& member, std::int64_t fallback) {
  // Integers come back when they fit int64: a uint above 9223372036854775807 falls back, and a
  // real must be finite and whole, so 3.0 gives 3 while 3.5 and 2^63 give the fallback; -2^63
  // itself is taken.
  switch (member.type()) {
    case Json::intValue:
      return member.asInt64();
    case Json::uintValue:
      return member.asUInt64() <= 9223372036854775807u
                 ? static_cast<std::int64_t>(member.asUInt64())
                 : fallback;
    case Json::realValue: {
      const double d = member.asDouble();
      if (std::isfinite(d) && std::floor(d) == d &&
          d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
      return fallback;
    }
    default:
      return fallback;
  }
}

void CheckReads(const Json::Value& object, const std::string& key,
                const std::string& text) {
  // The member is looked up with find, which never adds a member, as the reference for what
  // JsonMember must return.
  const Json::Value* found =
      object.isObject() ? object.find(key.data(), key.data() + key.size())
                        : nullptr;
  const Json::Value& member = JsonMember(object, key.c_str());
  // Names with a NUL byte cannot be asked for through a C string.
  if (key.find('\0') != std::string::npos) return;
  if (found ? member != *found : !member.isNull()) Fail("JsonMember", text);
  // JsonMember must not have added the name to the object while looking it up.
  if (object.isObject() && !found && object.isMember(key)) {
    Fail("JsonMember inserted", text);
  }
  if (JsonString(object, key.c_str()) !=
      (member.isString() ? member.asString() : std::string())) {
    Fail("JsonString", text);
  }
  // Two fallbacks catch a read that returns a fixed value instead of the fallback.
  for (bool fallback : {false, true}) {
    if (JsonBool(object, key.c_str(), fallback) !=
        (member.isBool() ? member.asBool() : fallback)) {
      Fail("JsonBool", text);
    }
  }
  for (std::int64_t fallback : {std::int64_t{0}, std::int64_t{-7}}) {
    if (JsonInt(object, key.c_str(), fallback) !=
        ExpectedInt(member, fallback)) {
      Fail("JsonInt", text);
    }
  }
  // JsonText gives empty text for null, the raw characters of a string, and the compact JSON of
  // anything else.
  const std::string shown = JsonText(member);
  if (member.isNull() && !shown.empty()) Fail("JsonText of null", text);
  if (member.isString() && shown != member.asString()) {
    Fail("JsonText of a string", text);
  }
  if (!member.isNull() && !member.isString() &&
      (shown != CompactJson(member) ||
       !fuzz::IsCompactAsciiJson(shown, !fuzz::AllUtf8(member)))) {
    Fail("JsonText of a value is not its one-line JSON", text);
  }
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* begin = text.data();
  const char* end = begin + text.size();

  // Seeding the output shows whether a failed strict parse wrote to it.
  Json::Value strict("untouched");
  std::string errors;
  const bool strict_ok = ParseJsonStrict(begin, end, &strict, &errors);
  if (!strict_ok && strict != Json::Value("untouched")) {
    Fail("failed strict parse changed the output", text);
  }
  Json::Value value;
  const bool default_ok = ParseJsonDefault(begin, end, &value);
  // Whatever the strict reader accepts, the default reader must accept with an equal value.
  if (strict_ok && (!default_ok || value != strict)) {
    Fail("strict and default readers disagree", text);
  }
  if (!default_ok) return 0;

  const std::string compact = CompactJson(value);
  const bool utf8 = fuzz::AllUtf8(value);
  if (!fuzz::IsCompactAsciiJson(compact, !utf8)) {
    Fail("CompactJson output", text);
  }
  if (PipeJson(value) != compact) Fail("PipeJson differs", text);
  Json::Value back;
  // Only all-UTF-8 values are required to survive the write and read back, since the writer
  // replaces invalid bytes.
  if (utf8 && (!ParseJsonDefault(compact.data(),
                                 compact.data() + compact.size(), &back) ||
               back != value)) {
    Fail("compact JSON reads back as another value", text);
  }
  // By Depth, {"a":[1]} counts 2, so the 250 bound counts container levels, not scalars.
  if (utf8 && (value.isObject() || value.isArray()) && Depth(value) <= 250) {
    Json::Value strict_back;
    if (!ParseJsonStrict(compact.data(), compact.data() + compact.size(),
                         &strict_back) ||
        strict_back != value) {
      Fail("strict reader refuses compact JSON", text);
    }
  }

  // The fixed names probe absent and empty keys, and the object's own names probe present ones,
  // including any that repeat a fixed name.
  std::vector<std::string> keys = {"", "a", "id", "ok"};
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) keys.push_back(name);
  }
  for (const std::string& key : keys) CheckReads(value, key, text);
  // The first element may be any value, so the reads also run on values that are not objects.
  if (value.isArray() && !value.empty()) CheckReads(value[0], "a", text);
  return 0;
}
