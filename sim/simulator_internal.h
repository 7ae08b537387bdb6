// What the files of the simulator share: replies, word helpers and the
// readers of the arguments a peer sends. Not part of its interface.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/simulator.h"

namespace kalmet::sim {

/// How long an invitation or a join request rings.
inline constexpr std::int64_t kRingMs = 60000;

/// A command that failed with `code`, `message` worded for the user.
Outcome Fail(const std::string& code, const std::string& message);
/// A command that succeeded with `result`.
Outcome Ok(Json::Value result);

/// `text` with ASCII letters in lower case.
std::string Lower(std::string text);
/// "1 <one>" or "<n> <many>".
std::string Plural(std::size_t n, const char* one, const char* many);

// Arguments from peers: a wrong type reads as absent, never throws.

/// The string member `key` of `args`; false when absent or not a string.
bool ArgString(const Json::Value& args, const char* key, std::string* out);
// The integers: ReadUnsigned64 and ReadInt64 of json/json_util.h.

}  // namespace kalmet::sim
