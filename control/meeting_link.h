// Meeting and invite links: the web form "<server>/meet/<token>" and the
// app's own scheme ("kalmet:meet?token=", "kalmet:join?uid=&invite="), turned
// into the args of the "join" control command.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

namespace kalmet {

/// The usage text the join tool answers for a refused link.
inline constexpr const char kLinkFormsText[] =
    "<server>/meet/<token>, kalmet:meet?token=<token> or "
    "kalmet:join?uid=<uid>&invite=<token>";

/// Checks `link` and on success replaces `*out` with the MeetingLink object
/// ("server", "meeting_token", "uid", "invite" as the form gives them). On
/// failure `*out` is left as it was.
bool ParseMeetingLink(const std::string& link, Json::Value* out);

/// Splits "k=v&k2=v2" into a map, keys and values as written. Fails on an
/// empty piece, a piece without "=" after its first character, or a repeated
/// key.
bool ParseQuery(const std::string& text,
                std::map<std::string, std::string>* out);

/// Replaces every "%XY" (hex digits, either case) by its byte; fails on a "%"
/// without two hex digits after it. "+" stays "+".
bool PercentDecode(const std::string& text, std::string* out);

/// 1 to 128 characters, each an ASCII letter or digit, "-" or "_".
bool IsValidToken(const std::string& token);

/// An "http://" or "https://" address whose host starts right after the
/// scheme, with no space, control character or any of "#'<>?@\ in it.
bool IsValidServerUrl(const std::string& url);

}  // namespace kalmet
