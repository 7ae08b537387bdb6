// What a Codex-style config.toml already says about MCP servers, read with a
// TOML parser (toml++), so that the table is added only where it is new and
// the file stays valid TOML.
#pragma once

#include <string>

namespace kalmet {

enum class TomlServers {
  kInvalid,        ///< the text is not valid TOML
  kHasKalmet,      ///< mcp_servers.kalmet is there, in whatever form
  kNotExtendable,  ///< mcp_servers is a value or an inline table
  kExtendable,     ///< a [mcp_servers.kalmet] table may be added
};

/// Reads `text` as TOML. For kNotExtendable, `reason` says why.
TomlServers InspectToml(const std::string& text, std::string* reason);

}  // namespace kalmet
