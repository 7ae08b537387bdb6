// What a Codex-style config.toml already says about MCP servers, read with a
// TOML parser (toml++), so that the table is added only where it is new and
// the file stays valid TOML. The text is measured before the parser sees it:
// a parser builds a table for every segment of a dotted key and recurses on
// nesting, so a small file could otherwise cost it unbounded memory, stack
// or time.
#pragma once

#include <cstddef>
#include <string>

namespace kalmet {

enum class TomlServers {
  kInvalid,        ///< the text is not valid TOML
  kTooLarge,       ///< too many values, dotted keys or levels to parse
  kHasKalmet,      ///< mcp_servers.kalmet is there, in whatever form
  kNotExtendable,  ///< mcp_servers is a value or an inline table
  kExtendable,     ///< a [mcp_servers.kalmet] table may be added
};

/// The deepest nesting parsed: a header's segments count twice (any of
/// them may be an array of tables), a dotted key's once, each array or
/// inline table once.
constexpr std::size_t kMaxTomlDepth = 128;

/// The most table headers and dots of dotted keys parsed: the parser looks
/// each of them up in lists that grow with their number.
constexpr std::size_t kMaxTomlTableSteps = 1u << 15;

/// Reads `text` as TOML. kTooLarge when the separators and the dots of
/// dotted keys together pass the value bound of configuration files, or the
/// depth or table steps pass the bounds above; kInvalid when its structure
/// is not TOML or the parser refuses it. For kNotExtendable, `reason` says
/// why.
TomlServers InspectToml(const std::string& text, std::string* reason);

}  // namespace kalmet
