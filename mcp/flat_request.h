// The common requests, {"jsonrpc":"2.0","id":7,"method":"ping"} and the same
// with a "params" object such as a 2026-07-28 client's "_meta", read without
// building a Json::Value: the MCP server's fast path.
#pragma once

#include <string_view>

namespace kalmet {

/// The members of a flat request that the fast path needs, as views into the
/// line.
struct FlatRequest {
  std::string_view jsonrpc, method, id;
  bool has_jsonrpc = false, has_method = false, has_id = false;
  bool id_is_string = false;
  /// "params" is an object (its other members are read as the full reader
  /// would, only those below are kept).
  bool params_object = false;
  /// params._meta names the stateless revision's version as a plain
  /// string, here, and carries a "clientCapabilities" object.
  bool has_version = false;
  std::string_view version;
  bool capabilities_object = false;
};

/// Reads [p, end) when it is a flat object whose members are plain strings
/// (printable ASCII, no escapes), short integers in JSON's own form, true,
/// false, null or objects of the same (a few levels deep), at most eight
/// members in each and no name twice. Anything else returns false and goes
/// through the full reader, which then decides.
bool ScanFlatRequest(const char* p, const char* end, FlatRequest* request);

}  // namespace kalmet
