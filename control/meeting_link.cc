/*
 * Turns meeting and invite links into the object for the "join" command. The app-scheme forms are
 * tried first: the query after the 12-character prefix is split by ParseQuery, TakeServer moves
 * out a percent-decoded, checked "server", and exactly the form's remaining keys must be present,
 * each a valid token. Any other link must be http(s) with "/meet/<token>" before any "?" or "#";
 * its server is taken as written, checking only that something follows "://". Results are built
 * locally and moved to `*out` only on success.
 */
#include "control/meeting_link.h"

#include <cstring>

namespace kalmet {
namespace {

// compare clamps the length to the text, so a text shorter than the prefix just compares unequal.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Returns -1 for any character that is not a hex digit, which PercentDecode treats as failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves a valid "server" out of the query into the link, so that it does not
// count among the keys the form must have.
bool TakeServer(std::map<std::string, std::string>* query, Json::Value* link) {
  auto it = query->find("server");
  if (it == query->end()) return true;
  std::string decoded;
  if (!PercentDecode(it->second, &decoded) || !IsValidServerUrl(decoded)) {
    return false;
  }
  (*link)["server"] = decoded;
  query->erase(it);
  return true;
}

// The value of `key`, or "" (never a valid token) when it is missing.
std::string ValueOf(const std::map<std::string, std::string>& query,
                    const char* key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

}  // namespace

bool ParseQuery(const std::string& text,
                std::map<std::string, std::string>* out) {
  // Pieces gather in a local map, so `*out` keeps its contents on failure.
  std::map<std::string, std::string> result;
  std::size_t start = 0;
  while (true) {
    // A piece runs to the next "&" or the end; a trailing "&" leaves an empty last piece, which
    // the check below refuses.
    std::size_t end = text.find('&', start);
    std::string piece = text.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t eq = piece.find('=');
    // eq == 0 refuses an empty key such as "=1"; a value may be empty or hold more "=", since only
    // the first one splits.
    if (piece.empty() || eq == std::string::npos || eq == 0) return false;
    std::string key = piece.substr(0, eq);
    if (result.count(key) != 0) return false;
    result[key] = piece.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *out = std::move(result);
  return true;
}

bool PercentDecode(const std::string& text, std::string* out) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    // Fewer than two characters after the "%": for "%4" (size 2) at i = 0, 2 >= 2 fails.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%6A" gives 6 * 16 + 10 = 106, the byte 'j'.
    result += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *out = std::move(result);
  return true;
}

bool IsValidToken(const std::string& token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsValidServerUrl(const std::string& url) {
  std::size_t host;
  if (StartsWith(url, "https://")) {
    host = 8;
  } else if (StartsWith(url, "http://")) {
    host = 7;
  } else {
    return false;
  }
  if (host >= url.size() || url[host] == '/' || url[host] == ':') return false;
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    // u < 33 covers space, control characters and NUL, which strchr would otherwise find as the
    // set's terminator; bytes of 127 and above pass.
    if (u < 33 || std::strchr("\"#'<>?@\\", c) != nullptr) return false;
  }
  return true;
}

bool ParseMeetingLink(const std::string& link, Json::Value* out) {
  // Both prefixes are 12 characters, so substr(12) fits either; they are case-sensitive, so
  // "KALMET:" falls through to the web form and fails there.
  const bool meet = StartsWith(link, "kalmet:meet?");
  const bool join = !meet && StartsWith(link, "kalmet:join?");
  if (meet || join) {
    std::map<std::string, std::string> query;
    Json::Value result(Json::objectValue);
    if (!ParseQuery(link.substr(12), &query) || !TakeServer(&query, &result)) {
      return false;
    }
    if (meet) {
      std::string token = ValueOf(query, "token");
      // With "server" already taken out, exactly one key must remain; if it is not "token",
      // ValueOf gives "" and the check fails.
      if (query.size() != 1 || !IsValidToken(token)) return false;
      result["meeting_token"] = token;
    } else {
      std::string uid = ValueOf(query, "uid");
      std::string invite = ValueOf(query, "invite");
      if (query.size() != 2 || !IsValidToken(uid) || !IsValidToken(invite)) {
        return false;
      }
      result["uid"] = uid;
      result["invite"] = invite;
    }
    *out = std::move(result);
    return true;
  }
  if (!StartsWith(link, "https://") && !StartsWith(link, "http://")) {
    return false;
  }
  // Cutting at the first "?" or "#" keeps a "/meet/" inside a query or fragment from being found.
  std::string rest = link.substr(0, link.find_first_of("?#"));
  std::size_t meet_at = rest.find("/meet/");
  if (meet_at == std::string::npos) return false;
  std::string server = rest.substr(0, meet_at);
  std::string token = rest.substr(meet_at + 6);
  // One trailing slash is dropped, so "tok/" becomes "tok", but "//" leaves "/", which fails
  // IsValidToken.
  if (!token.empty() && token.back() == '/') token.pop_back();
  std::size_t scheme = server.find("://");
  if (scheme == std::string::npos || scheme + 3 >= server.size()) return false;
  if (!IsValidToken(token)) return false;
  Json::Value result(Json::objectValue);
  result["server"] = server;
  result["meeting_token"] = token;
  *out = std::move(result);
  return true;
}

}  // namespace kalmet
