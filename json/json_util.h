// JSON helpers shared by every component: the writers and readers built once,
// and member reads that check the member's type instead of throwing.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kalmet {

/// The shapes JSON text is written in. Members are sorted in each.
enum class JsonForm {
  /// One line, non-ASCII as lower-case \u escapes.
  kCompact,
  /// kCompact without comments: the form that goes on pipes.
  kPipe,
  /// One line, non-ASCII kept as UTF-8: values written into people's files.
  kCompactUtf8,
  /// Two spaces per level, non-ASCII escaped: files people may read.
  kIndented,
  /// A tab per level, non-ASCII escaped: the library's own default form.
  kTabbed,
};

/// `value` as text of `form`. Each form's writer is built once and shared
/// under its own lock; safe from any thread.
std::string WriteJson(const Json::Value& value, JsonForm form);

/// WriteJson in kCompact form.
std::string CompactJson(const Json::Value& value);

/// WriteJson in kPipe form.
std::string PipeJson(const Json::Value& value);

/// A JsonCpp reader of one dialect, for one thread at a time. Parse never
/// throws: nesting past the reader's limit is a failure like any other.
class JsonReader {
 public:
  enum class Dialect {
    /// Comments allowed (not kept), anything after the first value ignored.
    kDefault,
    /// strictRoot, failIfExtra, rejectDupKeys, stackLimit 256, no comments,
    /// a byte-order mark skipped.
    kStrict,
  };
  explicit JsonReader(Dialect dialect);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  /// Parses [begin, end) into `out`, which is left as it was on failure.
  bool Parse(const char* begin, const char* end, Json::Value* out,
             std::string* errors = nullptr);

 private:
  std::unique_ptr<Json::CharReader> reader_;
};

/// Parses with the library's default reader (comments allowed, anything after
/// the first value ignored). Never throws: too deep nesting is a failure.
bool ParseJsonDefault(const char* begin, const char* end, Json::Value* out);

/// Parses with the strict reader: strictRoot, failIfExtra, rejectDupKeys,
/// stackLimit 256, no comments. Never throws.
bool ParseJsonStrict(const char* begin, const char* end, Json::Value* out,
                     std::string* errors = nullptr);

/// The member `key` of `object` as a string; "" when `object` is not an
/// object, the member is missing, or it is not a string.
std::string JsonString(const Json::Value& object, const char* key);

/// The member `key` as a boolean; `fallback` when missing or not a boolean.
bool JsonBool(const Json::Value& object, const char* key,
              bool fallback = false);

/// The member `key` as a signed 64-bit integer; `fallback` when missing, not a
/// number with an integral value, or out of range.
std::int64_t JsonInt(const Json::Value& object, const char* key,
                     std::int64_t fallback = 0);

/// The member `key`, or nullptr when `object` is not an object or has no such
/// member: unlike JsonMember, tells an absent member from a null one.
const Json::Value* FindMember(const Json::Value& object, const char* key);

/// The member `key`, or a null value when `object` is not an object or has no
/// such member. Never inserts.
const Json::Value& JsonMember(const Json::Value& object, const char* key);

/// Integer tests for values from peers: a real number without fraction passes
/// as an integer. A JSON integer or integral real in [0, 2^64).
bool IsUnsigned64(const Json::Value& value);
/// A JSON integer or integral real in [-2^31, 2^31).
bool IsInt32(const Json::Value& value);
/// A JSON integer in [-2^63, 2^63), or an integral real of magnitude < 2^63.
bool IsInt64(const Json::Value& value);

/// `value` as an unsigned 64-bit integer when IsUnsigned64 holds; otherwise
/// false and `out` untouched.
bool ReadUnsigned64(const Json::Value& value, std::uint64_t* out);
/// `value` as a signed 64-bit integer when IsInt64 holds; otherwise false and
/// `out` untouched.
bool ReadInt64(const Json::Value& value, std::int64_t* out);

/// A value as text on one line: a string as it is, a number or boolean in its
/// JSON form, null as "", arrays and objects as compact JSON.
std::string JsonText(const Json::Value& value);

}  // namespace kalmet
