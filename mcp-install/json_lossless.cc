/*
 * Checks that a rewritten JSON text still holds every value of the old one. Both texts have any
 * byte-order mark removed and are parsed as plain JSON. The two trees are then walked together,
 * leaving out a single member at the end of a key path. Scalars are compared by the source text
 * each value spans, not by the parsed value: strings as UTF-16 code units and numbers as the
 * numbers they denote. NextCodePoint does the UTF-8 decoding for both the string comparison and
 * IsStrictUtf8.
 */
#include "mcp-install/json_lossless.h"

#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/strict_json.h"

namespace kalmet {
namespace {

// The code point of the UTF-8 sequence at `p`, advancing it; -1 when the
// bytes are not strict UTF-8.
long NextCodePoint(const char*& p, const char* end) {
  // The lead byte is consumed before any check, so `p` has always moved by the time -1 is
  // returned; a byte below 0x80 is ASCII and is its own code point.
  const unsigned char lead = static_cast<unsigned char>(*p++);
  if (lead < 0x80) return lead;
  int more = 0;
  long cp = 0;
  long least = 0;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, and lead bytes
  // from 0xF5 up can only encode values above U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    more = 1, cp = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    more = 2, cp = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    more = 3, cp = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  for (int i = 0; i < more; ++i) {
    if (p == end || (static_cast<unsigned char>(*p) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (static_cast<unsigned char>(*p++) & 0x3f);
  }
  // `least` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it yields -1
  // even though its continuation bytes are well formed.
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return -1;
  }
  return cp;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code units of the JSON string literal [p, end), quotes
// included. False when it is not one.
bool CodeUnits(const char* p, const char* end, std::u16string* units) {
  units->clear();
  if (end - p < 2 || *p != '"' || end[-1] != '"') return false;
  ++p, --end;
  while (p < end) {
    if (*p != '\\') {
      const long cp = NextCodePoint(p, end);
      if (cp < 0) return false;
      // Code points above the BMP become a surrogate pair. For U+1F600, 0x1F600 - 0x10000 =
      // 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0x1F600 & 0x3FF = 0x200 gives 0xDE00.
      if (cp >= 0x10000) {
        units->push_back(
            static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
        units->push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
      } else {
        units->push_back(static_cast<char16_t>(cp));
      }
      continue;
    }
    if (++p == end) return false;
    const char escaped = *p++;
    static const char kFrom[] = "\"\\/bfnrt";
    static const char16_t kTo[] = u"\"\\/\b\f\n\r\t";
    if (escaped != 'u') {
      // strchr also matches the terminating NUL of kFrom, so an escaped NUL byte must be rejected
      // separately.
      const char* found = std::strchr(kFrom, escaped);
      if (escaped == '\0' || found == nullptr) return false;
      units->push_back(kTo[found - kFrom]);
      continue;
    }
    if (end - p < 4) return false;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigit(*p++);
      if (digit < 0) return false;
      unit = unit * 16 + digit;
    }
    units->push_back(static_cast<char16_t>(unit));
  }
  return true;
}

bool IsInteger(const std::string& number) {
  return number.find_first_of(".eE") == std::string::npos;
}

bool SameNumber(std::string a, std::string b) {
  // An integer never equals a real, so 10 and 1e1 count as different even though their values are
  // equal.
  if (IsInteger(a) != IsInteger(b)) return false;
  if (!IsInteger(a)) {
    return std::strtod(a.c_str(), nullptr) == std::strtod(b.c_str(), nullptr);
  }
  // Integer texts are compared as strings, which keeps integers too large for a double exact; only
  // "-0" is folded into "0".
  if (a == "-0") a = "0";
  if (b == "-0") b = "0";
  return a == b;
}

// Holds references only, so both strings must outlive every comparison that uses them.
struct Texts {
  const std::string& old_text;
  const std::string& new_text;
};

// JsonCpp offsets are relative to the exact buffer that was parsed, so `text` must be that same
// buffer.
std::string Span(const std::string& text, const Json::Value& value) {
  return text.substr(static_cast<std::size_t>(value.getOffsetStart()),
                     static_cast<std::size_t>(value.getOffsetLimit() -
                                              value.getOffsetStart()));
}

bool SameScalar(const Texts& texts, const Json::Value& a,
                const Json::Value& b) {
  const std::string old_span = Span(texts.old_text, a);
  const std::string new_span = Span(texts.new_text, b);
  if (a.isString()) {
    std::u16string old_units, new_units;
    return b.isString() &&
           CodeUnits(old_span.data(), old_span.data() + old_span.size(),
                     &old_units) &&
           CodeUnits(new_span.data(), new_span.data() + new_span.size(),
                     &new_units) &&
           old_units == new_units;
  }
  if (a.isNumeric() && !a.isBool()) {
    return b.isNumeric() && !b.isBool() && SameNumber(old_span, new_span);
  }
  // Booleans and null are left here, where the parsed values themselves are compared.
  return a.type() == b.type() && a == b;
}

// `skip` is the member to pass over at the end of the key path, or null.
bool SameValue(const Texts& texts, const Json::Value& a, const Json::Value& b,
               const std::vector<std::string>& keys, std::size_t depth,
               const std::string* skip) {
  if (a.isObject()) {
    if (!b.isObject()) return false;
    for (const std::string& name : a.getMemberNames()) {
      // A member is on the path when it matches the key at this depth. Only that member passes
      // `skip` down; every other branch is compared in full.
      const bool on_path =
          skip != nullptr && depth < keys.size() && name == keys[depth];
      // With keys {"mcpServers"} and skip "kalmet", "mcpServers" is on the path at depth 0, and at
      // depth 1 (== keys.size()) its "kalmet" member is passed over.
      if (skip != nullptr && depth == keys.size() && name == *skip) continue;
      const Json::Value* other = b.find(name.data(), name.data() + name.size());
      // Only members of `a` are looked up in `b`, so members present only in the new text are
      // allowed.
      if (other == nullptr || !SameValue(texts, a[name], *other, keys,
                                         depth + 1, on_path ? skip : nullptr)) {
        return false;
      }
    }
    return true;
  }
  if (a.isArray()) {
    if (!b.isArray() || a.size() != b.size()) return false;
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
      // Array elements are never passed `skip`, so a key path cannot go through an array.
      if (!SameValue(texts, a[i], b[i], keys, depth + 1, nullptr)) return false;
    }
    return true;
  }
  return SameScalar(texts, a, b);
}

// JsonCpp counts offsets from after a byte-order mark.
std::string WithoutBom(const std::string& text) {
  // Offsets are taken from these stripped copies, so the same copies must be kept in Texts.
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

}  // namespace

bool IsStrictUtf8(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (NextCodePoint(p, end) < 0) return false;
  }
  return true;
}

bool ReadsBackUnchanged(const std::string& old_text,
                        const std::string& new_text,
                        const std::vector<std::string>& skip_keys,
                        const std::string& skip_name) {
  // Only the new text must be strict UTF-8; the old text only has to parse.
  if (!IsStrictUtf8(new_text)) return false;
  const std::string old_json = WithoutBom(old_text);
  const std::string new_json = WithoutBom(new_text);
  Json::Value before, after;
  if (!ParsePlainJson(old_json.data(), old_json.data() + old_json.size(),
                      &before) ||
      !ParsePlainJson(new_json.data(), new_json.data() + new_json.size(),
                      &after)) {
    return false;
  }
  // Built from the BOM-stripped copies that were actually parsed, so the Span offsets line up with
  // them.
  const Texts texts{old_json, new_json};
  return SameValue(texts, before, after, skip_keys, 0, &skip_name);
}

bool HasFewEnoughValues(const std::string& text) {
  std::size_t separators = 0;
  for (char c : text) {
    // Each of these characters roughly marks another value, so the count bounds the number of tree
    // nodes before any parse happens.
    if (c == ',' || c == ':' || c == '=' || c == '[' || c == '{') {
      if (++separators > kMaxConfigValues) return false;
    }
  }
  return true;
}

}  // namespace kalmet
