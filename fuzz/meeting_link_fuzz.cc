// ParseMeetingLink and its steps on any text. A refused link leaves the
// output alone; an accepted one gives only valid tokens and a usable server,
// in the shape its form says, and the link rebuilt from that result (its
// server percent-encoded) parses to the same result.

#include <json/json.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "control/meeting_link.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& link) {
  std::fprintf(stderr, "meeting_link_fuzz: %s\n  link: %s\n", what,
               link.c_str());
  std::abort();
}

// If text is shorter than prefix, compare takes all of text and the two differ, so the result is
// false; an empty prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Restates the token rule: 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'. isalnum can
// depend on the locale for bytes above 0x7F, so the second test keeps the rule ASCII-only.
bool TokenChars(const std::string& token) {
  if (token.empty() || token.size() > 128) return false;
  for (unsigned char c : token) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (c >= 0x80) return false;
  }
  return true;
}

// Encodes every byte as uppercase %XX, letters included, so the output is three times the input's
// length; for example "a/" becomes "%61%2F", and empty text stays empty.
std::string EncodeAll(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool ServerUsable(const std::string& server) {
  std::size_t host;
  if (StartsWith(server, "https://")) {
    host = 8;
  } else if (StartsWith(server, "http://")) {
    host = 7;
  } else {
    return false;
  }
  if (server.size() <= host || server[host] == '/' || server[host] == ':') {
    return false;
  }
  // Scans the whole string, scheme included. It refuses spaces, control bytes and the listed
  // characters, so no query, fragment or user part can appear; bytes of 0x80 and above pass.
  for (unsigned char c : server) {
    if (c < 33 || std::strchr("\"#'<>?@\\", c) != nullptr) return false;
  }
  return true;
}

// An accepted result must be an object holding only string members named server, meeting_token,
// uid or invite. A canonical link is then rebuilt from it, and that link must parse back to an
// equal result.
void CheckAccepted(const std::string& link, const Json::Value& out) {
  if (!out.isObject()) Fail("result is not an object", link);
  for (const std::string& name : out.getMemberNames()) {
    if (name != "server" && name != "meeting_token" && name != "uid" &&
        name != "invite") {
      Fail("unknown member", link);
    }
    if (!out[name].isString()) Fail("member is not a string", link);
  }
  // Only these two prefixes mark the app forms; any other accepted link is checked as a web link.
  const bool meet = StartsWith(link, "kalmet:meet?");
  const bool join = StartsWith(link, "kalmet:join?");
  // get with a default gives an empty server when the member is absent.
  const std::string server = out.get("server", "").asString();
  std::string rebuilt;
  if (join) {
    if (!TokenChars(out["uid"].asString()) ||
        !TokenChars(out["invite"].asString()) ||
        out.isMember("meeting_token")) {
      Fail("invite link result", link);
    }
    rebuilt = "kalmet:join?invite=" + out["invite"].asString() +
              "&uid=" + out["uid"].asString();
  } else {
    if (!TokenChars(out["meeting_token"].asString()) || out.isMember("uid") ||
        out.isMember("invite")) {
      Fail("meeting link result", link);
    }
    rebuilt = meet ? "kalmet:meet?token=" + out["meeting_token"].asString()
                   : server + "/meet/" + out["meeting_token"].asString();
  }
  // In the app forms the server is optional. When present it is fully percent-encoded, so the
  // round trip also exercises decoding inside the parser.
  if (meet || join) {
    if (out.isMember("server")) {
      if (!ServerUsable(server)) Fail("unusable server", link);
      rebuilt += "&server=" + EncodeAll(server);
    }
  } else {
    if (!StartsWith(link, "https://") && !StartsWith(link, "http://")) {
      Fail("accepted a link of no form", link);
    }
    // The server must contain "://" and at least one character after it.
    const std::size_t scheme = server.find("://");
    if (scheme == std::string::npos || scheme + 3 >= server.size()) {
      Fail("web link without a host", link);
    }
    // What follows the token is nothing, one "/", a query or a fragment.
    if (!StartsWith(link, rebuilt))
      Fail("web link result not its prefix", link);
    std::string rest = link.substr(rebuilt.size());
    if (StartsWith(rest, "/")) rest.erase(0, 1);
    if (!rest.empty() && rest[0] != '?' && rest[0] != '#') {
      Fail("web link with text after its token", link);
    }
  }
  Json::Value again;
  if (!ParseMeetingLink(rebuilt, &again)) Fail("rebuilt link refused", link);
  if (again != out) Fail("rebuilt link gives another result", link);
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  const std::string link(reinterpret_cast<const char*>(data), size);

  // out starts as the string "untouched" so that any write made by a refused parse shows up.
  Json::Value out("untouched");
  if (ParseMeetingLink(link, &out)) {
    CheckAccepted(link, out);
  } else if (out != Json::Value("untouched")) {
    Fail("refused link changed the output", link);
  }

  // The steps on their own.
  std::string decoded;
  // Decoding the fully encoded link must give back every byte exactly, NUL and high bytes
  // included.
  if (!PercentDecode(EncodeAll(link), &decoded) || decoded != link) {
    Fail("percent round trip", link);
  }
  // Each %XX yields one byte and other bytes pass through one for one, so decoding can never
  // lengthen the text.
  if (PercentDecode(link, &decoded) && decoded.size() > link.size()) {
    Fail("decoding grew the text", link);
  }
  if (IsValidToken(link) != TokenChars(link)) Fail("IsValidToken", link);
  if (IsValidServerUrl(link) != ServerUsable(link)) {
    Fail("IsValidServerUrl", link);
  }
  // pieces is one more than the number of '&'. An accepted query must give one map entry per
  // piece, so two pieces with the same key cannot both be accepted; "a=1&b=2" must give 2 entries.
  std::map<std::string, std::string> query;
  if (ParseQuery(link, &query)) {
    std::size_t pieces = 1;
    for (char c : link) pieces += c == '&';
    if (query.size() != pieces) Fail("query lost a piece", link);
    for (const auto& [key, value] : query) {
      if (key.empty() || key.find('&') != std::string::npos ||
          key.find('=') != std::string::npos ||
          value.find('&') != std::string::npos) {
        Fail("query piece split wrongly", link);
      }
      // Each entry must appear literally in the input as key=value.
      const std::string piece = key + "=" + value;
      if (link.find(piece) == std::string::npos) Fail("query piece", link);
    }
  }
  return 0;
}
