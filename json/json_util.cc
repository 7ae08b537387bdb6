/*
 * Builds JsonCpp writers and readers once and hands them out under per-object mutexes, so any
 * thread can write a value in one of the JsonForm shapes or parse text. WriteJson gets its form's
 * writer from WriterFor, which on the first call for any form builds every writer from the
 * kWriterRows table; the two readers are function-local statics built on first use. JsonReader
 * wraps a CharReader set up for one dialect and turns a thrown nesting error into an ordinary
 * failure. The member helpers read object members by type without inserting or throwing, and the
 * integer tests accept integral reals within exact ranges that the Read functions then convert.
 */
#include "json/json_util.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace kalmet {
namespace {

// One row per JsonForm: the builder settings that differ from the library's.
struct WriterRow {
  // The JsonForm whose writer this row builds; its value is the writer's index, so each form needs
  // exactly one row.
  JsonForm form;
  const char* indentation;  // null: the library's tab
  // False sets commentStyle "None", so comments carried by a value are not written.
  bool comments;
  bool utf8;
};

// Row order does not matter: WriterFor stores each writer at the index of its row's form.
constexpr WriterRow kWriterRows[] = {
    {JsonForm::kCompact, "", true, false},
    {JsonForm::kPipe, "", false, false},
    {JsonForm::kCompactUtf8, "", true, true},
    {JsonForm::kIndented, "  ", true, false},
    {JsonForm::kTabbed, nullptr, true, false},
};

// The size of the writers array, so every JsonForm value must be below it.
constexpr std::size_t kFormCount = sizeof(kWriterRows) / sizeof(kWriterRows[0]);

// Only the settings a row names are changed; the rest keep the builder's defaults.
std::unique_ptr<Json::StreamWriter> MakeWriter(const WriterRow& row) {
  Json::StreamWriterBuilder builder;
  if (row.indentation) builder["indentation"] = row.indentation;
  if (!row.comments) builder["commentStyle"] = "None";
  if (row.utf8) builder["emitUTF8"] = true;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// Each reader and writer is built once and shared under a lock: they keep
// state while they work, and thread_local objects with destructors crash
// MinGW programs when a thread ends.
template <typename T>
struct Shared {
  std::mutex mutex;
  std::unique_ptr<T> object;
};

// `form` must be one of the JsonForm values, since it indexes the array unchecked.
Shared<Json::StreamWriter>& WriterFor(JsonForm form) {
  static Shared<Json::StreamWriter> writers[kFormCount];
  static std::once_flag built;
  // Builds all the writers together under call_once, so concurrent first callers all see them
  // built.
  std::call_once(built, [] {
    for (const WriterRow& row : kWriterRows) {
      writers[static_cast<std::size_t>(row.form)].object = MakeWriter(row);
    }
  });
  return writers[static_cast<std::size_t>(form)];
}

// The Shared object is a function-local static, built once on first call even when threads race to
// it.
Shared<JsonReader>& DefaultReader() {
  static Shared<JsonReader> shared{
      {}, std::make_unique<JsonReader>(JsonReader::Dialect::kDefault)};
  return shared;
}

Shared<JsonReader>& StrictReader() {
  static Shared<JsonReader> shared{
      {}, std::make_unique<JsonReader>(JsonReader::Dialect::kStrict)};
  return shared;
}

// 2^63 and 2^64 are exact doubles, so comparing against them checks the ranges of int64 and uint64
// without rounding.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// True only for a realValue with no fraction; JSON integers are realValue only when the text had a
// fraction or exponent.
bool IsIntegralReal(const Json::Value& value) {
  if (value.type() != Json::realValue) return false;
  const double d = value.asDouble();
  // isfinite rules out infinities and NaN, for which floor(d) == d alone would not; -0.0 passes,
  // since floor(-0.0) == -0.0.
  return std::isfinite(d) && std::floor(d) == d;
}

}  // namespace

JsonReader::JsonReader(Dialect dialect) {
  Json::CharReaderBuilder builder;
  if (dialect == Dialect::kStrict) {
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Raises the nesting limit to 256 over the one strictMode sets; 256 nested arrays parse and
    // 257 fail.
    builder["stackLimit"] = 256;
  } else {
    // Comments are accepted but not kept: kept ones would be written back
    // out and break the one-value-per-line output.
    builder["collectComments"] = false;
  }
  reader_.reset(builder.newCharReader());
}

JsonReader::~JsonReader() = default;

// Any byte range is accepted; `begin == end` is read as empty text.
bool JsonReader::Parse(const char* begin, const char* end, Json::Value* out,
                       std::string* errors) {
  // JsonCpp's error report reads one byte past a text that ends in a carriage
  // return; a copy gives it the terminating NUL to read instead.
  std::string copy;
  // Copies only when the last byte is '\r', so other input is parsed in place.
  if (begin != end && end[-1] == '\r') {
    copy.assign(begin, end);
    begin = copy.c_str();
    end = begin + copy.size();
  }
  Json::Value parsed;
  std::string messages;
  bool ok = false;
  try {
    ok = reader_->parse(begin, end, &parsed, &messages);
  } catch (const std::exception& e) {
    // The reader throws past its nesting limit instead of failing.
    messages = e.what();
    ok = false;
  }
  // Errors are written whenever asked for, on success as well as on failure.
  if (errors) *errors = std::move(messages);
  // `out` is replaced only on success and keeps its old value otherwise.
  if (ok) *out = std::move(parsed);
  return ok;
}

// Holds the form's lock for the whole write, so two threads never interleave inside one writer.
std::string WriteJson(const Json::Value& value, JsonForm form) {
  Shared<Json::StreamWriter>& writer = WriterFor(form);
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.object->write(value, &out);
  return out.str();
}

std::string CompactJson(const Json::Value& value) {
  return WriteJson(value, JsonForm::kCompact);
}

std::string PipeJson(const Json::Value& value) {
  return WriteJson(value, JsonForm::kPipe);
}

bool ParseJsonDefault(const char* begin, const char* end, Json::Value* out) {
  Shared<JsonReader>& reader = DefaultReader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  return reader.object->Parse(begin, end, out);
}

bool ParseJsonStrict(const char* begin, const char* end, Json::Value* out,
                     std::string* errors) {
  Shared<JsonReader>& reader = StrictReader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  return reader.object->Parse(begin, end, out, errors);
}

// `key` must be a NUL-terminated string; its length comes from char_traits, so a key with an
// embedded NUL cannot be looked up.
const Json::Value* FindMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

// Uses const find, which never adds the member the way a non-const operator[] would.
const Json::Value& JsonMember(const Json::Value& object, const char* key) {
  // One static null that lives for the whole program, so the returned reference stays valid after
  // the call.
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

// Only a JSON boolean counts; a number such as 1 gives `fallback`.
bool JsonBool(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value& member = JsonMember(object, key);
  return member.isBool() ? member.asBool() : fallback;
}

std::int64_t JsonInt(const Json::Value& object, const char* key,
                     std::int64_t fallback) {
  const Json::Value& member = JsonMember(object, key);
  // Booleans are excluded before the isInt64 test, so true never reads as 1.
  if (member.isBool() || !member.isInt64()) return fallback;
  return member.asInt64();
}

// Strings come back without quotes or escapes; other non-null values come back as their kCompact
// text.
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

bool IsUnsigned64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      // An intValue holds a signed number, so only its sign needs checking; a uintValue always
      // fits.
      return value.asLargestInt() >= 0;
    case Json::uintValue:
      return true;
    case Json::realValue:
      // Example: 1e19 is an integral real below 2^64 and passes; 18446744073709551616 is read as
      // the real 2^64 and fails.
      return IsIntegralReal(value) && value.asDouble() >= 0 &&
             value.asDouble() < kTwoTo64;
    default:
      return false;
  }
}

