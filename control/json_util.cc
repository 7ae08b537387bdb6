#include "control/json_util.h"

#include <limits>
#include <memory>
#include <mutex>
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
  // JsonCpp's error report reads one byte past a text that ends in a carriage
  // return; a copy gives it the terminating NUL to read instead.
  std::string copy;
  if (begin != end && end[-1] == '\r') {
    copy.assign(begin, end);
    begin = copy.c_str();
    end = begin + copy.size();
  }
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

// Each reader and writer is built once and shared under a lock: they keep
// state while they work, and thread_local objects with destructors crash
// MinGW programs when a thread ends.
template <typename T>
struct Shared {
  std::mutex mutex;
  std::unique_ptr<T> object;
};

Shared<Json::StreamWriter>& CompactWriter() {
  static Shared<Json::StreamWriter> shared{{}, MakeWriter(false)};
  return shared;
}

Shared<Json::StreamWriter>& PipeWriter() {
  static Shared<Json::StreamWriter> shared{{}, MakeWriter(true)};
  return shared;
}

Shared<Json::CharReader>& DefaultReader() {
  // Comments are accepted but not kept: kept ones would be written back out
  // and break the one-value-per-line output.
  static Shared<Json::CharReader> shared{
      {}, [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
      }()};
  return shared;
}

Shared<Json::CharReader>& StrictReader() {
  static Shared<Json::CharReader> shared{
      {}, [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["stackLimit"] = 256;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
      }()};
  return shared;
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Shared<Json::StreamWriter>& writer = CompactWriter();
  std::lock_guard<std::mutex> lock(writer.mutex);
  return Write(*writer.object, value);
}

std::string PipeJson(const Json::Value& value) {
  Shared<Json::StreamWriter>& writer = PipeWriter();
  std::lock_guard<std::mutex> lock(writer.mutex);
  return Write(*writer.object, value);
}

bool ParseJsonDefault(const char* begin, const char* end, Json::Value* out) {
  Shared<Json::CharReader>& reader = DefaultReader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  return Parse(*reader.object, begin, end, out, nullptr);
}

bool ParseJsonStrict(const char* begin, const char* end, Json::Value* out,
                     std::string* errors) {
  Shared<Json::CharReader>& reader = StrictReader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  return Parse(*reader.object, begin, end, out, errors);
}

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found =
      object.find(key, key + std::char_traits<char>::length(key));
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
