/*
 * Builds the Outcome replies that the simulator's commands return, and provides the small text and
 * argument helpers that its files share.
 */
#include "sim/simulator_internal.h"

#include <cctype>
#include <utility>

#include "json/json_util.h"

namespace kalmet::sim {

Outcome Fail(const std::string& code, const std::string& message) {
  Outcome o;
  o.ok = false;
  o.code = code;
  o.message = message;
  return o;
}

Outcome Ok(Json::Value result) {
  Outcome o;
  o.ok = true;
  o.result = std::move(result);
  return o;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool ArgString(const Json::Value& args, const char* key, std::string* out) {
  const Json::Value& v = JsonMember(args, key);
  // On failure out is not written, so a caller keeps its own default when the key is absent or not
  // a string.
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

}  // namespace kalmet::sim
