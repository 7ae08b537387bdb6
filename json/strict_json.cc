#include "json/strict_json.h"

#include "json/json_util.h"

namespace kalmet {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number token, up to the next character that cannot continue one, must be
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing more.
bool IsJsonNumber(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p != end && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
  }
  return p == end;
}

bool ContinuesWord(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '.' || c == '+' || c == '-' || c == '_';
}

}  // namespace

bool PassesJsonPrecheck(const char* begin, const char* end) {
  bool in_string = false;
  for (const char* p = begin; p != end; ++p) {
    if (*p == '\0') return false;
    if (in_string) {
      // JSON allows control characters in strings only escaped.
      if (static_cast<unsigned char>(*p) < 0x20) return false;
      if (*p == '\\') {
        if (++p == end) break;
        if (static_cast<unsigned char>(*p) < 0x20) return false;
      } else if (*p == '"') {
        in_string = false;
      }
    } else if (*p == '"') {
      in_string = true;
    } else if (*p == '/') {
      return false;
    } else if (*p == ',') {
      // A comma before a closing bracket: JsonCpp lets one through after a
      // member named "", taking the empty name for the object's start.
      const char* next = p + 1;
      while (next != end && (*next == ' ' || *next == '\t' || *next == '\n' ||
                             *next == '\r')) {
        ++next;
      }
      if (next != end && (*next == '}' || *next == ']')) return false;
    } else if (*p == '-' || IsDigit(*p)) {
      const char* start = p;
      while (p + 1 != end && ContinuesWord(p[1])) ++p;
      if (!IsJsonNumber(start, p + 1)) return false;
    } else if (*p == '+' || *p == '.') {
      // JsonCpp reads "+4" as 4 and ".5" might follow; neither is JSON.
      return false;
    } else if (ContinuesWord(*p)) {
      // A literal such as "true" or "null": its letters are not a number.
      while (p + 1 != end && ContinuesWord(p[1])) ++p;
    }
  }
  return true;
}

bool ParsePlainJson(const char* begin, const char* end, Json::Value* out) {
  return PassesJsonPrecheck(begin, end) && ParseJsonStrict(begin, end, out);
}

}  // namespace kalmet
