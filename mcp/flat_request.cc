/*
 * Reads a JSON-RPC request line without building a Json::Value, accepting only a narrow subset of
 * JSON and returning false on anything else. MatchCompact first tries the one exact compact form.
 * Otherwise ScanObject walks the top object and hands each member to a functor (OnTopMember, then
 * OnParamsMember and OnMetaMember) that records the needed fields as views into the line. Every
 * other value goes through ScanValue, which checks it and skips it. Each scanner advances a shared
 * `const char**` cursor and leaves it just past what it read.
 */
#include "mcp/flat_request.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace kalmet {
namespace {

// Objects nested deeper than this go to the full reader.
constexpr int kMaxDepth = 4;
// A ninth member in any object makes the scan fail; the limit also sizes the array of names used
// to reject duplicates.
constexpr std::size_t kMaxMembers = 8;

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(const char** p, const char* end) {
  while (*p != end && IsJsonSpace(**p)) ++*p;
}

// A string of printable ASCII without escapes, after its opening quote.
bool ScanPlainString(const char** p, const char* end, std::string_view* text) {
  const char* start = *p;
  for (const char* q = start; q != end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *text = std::string_view(start, static_cast<std::size_t>(q - start));
      *p = q + 1;
      return true;
    }
    // Control bytes, non-ASCII bytes and backslashes all fail, so the view is exactly the string's
    // value and nothing ever needs unescaping.
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return false;
}

// An integer of at most 18 digits, so that its text is its value's text.
bool ScanShortInteger(const char** p, const char* end, std::string_view* text) {
  const char* start = *p;
  const char* q = start;
  if (q != end && *q == '-') ++q;
  const char* digits = q;
  while (q != end && *q >= '0' && *q <= '9') ++q;
  const std::size_t count = static_cast<std::size_t>(q - digits);
  // Eighteen digits always fit a signed 64-bit integer; an empty text or a lone "-" has zero
  // digits and fails.
  if (count == 0 || count > 18) return false;
  // Leading zeros and "-0" are rejected, so the text is always JSON's canonical spelling; a lone
  // "0" passes because count is 1 and no sign precedes it.
  if (*digits == '0' && (count > 1 || digits != start)) return false;  // 01, -0
  if (q != end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
  *text = std::string_view(start, static_cast<std::size_t>(q - start));
  *p = q;
  return true;
}

bool ScanLiteral(const char** p, const char* end) {
  for (const char* word : {"true", "false", "null"}) {
    const std::size_t size = std::strlen(word);
    // Only a prefix is compared: in "nullx" the stray "x" fails later, when ScanObject expects a
    // space, a comma or a brace.
    if (static_cast<std::size_t>(end - *p) >= size &&
        std::memcmp(*p, word, size) == 0) {
      *p += size;
      return true;
    }
  }
  return false;
}

// What a member's value turned out to be.
enum class Kind { kString, kInteger, kLiteral, kObject };

bool ScanValue(const char** p, const char* end, int depth, Kind* kind,
               std::string_view* text);

// Skips a member's value.
struct SkipMember {
  bool operator()(std::string_view, const char** p, const char* end,
                  int depth) const {
    Kind kind;
    std::string_view text;
    return ScanValue(p, end, depth, &kind, &text);
  }
};

// The members of an object after its "{", each handed to `on_member`, which
// reads its value. A template, so that the common case is one loop.
template <typename OnMember>
bool ScanObject(const char** p, const char* end, int depth,
                const OnMember& on_member) {
  // The top object is scanned at depth 1 and each nested object at one more, so four levels of
  // objects are read and a fifth fails.
  if (depth > kMaxDepth) return false;
  std::string_view keys[kMaxMembers];
  std::size_t key_count = 0;
  SkipSpace(p, end);
  if (*p != end && **p == '}') {
    ++*p;
    return true;
  }
  for (;;) {
    SkipSpace(p, end);
    if (*p == end || *(*p)++ != '"') return false;
    std::string_view key;
    if (!ScanPlainString(p, end, &key)) return false;
    // A repeated name fails, since otherwise the fields kept would depend on which copy came last.
    for (std::size_t i = 0; i < key_count; ++i) {
      if (keys[i] == key) return false;
    }
    if (key_count == kMaxMembers) return false;
    keys[key_count++] = key;
    SkipSpace(p, end);
    if (*p == end || *(*p)++ != ':') return false;
    SkipSpace(p, end);
    // The member callbacks read **p without a bound check, so the cursor must not be at the end
    // here.
    if (*p == end) return false;
    if (!on_member(key, p, end, depth)) return false;
    SkipSpace(p, end);
    if (*p == end) return false;
    if (**p == '}') {
      ++*p;
      return true;
    }
    if (*(*p)++ != ',') return false;
  }
}

bool ScanValue(const char** p, const char* end, int depth, Kind* kind,
               std::string_view* text) {
  const char c = **p;
  if (c == '"') {
    ++*p;
    *kind = Kind::kString;
    return ScanPlainString(p, end, text);
  }
  if (c == '{') {
    ++*p;
    *kind = Kind::kObject;
    return ScanObject(p, end, depth + 1, SkipMember());
  }
  if (c == 't' || c == 'f' || c == 'n') {
    *kind = Kind::kLiteral;
    return ScanLiteral(p, end);
  }
  *kind = Kind::kInteger;
  return ScanShortInteger(p, end, text);
}

struct OnMetaMember {
  FlatRequest* request;
  bool operator()(std::string_view key, const char** p, const char* end,
                  int depth) const {
    Kind kind;
    std::string_view text;
    if (!ScanValue(p, end, depth, &kind, &text)) return false;
    if (key == "io.modelcontextprotocol/protocolVersion") {
      // A version that is no string: the full reader answers.
      if (kind != Kind::kString) return false;
      request->has_version = true;
      request->version = text;
    } else if (key == "io.modelcontextprotocol/clientCapabilities") {
      request->capabilities_object = kind == Kind::kObject;
    }
    return true;
  }
};

struct OnParamsMember {
  FlatRequest* request;
  bool operator()(std::string_view key, const char** p, const char* end,
                  int depth) const {
    // A `_meta` that is not an object is checked and skipped like any other member, leaving
    // has_version false.
    if (key == "_meta" && **p == '{') {
      ++*p;
      return ScanObject(p, end, depth + 1, OnMetaMember{request});
    }
    return SkipMember()(key, p, end, depth);
  }
};

struct OnTopMember {
  FlatRequest* request;
  bool operator()(std::string_view key, const char** p, const char* end,
                  int depth) const {
    // An object params is read member by member; a string or integer params is accepted and
    // skipped, while a literal such as null fails below.
    if (key == "params" && **p == '{') {
      ++*p;
      request->params_object = true;
      return ScanObject(p, end, depth + 1, OnParamsMember{request});
    }
    Kind kind;
    std::string_view value;
    if (!ScanValue(p, end, depth, &kind, &value)) return false;
    const bool is_string = kind == Kind::kString;
    if (key == "jsonrpc") {
      if (!is_string) return false;
      request->jsonrpc = value;
      request->has_jsonrpc = true;
    } else if (key == "method") {
      if (!is_string) return false;
      request->method = value;
      request->has_method = true;
    } else if (key == "id") {
      if (kind != Kind::kString && kind != Kind::kInteger) return false;
      request->id = value;
      request->id_is_string = is_string;
      request->has_id = true;
    } else if (key == "params" && kind == Kind::kLiteral) {
      return false;
    }
    return true;
  }
};

// {"jsonrpc":"2.0","id":<id>,"method":"<name>"} exactly, members in this
// order and no space: how most hosts write a request without params.
bool MatchCompact(const char* p, const char* end, FlatRequest* request) {
  static constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  static constexpr std::string_view kMethod = R"(,"method":")";
  if (static_cast<std::size_t>(end - p) < kHead.size() ||
      std::memcmp(p, kHead.data(), kHead.size()) != 0) {
    return false;
  }
  p += kHead.size();
  std::string_view id;
  const bool id_is_string = p != end && *p == '"';
  if (id_is_string) {
    ++p;
    if (!ScanPlainString(&p, end, &id)) return false;
  } else if (!ScanShortInteger(&p, end, &id)) {
    return false;
  }
  if (static_cast<std::size_t>(end - p) < kMethod.size() ||
      std::memcmp(p, kMethod.data(), kMethod.size()) != 0) {
    return false;
  }
  p += kMethod.size();
  std::string_view method;
  if (!ScanPlainString(&p, end, &method)) return false;
  // The closing brace must be the line's last byte; anything after it, even a space, leaves the
  // line to the general scan.
  if (end - p != 1 || *p != '}') return false;
  // Offset 12 of kHead is the 2.0 inside its quotes, so jsonrpc views static storage rather than
  // the line.
  request->jsonrpc = kHead.substr(12, 3);
  request->has_jsonrpc = true;
  request->id = id;
  request->id_is_string = id_is_string;
  request->has_id = true;
  request->method = method;
  request->has_method = true;
  return true;
}

}  // namespace

bool ScanFlatRequest(const char* p, const char* end, FlatRequest* request) {
  // MatchCompact writes `request` only after every check passes, so a failed match leaves it
  // untouched and the general scan restarts from the first byte.
  if (MatchCompact(p, end, request)) return true;
  SkipSpace(&p, end);
  if (p == end || *p++ != '{') return false;
  if (!ScanObject(&p, end, 1, OnTopMember{request})) return false;
  SkipSpace(&p, end);
  return p == end;
}

}  // namespace kalmet
