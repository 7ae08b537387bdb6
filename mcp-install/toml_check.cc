// The only file that includes toml++: it is large to compile.
#include "mcp-install/toml_check.h"

#include <toml++/toml.h>

#include <string_view>

namespace kalmet {
namespace {

// toml++ 3.3 reaches __builtin_unreachable() when it asks whether a code
// point from U+00A1 to U+0499 is whitespace. Those code points are mapped,
// one to one, to U+4E00 onwards: TOML allows non-ASCII text only in strings
// and comments, where one such character stands for another, and quoted
// keys stay distinct.
std::string WithoutUnsafeCodePoints(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const unsigned char next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned cp = ((lead & 0x1fu) << 6) | (next & 0x3fu);
    if (lead >= 0xc2 && lead <= 0xdf && (next & 0xc0) == 0x80 && cp >= 0xa1 &&
        cp <= 0x499) {
      const unsigned mapped = 0x4e00 + (cp - 0xa1);
      out.push_back(static_cast<char>(0xe0 | (mapped >> 12)));
      out.push_back(static_cast<char>(0x80 | ((mapped >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (mapped & 0x3f)));
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

TomlServers InspectToml(const std::string& text, std::string* reason) {
  const std::string safe = WithoutUnsafeCodePoints(text);
  toml::parse_result parsed = toml::parse(std::string_view(safe));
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
