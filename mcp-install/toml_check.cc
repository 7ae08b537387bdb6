// The only file that includes toml++: it is large to compile.
#include "mcp-install/toml_check.h"

#include <toml++/toml.h>

#include <string_view>

namespace kalmet {

TomlServers InspectToml(const std::string& text, std::string* reason) {
  toml::parse_result parsed = toml::parse(std::string_view(text));
  if (!parsed) return TomlServers::kInvalid;
  const toml::node* servers = parsed.table().get("mcp_servers");
  if (servers == nullptr) return TomlServers::kExtendable;
  const toml::table* table = servers->as_table();
  if (table == nullptr) {
    *reason = "\"mcp_servers\" is not a table";
    return TomlServers::kNotExtendable;
  }
  if (table->contains("kalmet")) return TomlServers::kHasKalmet;
  if (table->is_inline()) {
    *reason = "\"mcp_servers\" is an inline table";
    return TomlServers::kNotExtendable;
  }
  return TomlServers::kExtendable;
}

}  // namespace kalmet
