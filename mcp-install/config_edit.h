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
/// not plain JSON, a member on the way is not an object, another value
/// would not read back unchanged, the file is too large or a link to
/// another user's file, the file cannot be read, the user may not write it,
/// or the new file cannot be written or moved into place.
bool MergeJsonConfig(const std::string& path,
                     const std::vector<std::string>& keys,
                     const std::string& name, const Json::Value& entry,
                     std::string* reason);

/// Appends the [mcp_servers.kalmet] table to the TOML file at `path` unless
/// mcp_servers.kalmet is already defined in it, in any form, or the text
/// "[mcp_servers.kalmet]" is in it (`already_there`). The file is read with
/// a TOML parser first, and the result is parsed before it is written.
/// False with `reason` when the file cannot be read or written; false with
/// `left_as_is` set as well when the file is kept for a reason the user must
/// resolve: not valid TOML, mcp_servers not a table that a header may
/// extend, a link to another user's file, too large.
bool AppendTomlTable(const std::string& path, const std::string& own_command,
                     bool* already_there, std::string* reason,
                     bool* left_as_is = nullptr);

/// Writes the Continue file at `path` whole. False when it cannot be
/// written, with `reason` (when given): "cannot write " and the path, or
/// that it is a link to another user's file.
bool WriteContinueFile(const std::string& path, const std::string& own_command,
                       std::string* reason = nullptr);

/// True when `folder`, or a folder between it and `inner` (a path under it),
/// is a link that is not to be followed (platform::IsForeignLink).
bool LinkOnTheWay(const std::string& folder, const std::string& inner);

}  // namespace kalmet
