// The one-line text forms of the records the meeting application sends:
// chat messages, caption lines and events, and the number words that pick
// them by id.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace kalmet {

/// The member `key` of `object` as one line of text (JsonText): "" when
/// missing, numbers and booleans in their JSON form, arrays and objects as
/// compact JSON.
std::string MemberText(const Json::Value& object, const char* key);

/// The member `key` as an unsigned integer; 0 when missing or of another
/// kind.
std::uint64_t MemberCount(const Json::Value& object, const char* key);

/// Reads `word` as an unsigned decimal id: only digits (so not empty and
/// beginning with a digit), at most 18446744073709551615.
bool ParseIdWord(const std::string& word, std::uint64_t* value);

/// A record's "id" as decimal text: an unsigned integer as such, "0" when it
/// is missing or null, any other value as JsonText shows it.
std::string IdText(const Json::Value& record);

/// "[id] time name: text" for one chat message, without the line end. The
/// name follows the display-name rule, with " via CLI" for "from_cli".
std::string ChatLine(const Json::Value& message);

/// "[id] time name: text" for one caption line, without the line end.
std::string CaptionLine(const Json::Value& caption);

/// "[id] time type" and at most one detail for one event, without the line
/// end.
std::string EventLine(const Json::Value& event);

}  // namespace kalmet
