// The only file that includes toml++: it is large to compile, and its
// internal checks are configured here alone (two configurations in one
// program would break the one-definition rule of its inline functions).
#include "mcp-install/toml_check.h"

#include <string_view>

#include "mcp-install/json_lossless.h"

namespace kalmet {
namespace {

// Thrown out of toml++ when one of its internal checks fails.
struct TomlCheckFailed {};

}  // namespace

[[noreturn]] void FailTomlCheck();

}  // namespace kalmet

// With NDEBUG, toml++ drops its internal checks, and under clang turns them
// into assumptions the optimiser acts on: input that breaks one would be
// undefined behaviour. Here each stays a check, and a failed one abandons the
// parse as an exception (toml++ unwinds cleanly, as it does for its own
// errors when built with exceptions).
#ifdef NDEBUG
#define KALMET_TOML_HAD_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::kalmet::FailTomlCheck())
#include <toml++/toml.h>
#ifdef KALMET_TOML_HAD_NDEBUG
#define NDEBUG
#undef KALMET_TOML_HAD_NDEBUG
#endif

namespace kalmet {

void FailTomlCheck() { throw TomlCheckFailed(); }

namespace {

// toml++ 3.3 reaches __builtin_unreachable() when it asks whether a code
// point from U+00A1 to U+0499, U+2C5E to U+3057 (but U+3000) or U+FB26 to
// U+FEFE is whitespace. Before parsing, each of those becomes U+F0000 plus
// itself, a private-use code point that it cannot ask about: TOML allows
// non-ASCII text only in strings and comments, where one such character
// stands for another. Only a quoted key holding such a private-use code
// point could then clash with another, and the file is then left as is.
bool IsUnsafe(unsigned cp) {
  return (cp >= 0xa1 && cp <= 0x499) ||
         (cp >= 0x2c5e && cp <= 0x3057 && cp != 0x3000) ||
         (cp >= 0xfb26 && cp <= 0xfefe);
}

void AppendPrivateUse(unsigned cp, std::string* out) {
  const unsigned mapped = 0xf0000 + cp;
  out->push_back(static_cast<char>(0xf0 | (mapped >> 18)));
  out->push_back(static_cast<char>(0x80 | ((mapped >> 12) & 0x3f)));
  out->push_back(static_cast<char>(0x80 | ((mapped >> 6) & 0x3f)));
  out->push_back(static_cast<char>(0x80 | (mapped & 0x3f)));
}

std::string WithoutUnsafeCodePoints(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = [&](std::size_t at) -> unsigned {
      return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    };
    const unsigned lead = byte(i);
    unsigned cp = 0;
    std::size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf && (byte(i + 1) & 0xc0) == 0x80) {
      cp = ((lead & 0x1f) << 6) | (byte(i + 1) & 0x3f);
      length = 2;
    } else if (lead >= 0xe1 && lead <= 0xef && (byte(i + 1) & 0xc0) == 0x80 &&
               (byte(i + 2) & 0xc0) == 0x80) {
      cp = ((lead & 0x0f) << 12) | ((byte(i + 1) & 0x3f) << 6) |
           (byte(i + 2) & 0x3f);
      length = 3;
    }
    if (length == 0 || !IsUnsafe(cp)) {
      out.push_back(text[i]);
      continue;
    }
    AppendPrivateUse(cp, &out);
    i += length - 1;
  }
  return out;
}

// What toml++ would build from a text, counted without building it: a
// scanner that follows TOML's lexical rules (strings, comments, keys,
// arrays, inline tables) closely enough that whatever toml++ parses without
// error is counted. Where toml++ would stop at an error, counting beyond it
// may be too high, never too low. Text whose structure no TOML parser takes
// is malformed, and toml++ never sees it: among such text are the table
// headers whose key starts with neither a key character nor a quote, which
// toml++ 3.3 only asserts against.
class TomlScanner {
 public:
  enum class Verdict { kWithin, kMalformed, kTooLarge };

  explicit TomlScanner(std::string_view text) : text_(text) {}

