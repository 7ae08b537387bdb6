#include "sim/simulator_internal.h"

#include <cctype>
#include <cmath>
#include <utility>

#include "control/json_util.h"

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
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool ArgString(const Json::Value& args, const char* key, std::string* out) {
  const Json::Value& v = JsonMember(args, key);
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

bool ArgUInt64(const Json::Value& args, const char* key, std::uint64_t* out) {
  const Json::Value& v = JsonMember(args, key);
  if (v.isUInt64()) {
    *out = v.asUInt64();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      *out = static_cast<std::uint64_t>(d);
      return true;
    }
  }
  return false;
}

bool ArgInt64(const Json::Value& args, const char* key, std::int64_t* out) {
  const Json::Value& v = JsonMember(args, key);
  if (v.isInt64()) {
    *out = v.asInt64();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (std::fabs(d) < 9223372036854775808.0 && std::floor(d) == d) {
      *out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace kalmet::sim