bool IsInt32(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
      // Leaves the 32-bit range check to the library's isInt for both integer types.
      return value.isInt();
    case Json::realValue:
      // Both bounds are inclusive: -2147483648.0 and 2147483647.0 pass.
      return IsIntegralReal(value) && value.asDouble() >= -2147483648.0 &&
             value.asDouble() <= 2147483647.0;
    default:
      return false;
  }
}

bool IsInt64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return true;
    case Json::uintValue:
      return value.isInt64();
    case Json::realValue:
      // The magnitude must be below 2^63, so -2^63 as a real fails although the integer
      // -9223372036854775808 passes.
      return IsIntegralReal(value) && std::fabs(value.asDouble()) < kTwoTo63;
    default:
      return false;
  }
}

bool ReadUnsigned64(const Json::Value& value, std::uint64_t* out) {
  // The range check comes first, so the cast below never sees a value outside [0, 2^64), and `out`
  // stays untouched on failure.
  if (!IsUnsigned64(value)) return false;
  *out = value.type() == Json::realValue
             ? static_cast<std::uint64_t>(value.asDouble())
             : value.asUInt64();
  return true;
}

bool ReadInt64(const Json::Value& value, std::int64_t* out) {
  // As in ReadUnsigned64, the check guards the cast; -12.0 becomes -12.
  if (!IsInt64(value)) return false;
  *out = value.type() == Json::realValue
             ? static_cast<std::int64_t>(value.asDouble())
             : value.asInt64();
  return true;
}

}  // namespace kalmet