  Verdict Run() {
    for (char c : text_) {
      if (c == ',' || c == ':' || c == '=' || c == '[' || c == '{') ++values_;
    }
    if (values_ > kMaxConfigValues) return Verdict::kTooLarge;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    while (Statement()) {
    }
    return verdict_;
  }

 private:
  static bool IsBareKey(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  static bool EndsScalar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' ||
           c == ']' || c == '}' || c == '#';
  }

  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  bool Malformed() {
    verdict_ = Verdict::kMalformed;
    return false;
  }
  bool TooLarge() {
    verdict_ = Verdict::kTooLarge;
    return false;
  }
  bool Deep(std::size_t depth) { return depth <= kMaxTomlDepth || TooLarge(); }
  bool TableStep() { return ++table_steps_ <= kMaxTomlTableSteps; }

  void SkipBlanks() {
    while (Peek() == ' ' || Peek() == '\t') ++at_;
  }
  bool SkipLineBreak() {
    if (Peek() == '\n') return ++at_, true;
    if (Peek() == '\r' && Peek(1) == '\n') return at_ += 2, true;
    return false;
  }
  void SkipComment() {
    while (!AtEnd() && Peek() != '\n' && Peek() != '\r') ++at_;
  }
  // Blanks, line breaks and comments, as between the values of an array.
  void SkipSpace() {
    for (;;) {
      SkipBlanks();
      if (Peek() == '#') SkipComment();
      if (!SkipLineBreak()) return;
    }
  }
  // Blanks, a comment, then the end of the line or of the text.
  bool LineEnd() {
    SkipBlanks();
    if (Peek() == '#') SkipComment();
    return AtEnd() || SkipLineBreak() || Malformed();
  }

