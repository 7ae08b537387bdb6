// The text forms of chat messages, captions and events, and id words. The
// first byte picks the form, the rest is the record as the application sends
// it (any JSON). Each line must be exactly what the line rules make of the
// record, built here from the JSON alone; an id word is taken exactly when it
// is an unsigned decimal that fits 64 bits.

#include <json/json.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/records.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

// Prints the produced and the expected text, then aborts so the fuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const std::string& got,
                       const std::string& want) {
  std::fprintf(stderr, "records_fuzz: %s\n  got:  %s\n  want: %s\n", what,
               got.c_str(), want.c_str());
  std::abort();
}

// Returns one shared null when the value is not an object or lacks the key. This lets lookups such
// as Get(Get(r, "author"), "name") chain through missing or non-object levels and end in null.
const Json::Value& Get(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() && object.isMember(key) ? object[key] : kNull;
}

// A value as text: strings as they are, null empty, the rest compact JSON.
std::string Text(const Json::Value& value) {
  if (value.isNull()) return "";
  if (value.isString()) return value.asString();
  return CompactJson(value);
}

// A missing id gives "0", and a non-negative integer prints as unsigned decimal. A real with an
// unsigned integer value also prints that way, so 5.0 gives "5". Everything else goes through
// Text, so a string id prints as written.
std::string Id(const Json::Value& record) {
  const Json::Value& id = Get(record, "id");
  if (id.isNull()) return "0";
  if (id.type() == Json::uintValue ||
      (id.type() == Json::intValue && id.asInt64() >= 0)) {
    return std::to_string(id.asUInt64());
  }
  // A real holding an unsigned integer counts as one too.
  if (id.type() == Json::realValue && id.isUInt64()) {
    return std::to_string(id.asUInt64());
  }
  return Text(id);
}

// The name comes from record[who].name, and an empty text counts as no name. When "me" is true the
// result is "You" or, for example, "Ann (you)"; otherwise an empty name gives "Someone who left".
std::string Name(const Json::Value& record, const char* who) {
  const std::string name = Text(Get(Get(record, who), "name"));
  const Json::Value& me = Get(record, "me");
  if (me.isBool() && me.asBool()) return name.empty() ? "You" : name + " (you)";
  return name.empty() ? "Someone who left" : name;
}

// Appends " key=value" for each present key, in the order given. For example {"name":"A"} with
// {"name","status"} gives " name=A". Callers pass only objects.
std::string Held(const Json::Value& object,
                 std::initializer_list<const char*> keys) {
  std::string text;
  for (const char* key : keys) {
    if (object.isMember(key)) {
      text += std::string(" ") + key + "=" + Text(object[key]);
    }
  }
  return text;
}

// The first branch that matches decides the text: role, then a contact object, then a message
// member, then a participant object. For example {"type":"x","role":"host"} gives " as host".
std::string Detail(const Json::Value& event) {
  if (!event.isObject()) return "";
  if (event.isMember("role")) return " as " + Text(event["role"]);
  if (event["contact"].isObject()) {
    const Json::Value& contact = event["contact"];
    return " " + Text(Get(contact, "email")) +
           Held(contact, {"name", "status"});
  }
  if (event.isMember("message")) {
    const Json::Value& message = event["message"];
    return " " + Text(Get(Get(message, "author"), "name")) + ": " +
           Text(Get(message, "text"));
  }
  if (event["participant"].isObject()) {
    const Json::Value& p = event["participant"];
    return " " + Text(Get(p, "id")) +
           Held(p, {"name", "email", "privileges", "mic", "ai_screen_access"});
  }
  return "";
}

void Expect(const std::string& got, const std::string& want) {
  if (got != want) Fail("line differs from the rules", got, want);
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // First byte mod 4 equal to 3 selects the id-word test. value is preset to 12345 so that a write
  // made during a refusal can be seen.
  if (data[0] % 4 == 3) {
    std::uint64_t value = 12345;
    const bool ok = ParseIdWord(rest, &value);
    std::uint64_t want = 0;
    // digits is false for empty text or any non-digit, which refuses "" and "+1". from_chars alone
    // would accept a leading '+'? No, but it would stop early on trailing text, so digits also
    // rejects "12a".
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), want);
    // A word fits only if all of it is digits and from_chars consumed all of it without error. So
    // "007" is taken as 7, while "18446744073709551616" is out of range and refused.
    const bool fits =
        digits && error == std::errc() && end == rest.data() + rest.size();
    if (ok != fits) Fail("ParseIdWord verdict", rest, fits ? "take" : "refuse");
    if (ok && value != want) Fail("ParseIdWord value", rest, "");
    if (!ok && value != 12345) Fail("refused word changed the value", rest, "");
    return 0;
  }
  Json::Value record;
  if (!ParseJsonDefault(rest.data(), rest.data() + rest.size(), &record)) {
    return 0;
  }
  // All reading goes through a const reference, so no lookup can add a member to the record
  // between checks.
  const Json::Value& record_ref = record;
  // Every line starts with "[id] time".
  std::string head =
      "[" + Id(record_ref) + "] " + Text(Get(record_ref, "time"));
  if (IdText(record_ref) != Id(record_ref)) {
    Fail("IdText", IdText(record_ref), Id(record_ref));
  }
  switch (data[0] % 4) {
    case 0: {
      std::string name = Name(record_ref, "author");
      const Json::Value& cli = Get(record_ref, "from_cli");
      // A chat author gets " via CLI" only when from_cli is the boolean true.
      if (cli.isBool() && cli.asBool()) name += " via CLI";
      Expect(ChatLine(record_ref),
             head + " " + name + ": " + Text(Get(record_ref, "text")));
      break;
    }
    case 1:
      Expect(CaptionLine(record_ref), head + " " + Name(record_ref, "speaker") +
                                          ": " + Text(Get(record_ref, "text")));
      break;
    case 2:
      Expect(EventLine(record_ref),
             head + " " + Text(Get(record_ref, "type")) + Detail(record_ref));
      break;
  }
  // MemberCount of "id" must be the id's value when it holds an unsigned 64-bit number and is not
  // a boolean, and 0 otherwise.
  const std::uint64_t count = MemberCount(record_ref, "id");
  const Json::Value& id = Get(record_ref, "id");
  if (count != (id.isUInt64() && !id.isBool() ? id.asUInt64() : 0)) {
    Fail("MemberCount", std::to_string(count), "");
  }
  return 0;
}
