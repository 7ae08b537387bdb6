#include "control/json_util.h"

#include <limits>
#include <memory>
#include <sstream>

namespace kalmet {
namespace {

std::unique_ptr<Json::StreamWriter> MakeWriter(bool pipe_form) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  if (pipe_form) builder["commentStyle"] = "None";
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string Write(Json::StreamWriter& writer, const Json::Value& value) {
  std::ostringstream out;
  writer.write(value, &out);
  return out.str();
}

bool Parse(Json::CharReader& reader, const char* begin, const char* end,
           Json::Value* out, std::string* errors) {
  Json::Value parsed;
  std::string messages;
  bool ok = false;
  try {
    ok = reader.parse(begin, end, &parsed, &messages);
  } catch (const std::exception& e) {
    // The reader throws past its nesting limit instead of failing.
    messages = e.what();
    ok = false;
  }
  if (errors) *errors = messages;
  if (ok) *out = std::move(parsed);
  return ok;
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer = MakeWriter(false);
  return Write(*writer, value);
}

std::string PipeJson(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer = MakeWriter(true);
  return Write(*writer, value);
}

bool ParseJsonDefault(const char* begin, const char* end, Json::Value* out) {
  // Comments are accepted but not kept: kept ones would be written back out
  // and break the one-value-per-line output.
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return Parse(*reader, begin, end, out, nullptr);
}

bool ParseJsonStrict(const char* begin, const char* end, Json::Value* out,
                     std::string* errors) {
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 256;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return Parse(*reader, begin, end, out, errors);
}

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : kNull;
}

std::string JsonString(const Json::Value& object, const char* key) {
  const Json::Value& member = JsonMember(object, key);
  return member.isString() ? member.asString() : std::string();
}

bool JsonBool(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value& member = JsonMember(object, key);
  return member.isBool() ? member.asBool() : fallback;
}

std::int64_t JsonInt(const Json::Value& object, const char* key,
                     std::int64_t fallback) {
  const Json::Value& member = JsonMember(object, key);
  if (member.isBool() || !member.isInt64()) return fallback;
  return member.asInt64();
}

std::string JsonText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "";
    case Json::stringValue:
      return value.asString();
    default:
      return CompactJson(value);
  }
}

}  // namespace kalmet