  // A string of any of the four kinds; `in_key` refuses multi-line ones.
  bool String(bool in_key) {
    const char quote = Peek();
    const bool basic = quote == '"';
    if (Peek(1) == quote && Peek(2) == quote) {
      if (in_key) return Malformed();
      at_ += 3;
      while (!AtEnd()) {
        if (basic && Peek() == '\\') {
          at_ += 2;
          continue;
        }
        if (Peek() != quote) {
          ++at_;
          continue;
        }
        std::size_t run = 0;
        while (Peek(run) == quote) ++run;
        // Up to two quotes before the closing three belong to the string.
        at_ += run > 5 ? 5 : run;
        if (run >= 3) return true;
      }
      return Malformed();
    }
    ++at_;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\n' || c == '\r') break;
      if (basic && c == '\\') {
        if (Peek(1) == '\n' || Peek(1) == '\r') break;
        at_ += 2;
        continue;
      }
      ++at_;
      if (c == quote) return true;
    }
    return Malformed();
  }

  // A key of bare or quoted segments joined by dots; `segments` counts them.
  bool Key(std::size_t* segments) {
    *segments = 0;
    for (;;) {
      if (IsBareKey(Peek())) {
        while (IsBareKey(Peek())) ++at_;
      } else if (Peek() == '"' || Peek() == '\'') {
        if (!String(true)) return false;
      } else {
        return Malformed();
      }
      ++*segments;
      SkipBlanks();
      if (Peek() != '.') return true;
      ++at_;
      if (++values_ > kMaxConfigValues || !TableStep()) return TooLarge();
      SkipBlanks();
    }
  }

  // `key = value` where the key's first segment sits at `depth` + 1.
  bool KeyValue(std::size_t depth) {
    std::size_t segments = 0;
    if (!Key(&segments) || !Deep(depth + segments)) return false;
    SkipBlanks();
    if (Peek() != '=') return Malformed();
    ++at_;
    SkipBlanks();
    return Value(depth + segments);
  }

  bool Value(std::size_t depth) {
    if (!Deep(depth)) return false;
    switch (Peek()) {
      case '"':
      case '\'':
        return String(false);
      case '[':
        return Array(depth);
      case '{':
        return InlineTable(depth);
      default:
        return Scalar();
    }
  }

  bool Array(std::size_t depth) {
    ++at_;
    for (;;) {
      SkipSpace();
      if (Peek() == ']') return ++at_, true;
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Peek() == ',') {
        ++at_;
      } else if (Peek() == ']') {
        return ++at_, true;
      } else {
        return Malformed();
      }
    }
  }

  // TOML 1.0: on one line, no comma after the last pair.
  bool InlineTable(std::size_t depth) {
    ++at_;
    SkipBlanks();
    if (Peek() == '}') return ++at_, true;
    for (;;) {
      if (!KeyValue(depth)) return false;
      SkipBlanks();
      if (Peek() == '}') return ++at_, true;
      if (Peek() != ',') return Malformed();
      ++at_;
      SkipBlanks();
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // YYYY-MM-DD, by its shape.
  static bool IsDate(std::string_view token) {
    if (token.size() != 10) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (i == 4 || i == 7 ? token[i] != '-' : !IsDigit(token[i])) {
        return false;
      }
    }
    return true;
  }

  // A number, date, time, boolean, inf or nan, up to what ends a value;
  // toml++ judges its characters. A local date followed by a space and a
  // digit goes on as a date-time, as toml++ reads it.
  bool Scalar() {
    const std::size_t start = at_;
    while (!AtEnd() && !EndsScalar(Peek())) ++at_;
    if (at_ == start) return Malformed();
    const std::string_view token = text_.substr(start, at_ - start);
    if (IsDate(token) && Peek() == ' ' && IsDigit(Peek(1))) {
      ++at_;
      while (!AtEnd() && !EndsScalar(Peek())) ++at_;
    }
    // toml++ 3.3 asserts that a digit follows the T of a date-time.
    if (token.size() > 10 && IsDate(token.substr(0, 10)) &&
        (token[10] == 'T' || token[10] == 't') &&
        (token.size() == 11 || !IsDigit(token[11]))) {
      return Malformed();
    }
    return true;
  }

  // `[a.b]` or `[[a.b]]`; sets the depth of the keys that follow.
  bool Header() {
    ++at_;
    const bool array = Peek() == '[';
    if (array) ++at_;
    SkipBlanks();
    std::size_t segments = 0;
    if (!TableStep()) return TooLarge();
    if (!Key(&segments)) return false;
    SkipBlanks();
    if (Peek() != ']') return Malformed();
    ++at_;
    if (array && Peek() != ']') return Malformed();
    if (array) ++at_;
    table_depth_ = 2 * segments;
    return Deep(table_depth_) && LineEnd();
  }

  // One line at the top level: blank, a comment, a header or a key/value
  // pair (whose value may span lines). False at the end or on a verdict.
  bool Statement() {
    SkipBlanks();
    if (AtEnd()) return false;
    if (SkipLineBreak()) return true;
    if (Peek() == '#') return LineEnd();
    if (Peek() == '[') return Header();
    if (IsBareKey(Peek()) || Peek() == '"' || Peek() == '\'') {
      return KeyValue(table_depth_) && LineEnd();
    }
    return Malformed();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  std::size_t table_steps_ = 0;
  std::size_t table_depth_ = 0;
  Verdict verdict_ = Verdict::kWithin;
};

}  // namespace

TomlServers InspectToml(const std::string& text, std::string* reason) {
  const std::string safe = WithoutUnsafeCodePoints(text);
  switch (TomlScanner(safe).Run()) {
    case TomlScanner::Verdict::kWithin:
      break;
    case TomlScanner::Verdict::kMalformed:
      return TomlServers::kInvalid;
    case TomlScanner::Verdict::kTooLarge:
      return TomlServers::kTooLarge;
  }
  toml::parse_result parsed;
  try {
    parsed = toml::parse(std::string_view(safe));
  } catch (const TomlCheckFailed&) {
    return TomlServers::kInvalid;
  }
  if (!parsed) return TomlServers::kInvalid;
  const toml::node* servers = parsed.table().get("mcp_servers");
  if (servers == nullptr) return TomlServers::kExtendable;
  const toml::table* table = servers->as_table();
  if (table == nullptr) {
    *reason = "\"mcp_servers\" is not a table";
    return TomlServers::kNotExtendable;
  }
  if (table->contains("kalmet")) return TomlServers::kHasKalmet;
  if (table->is_inline()) {
    *reason = "\"mcp_servers\" is an inline table";
    return TomlServers::kNotExtendable;
  }
  return TomlServers::kExtendable;
}

}  // namespace kalmet
