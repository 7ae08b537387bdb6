// How "mcp install" changes client configuration files: the server entry,
// the JSON merge and its two-space layout, the TOML table, the Continue
// YAML file, and missing folders.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kalmet {

/// The own command for a double-quoted TOML or YAML string: a backslash
/// before every backslash and every double quote, and control characters
/// other than tab as \u00XX.
std::string EscapeOwnCommand(const std::string& own_command);

/// {"command": own command, "args": ["mcp"]}, with "type": "stdio" first
/// when `typed`.
Json::Value ServerEntry(const std::string& own_command, bool typed);

/// Creates `path` and its missing ancestors; true when all exist afterwards.
bool MakeFolders(const std::string& path);

/// The text of `value` in the two-space layout of rewritten files, members
/// sorted by name; scalars and empty containers as JsonCpp writes them.
std::string PrettyJson(const Json::Value& value, int depth);

/// Sets the member `name` of the object reached through `keys` in the JSON
/// file at `path` to `entry`, keeping everything else, and replaces the
/// file. False, with `reason` set and the file as it was, when the file is
/// not plain JSON, a member on the way is not an object, the file cannot be
/// read, or the new file cannot be written or moved into place.
bool MergeJsonConfig(const std::string& path,
                     const std::vector<std::string>& keys,
                     const std::string& name, const Json::Value& entry,
                     std::string* reason);

/// Appends the [mcp_servers.kalmet] table to the TOML file at `path` unless
/// the text "[mcp_servers.kalmet]" is already in it (`already_there`).
/// False with `reason` when the file cannot be read or written.
bool AppendTomlTable(const std::string& path, const std::string& own_command,
                     bool* already_there, std::string* reason);

/// Writes the Continue file at `path` whole, through a temporary file and a
/// rename. False when it cannot be written.
bool WriteContinueFile(const std::string& path, const std::string& own_command);

}  // namespace kalmet
