#include "mcp/flat_request.h"

#include <cstddef>
#include <iterator>

namespace kalmet {
namespace {

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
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

}  // namespace

bool ScanFlatRequest(const char* p, const char* end, FlatRequest* request) {
  std::string_view keys[8];
  std::size_t key_count = 0;
  while (p != end && IsJsonSpace(*p)) ++p;
  if (p == end || *p++ != '{') return false;
  for (;;) {
    while (p != end && IsJsonSpace(*p)) ++p;
    if (p == end || *p++ != '"') return false;
    std::string_view key;
    if (!ScanPlainString(&p, end, &key)) return false;
    for (std::size_t i = 0; i < key_count; ++i) {
      if (keys[i] == key) return false;
    }
    if (key_count == std::size(keys)) return false;
    keys[key_count++] = key;
    while (p != end && IsJsonSpace(*p)) ++p;
    if (p == end || *p++ != ':') return false;
    while (p != end && IsJsonSpace(*p)) ++p;
    if (p == end) return false;
    std::string_view value;
    const bool is_string = *p == '"';
    if (is_string) {
      ++p;
      if (!ScanPlainString(&p, end, &value)) return false;
    } else if (!ScanShortInteger(&p, end, &value)) {
      return false;
    }
    if (key == "jsonrpc") {
      if (!is_string) return false;
      request->jsonrpc = value;
      request->has_jsonrpc = true;
    } else if (key == "method") {
      if (!is_string) return false;
      request->method = value;
      request->has_method = true;
    } else if (key == "id") {
      request->id = value;
      request->id_is_string = is_string;
      request->has_id = true;
    }
    while (p != end && IsJsonSpace(*p)) ++p;
    if (p == end) return false;
    if (*p == '}') break;
    if (*p++ != ',') return false;
  }
  ++p;
  while (p != end && IsJsonSpace(*p)) ++p;
  return p == end;
}

}  // namespace kalmet
