// The strict JSON check shared by the MCP server and the configuration files
// that "mcp install" edits.
#pragma once

#include <json/json.h>

namespace kalmet {

/// False when [begin, end) holds something that is never JSON but that
/// JsonCpp's strict reader still lets through: a "/" outside strings (it skips
/// some comments even with comments off), a NUL byte (it stops reading there,
/// even with failIfExtra), a raw control character in a string, a comma
/// before a closing bracket, or a number outside the JSON grammar ("-", "01",
/// "1.", "1e", "-.5"). True says nothing about the rest: parse it as well.
bool PassesJsonPrecheck(const char* begin, const char* end);

/// Parses one JSON text with the strict reader ("strictRoot", "failIfExtra",
/// "rejectDupKeys", "stackLimit" 256, no comments, a byte-order mark skipped)
/// after PassesJsonPrecheck. Never throws.
bool ParsePlainJson(const char* begin, const char* end, Json::Value* out);

}  // namespace kalmet
