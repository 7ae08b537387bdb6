// The fixed list of MCP tools answered to "tools/list", generated from the
// tool rows.
#pragma once

#include <json/json.h>

namespace kalmet {

/// The array of every tool description (name, title, description,
/// inputSchema, annotations), in catalogue order. Built on first use.
const Json::Value& ToolCatalogue();

}  // namespace kalmet
