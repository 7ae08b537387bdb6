#include "cli/records.h"

#include <limits>

#include "json/json_util.h"
#include "platform/text_util.h"

namespace kalmet {
namespace {

// The sender's name as the display-name rule gives it.
std::string DisplayName(const Json::Value& record, const char* who) {
  std::string name = MemberText(JsonMember(record, who), "name");
  if (JsonBool(record, "me")) {
    return name.empty() ? "You" : name + " (you)";
  }
  return name.empty() ? "Someone who left" : name;
}

std::string ItemLine(const Json::Value& record, const std::string& name) {
  return "[" + IdText(record) + "] " + MemberText(record, "time") + " " + name +
         ": " + MemberText(record, "text");
}

// " key=value" for each of `keys` that `object` holds, in that order.
std::string HeldMembers(const Json::Value& object,
                        std::initializer_list<const char*> keys) {
  std::string text;
  for (const char* key : keys) {
    if (object.isMember(key))
      text += std::string(" ") + key + "=" + MemberText(object, key);
  }
  return text;
}

std::string EventDetail(const Json::Value& event) {
  if (!event.isObject()) return "";
  if (event.isMember("role")) return " as " + MemberText(event, "role");
  const Json::Value& contact = JsonMember(event, "contact");
  if (contact.isObject()) {
    return " " + MemberText(contact, "email") +
           HeldMembers(contact, {"name", "status"});
  }
  if (event.isMember("message")) {
    const Json::Value& message = JsonMember(event, "message");
    return " " + MemberText(JsonMember(message, "author"), "name") + ": " +
           MemberText(message, "text");
  }
  const Json::Value& participant = JsonMember(event, "participant");
  if (participant.isObject()) {
    return " " + MemberText(participant, "id") +
           HeldMembers(participant, {"name", "email", "privileges", "mic",
                                     "ai_screen_access"});
  }
  return "";
}

}  // namespace

// Printed members read through JsonText, so a value of an unexpected type
// (a number, an array) still shows on the one line instead of failing.
std::string MemberText(const Json::Value& object, const char* key) {
  return JsonText(JsonMember(object, key));
}

std::uint64_t MemberCount(const Json::Value& object, const char* key) {
  const Json::Value& member = JsonMember(object, key);
  return member.isUInt64() && !member.isBool() ? member.asUInt64() : 0;
}

bool ParseIdWord(const std::string& word, std::uint64_t* value) {
  return platform::ParseDecimal(word, std::numeric_limits<std::uint64_t>::max(),
                                value);
}

std::string IdText(const Json::Value& record) {
  const Json::Value& id = JsonMember(record, "id");
  if (id.isNull()) return "0";
  if (id.isUInt64() && !id.isBool()) return std::to_string(id.asUInt64());
  // Not an id at all; shown rather than hidden behind a made-up number.
  return JsonText(id);
}

std::string ChatLine(const Json::Value& message) {
  std::string name = DisplayName(message, "author");
  if (JsonBool(message, "from_cli")) name += " via CLI";
  return ItemLine(message, name);
}

std::string CaptionLine(const Json::Value& caption) {
  return ItemLine(caption, DisplayName(caption, "speaker"));
}

std::string EventLine(const Json::Value& event) {
  return "[" + IdText(event) + "] " + MemberText(event, "time") + " " +
         MemberText(event, "type") + EventDetail(event);
}

}  // namespace kalmet
