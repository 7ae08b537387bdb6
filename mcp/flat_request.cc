#include "mcp/flat_request.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace kalmet {
namespace {

// Objects nested deeper than this go to the full reader.
constexpr int kMaxDepth = 4;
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
  if (count == 0 || count > 18) return false;
  if (*digits == '0' && (count > 1 || digits != start)) return false;  // 01, -0
  if (q != end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
  *text = std::string_view(start, static_cast<std::size_t>(q - start));
  *p = q;
  return true;
}

bool ScanLiteral(const char** p, const char* end) {
  for (const char* word : {"true", "false", "null"}) {
    const std::size_t size = std::strlen(word);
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

// Called for each member of an object with its name, before its value.
using OnMember = bool (*)(std::string_view key, const char** p, const char* end,
                          int depth, FlatRequest* request);

bool ScanValue(const char** p, const char* end, int depth, Kind* kind,
               std::string_view* text);

// The members of an object after its "{", each handed to `on_member` (which
// reads the value) or skipped when it is null.
bool ScanObject(const char** p, const char* end, int depth, OnMember on_member,
                FlatRequest* request) {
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
    for (std::size_t i = 0; i < key_count; ++i) {
      if (keys[i] == key) return false;
    }
    if (key_count == kMaxMembers) return false;
    keys[key_count++] = key;
    SkipSpace(p, end);
    if (*p == end || *(*p)++ != ':') return false;
    SkipSpace(p, end);
    if (*p == end) return false;
    if (on_member != nullptr) {
      if (!on_member(key, p, end, depth, request)) return false;
    } else {
      Kind kind;
      std::string_view text;
      if (!ScanValue(p, end, depth, &kind, &text)) return false;
    }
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
    return ScanObject(p, end, depth + 1, nullptr, nullptr);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    *kind = Kind::kLiteral;
    return ScanLiteral(p, end);
  }
  *kind = Kind::kInteger;
  return ScanShortInteger(p, end, text);
}

bool OnMetaMember(std::string_view key, const char** p, const char* end,
                  int depth, FlatRequest* request) {
  Kind kind;
  std::string_view text;
  if (!ScanValue(p, end, depth, &kind, &text)) return false;
  if (key == "io.modelcontextprotocol/protocolVersion" &&
      kind == Kind::kString) {
    request->has_version = true;
    request->version = text;
  } else if (key == "io.modelcontextprotocol/clientCapabilities") {
    request->capabilities_object = kind == Kind::kObject;
  } else if (key == "io.modelcontextprotocol/protocolVersion") {
    return false;  // a version that is no string: the full reader answers
  }
  return true;
}

bool OnParamsMember(std::string_view key, const char** p, const char* end,
                    int depth, FlatRequest* request) {
  if (key == "_meta" && **p == '{') {
    ++*p;
    return ScanObject(p, end, depth + 1, OnMetaMember, request);
  }
  Kind kind;
  std::string_view text;
  return ScanValue(p, end, depth, &kind, &text);
}

bool OnTopMember(std::string_view key, const char** p, const char* end,
                 int depth, FlatRequest* request) {
  if (key == "params" && **p == '{') {
    ++*p;
    request->params_object = true;
    return ScanObject(p, end, depth + 1, OnParamsMember, request);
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
  } else if (kind == Kind::kObject || kind == Kind::kLiteral) {
    // Kept as before: only strings and numbers beside the three.
    return key != "params" ? true : false;
  }
  return true;
}

}  // namespace

bool ScanFlatRequest(const char* p, const char* end, FlatRequest* request) {
  SkipSpace(&p, end);
  if (p == end || *p++ != '{') return false;
  if (!ScanObject(&p, end, 1, OnTopMember, request)) return false;
  SkipSpace(&p, end);
  return p == end;
}

}  // namespace kalmet
