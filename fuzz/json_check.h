// An RFC 8259 JSON checker of its own, for the fuzz targets to judge what
// JsonCpp accepts and what the tools write, without asking JsonCpp.
#pragma once

#include <json/json.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace kalmet::fuzz {

/// What the checker saw besides its verdict.
struct JsonCheck {
  bool valid = false;  // exactly one JSON value, white space around it
  char root = 0;       // first character of the value: '{', '[', '"', ...
  int depth = 0;       // deepest nesting of arrays and objects
  bool duplicate_key = false;        // some object repeats a (decoded) name
  bool lone_surrogate = false;       // a \u escape of half a surrogate pair
  bool nul = false;                  // a NUL byte anywhere
  bool raw_control = false;          // a raw byte below 0x20 inside a string
  bool number_leading_zero = false;  // 01, -00
  bool number_bare_minus = false;    // "-" with no digit
  bool number_trailing_dot = false;  // 1. or 1.e5
  bool number_other_lax = false;     // -.5, 1e, 1e+ and other non-numbers
  bool bad_utf8 = false;             // bytes that are not UTF-8
  bool huge_number = false;          // a number too large for a double (1e999)
};

class JsonChecker {
 public:
  JsonChecker(const char* begin, const char* end) : p_(begin), end_(end) {}

  JsonCheck Run() {
    JsonCheck& c = check_;
    for (const char* q = p_; q != end_; ++q) {
      if (*q == '\0') c.nul = true;
    }
    c.bad_utf8 = !IsUtf8(p_, end_);
    SkipSpace();
    if (p_ == end_) return c;
    c.root = *p_;
    bool ok = Value(1);
    SkipSpace();
    parsed_to_end_ = ok && p_ == end_;
    c.valid = parsed_to_end_ && !c.duplicate_key;
    return c;
  }

  // Valid but for repeated names.
  bool RunIgnoringDuplicates() {
    const JsonCheck c = Run();
    return c.valid || (c.duplicate_key && parsed_to_end_);
  }

  static bool IsUtf8(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (s != e) {
      unsigned c = *s++;
      int more;
      std::uint32_t cp;
      if (c < 0x80) continue;
      if (c >= 0xc2 && c <= 0xdf) {
        more = 1, cp = c & 0x1f;
      } else if (c >= 0xe0 && c <= 0xef) {
        more = 2, cp = c & 0x0f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        more = 3, cp = c & 0x07;
      } else {
        return false;
      }
      for (int i = 0; i < more; ++i) {
        if (s == e || (*s & 0xc0) != 0x80) return false;
        cp = cp << 6 | (*s++ & 0x3f);
      }
      if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
          cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return false;
      }
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool Literal(const char* word) {
    for (const char* w = word; *w; ++w) {
      if (p_ == end_ || *p_ != *w) return false;
      ++p_;
    }
    return true;
  }

  bool Value(int depth) {
    if (depth > check_.depth) check_.depth = depth;
    if (depth > 2000) return false;  // the checker's own stack
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"': {
        std::string ignored;
        return String(&ignored);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++p_;
    std::set<std::string> names;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string name;
      if (!String(&name)) return false;
      if (!names.insert(name).second) check_.duplicate_key = true;
      SkipSpace();
      if (p_ == end_ || *p_++ != ':') return false;
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }

  bool Array(int depth) {
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(std::uint32_t* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_ || Hex(*p_) < 0) return false;
      *unit = *unit << 4 | static_cast<std::uint32_t>(Hex(*p_++));
    }
    return true;
  }

  static void AppendUtf8(std::uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // The decoded text goes to `out`, for comparing member names.
  bool String(std::string* out) {
    ++p_;
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) {
        check_.raw_control = true;
        return false;
      }
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          std::uint32_t unit;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xd800 && unit <= 0xdbff && end_ - p_ >= 6 &&
              p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            std::uint32_t low;
            if (Hex4(&low) && low >= 0xdc00 && low <= 0xdfff) {
              AppendUtf8(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00),
                         out);
              break;
            }
            p_ = save;
          }
          if (unit >= 0xd800 && unit <= 0xdfff) {
            check_.lone_surrogate = true;
            // Kept apart from every real character.
            *out += "\\u" + std::to_string(unit);
          } else {
            AppendUtf8(unit, out);
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // RFC 8259 numbers; what only a laxer reader would take is noted.
  bool Number() {
    const char* start = p_;
    // The laxer scan: -?[0-9]*(.[0-9]*)?([eE][+-]?[0-9]*)?
    const char* q = p_;
    if (q != end_ && *q == '-') ++q;
    const char* int_start = q;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
    const char* int_end = q;
    bool dot = false, frac_digits = false, exp = false, exp_digits = false;
    if (q != end_ && *q == '.') {
      dot = true;
      ++q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q, frac_digits = true;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      exp = true;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q, exp_digits = true;
    }
    if (q == start) return false;  // not even a lax number
    p_ = q;
    const std::size_t int_digits =
        static_cast<std::size_t>(int_end - int_start);
    bool ok = true;
    if (int_digits == 0) {
      ok = false;
      if (!dot && !exp && q == start + 1) {
        check_.number_bare_minus = true;
      } else {
        check_.number_other_lax = true;
      }
    } else if (int_digits > 1 && *int_start == '0') {
      ok = false;
      check_.number_leading_zero = true;
    }
    if (ok && dot && !frac_digits) {
      ok = false;
      check_.number_trailing_dot = true;
    }
    if (ok && exp && !exp_digits) {
      ok = false;
      check_.number_other_lax = true;
    }
    if (ok &&
        !std::isfinite(std::strtod(std::string(start, q).c_str(), nullptr))) {
      check_.huge_number = true;
    }
    return ok;
  }

  const char* p_;
  const char* end_;
  JsonCheck check_;
  bool parsed_to_end_ = false;
};

inline JsonCheck CheckJson(const std::string& text) {
  return JsonChecker(text.data(), text.data() + text.size()).Run();
}

/// One JSON text as the writers make it: valid, and ASCII without control
/// characters (so one line; DEL needs no escape in JSON). Written from names
/// that are not UTF-8, two names may come out the same (`names_may_repeat`).
inline bool IsCompactAsciiJson(const std::string& text,
                               bool names_may_repeat = false) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7f) return false;
  }
  JsonChecker checker(text.data(), text.data() + text.size());
  return names_may_repeat ? checker.RunIgnoringDuplicates()
                          : checker.Run().valid;
}

/// Whether every string and member name in `value` is UTF-8: JsonCpp's
/// writer replaces what is not (and may swallow the bytes after it), so only
/// such values can read back unchanged.
inline bool AllUtf8(const Json::Value& value) {
  auto utf8 = [](const std::string& s) {
    return JsonChecker::IsUtf8(s.data(), s.data() + s.size());
  };
  if (value.isString()) return utf8(value.asString());
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (!utf8(name) || !AllUtf8(value[name])) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& child : value) {
      if (!AllUtf8(child)) return false;
    }
  }
  return true;
}

}  // namespace kalmet::fuzz
