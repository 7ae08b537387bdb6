// The only file that includes toml++: it is large to compile.
#include "mcp-install/toml_check.h"

#include <toml++/toml.h>

#include <string_view>

namespace kalmet {
namespace {

// toml++ 3.3 reaches __builtin_unreachable() when it asks whether a code
// point from U+00A1 to U+0499, U+2C5E to U+3057 (but U+3000) or U+FB26 to
// U+FEFE is whitespace. Before parsing, each of those becomes U+F0000 plus
// itself, a private-use code point that it cannot ask about: TOML allows
// non-ASCII text only in strings and comments, where one such character
// stands for another. Only a quoted key holding such a private-use code
// point could then clash with another, and the file is then left as is.
bool IsUnsafe(unsigned cp) {
  return (cp >= 0xa1 && cp <= 0x499) ||
         (cp >= 0x2c5e && cp <= 0x3057 && cp != 0x3000) ||
         (cp >= 0xfb26 && cp <= 0xfefe);
}

void AppendPrivateUse(unsigned cp, std::string* out) {
  const unsigned mapped = 0xf0000 + cp;
  out->push_back(static_cast<char>(0xf0 | (mapped >> 18)));
  out->push_back(static_cast<char>(0x80 | ((mapped >> 12) & 0x3f)));
  out->push_back(static_cast<char>(0x80 | ((mapped >> 6) & 0x3f)));
  out->push_back(static_cast<char>(0x80 | (mapped & 0x3f)));
}

std::string WithoutUnsafeCodePoints(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = [&](std::size_t at) -> unsigned {
      return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    };
    const unsigned lead = byte(i);
    unsigned cp = 0;
    std::size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf && (byte(i + 1) & 0xc0) == 0x80) {
      cp = ((lead & 0x1f) << 6) | (byte(i + 1) & 0x3f);
      length = 2;
    } else if (lead >= 0xe1 && lead <= 0xef && (byte(i + 1) & 0xc0) == 0x80 &&
               (byte(i + 2) & 0xc0) == 0x80) {
      cp = ((lead & 0x0f) << 12) | ((byte(i + 1) & 0x3f) << 6) |
           (byte(i + 2) & 0x3f);
      length = 3;
    }
    if (length == 0 || !IsUnsafe(cp)) {
      out.push_back(text[i]);
      continue;
    }
    AppendPrivateUse(cp, &out);
    i += length - 1;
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
