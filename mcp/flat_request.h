// The common request, {"jsonrpc":"2.0","id":7,"method":"ping"}, read without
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
};

/// Reads [p, end) when it is a flat object whose members are plain strings
/// (printable ASCII, no escapes) or short integers in JSON's own form, at
/// most eight and no name twice. Anything else returns false and goes through
/// the full reader, which then decides.
bool ScanFlatRequest(const char* p, const char* end, FlatRequest* request);

}  // namespace kalmet
