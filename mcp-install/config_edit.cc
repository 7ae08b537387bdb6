/*
 * Registers a stdio server entry, whose command is the given own command with the single argument
 * "mcp", in three kinds of client file. For JSON, the code merges the entry through a chain of
 * object keys and rewrites the file in PrettyJson's sorted two-space layout. For TOML, it appends
 * a table, and for YAML it replaces the file whole. Each editor first reads through
 * ReadBoundedConfig and turns every platform read or write result into a reason string; every
 * early return comes before any write call. JSON is parsed strictly and replaced only when
 * ReadsBackUnchanged accepts the new text, and TOML is inspected both before and after the table
 * is added. MakeFolders and LinkOnTheWay walk a path one prefix at a time, cutting it at each
 * slash or backslash.
 */
#include "mcp-install/config_edit.h"

#include "json/json_util.h"
#include "json/strict_json.h"
#include "mcp-install/json_lossless.h"
#include "mcp-install/toml_check.h"
#include "platform/config_files.h"

namespace kalmet {
namespace {

// Reason texts used by more than one failure path; the tests compare them verbatim.
constexpr char kNotPlainJson[] = "not plain JSON, left as is";
constexpr char kForeignLink[] = "a link to another user's file, left as is";
constexpr char kTooLarge[] = "too large, left as is";

// Compact single-line text; PrettyJson uses it for scalars, for empty containers and to quote and
// escape member names.
std::string ScalarJson(const Json::Value& value) {
  return WriteJson(value, JsonForm::kCompactUtf8);
}

// Empty text is blank too, since find_first_not_of finds nothing, so an empty file is handled like
// a missing one.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string EscapeOwnCommand(const std::string& own_command) {
  std::string escaped;
  for (char c : own_command) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A line break or other control character (legal in a POSIX file name)
    // would end or break the double-quoted string; TOML, YAML and JSON all
    // read \u00XX.
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      static const char kHex[] = "0123456789ABCDEF";
      escaped += "\\u00";
      escaped.push_back(kHex[u >> 4]);
      escaped.push_back(kHex[u & 15]);
      continue;
    }
    // Bytes at or above 0x80 reach this point unchanged, so multi-byte text passes through; for
    // example a"b becomes a\"b.
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Members are set in this order, but PrettyJson sorts names, so the file shows args, command,
// type.
Json::Value ServerEntry(const std::string& own_command, bool typed) {
  Json::Value entry(Json::objectValue);
  if (typed) entry["type"] = "stdio";
  entry["command"] = own_command;
  entry["args"] = Json::Value(Json::arrayValue);
  entry["args"].append("mcp");
  return entry;
}

bool MakeFolders(const std::string& path) {
  // Starting at 1 skips an empty prefix before a leading separator, and i equal to the size tries
  // the whole path. For example "a/b" tries "a", then "a/b". A prefix that already exists, even as
  // a file, is passed over, so "file/sub" fails only when "file/sub" itself cannot be made.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string prefix = path.substr(0, i);
    if (!platform::PathExists(prefix) && !platform::MakeOneFolder(prefix)) {
      return false;
    }
  }
  return true;
}

std::string PrettyJson(const Json::Value& value, int depth) {
  // Empty objects and arrays count as neither and print as {} or [] at any depth.
  const bool object = value.isObject() && !value.empty();
  const bool array = value.isArray() && !value.empty();
  if (!object && !array) return ScalarJson(value);
  // Members are indented 2*(depth+1) spaces and the closing bracket 2*depth; at depth 1 an array
  // puts elements at 4 spaces and "]" at 2. The closing bracket carries no newline, so the caller
  // adds the final one.
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  std::string text = object ? "{\n" : "[\n";
  if (object) {
    // Names come back in byte order, so "B" is written before "a".
    const std::vector<std::string> names = value.getMemberNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
      text += inner + ScalarJson(Json::Value(names[i])) + ": " +
              PrettyJson(value[names[i]], depth + 1) +
              (i + 1 < names.size() ? ",\n" : "\n");
    }
  } else {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      text += inner + PrettyJson(value[i], depth + 1) +
              (i + 1 < value.size() ? ",\n" : "\n");
    }
  }
  return text + outer + (object ? "}" : "]");
}

namespace {

// Reads a file to edit; one with too many values to parse within a small
// multiple of its size counts as too large, as one over the byte limit does.
platform::ConfigRead ReadBoundedConfig(const std::string& path,
                                       std::string* text) {
  const platform::ConfigRead read = platform::ReadConfigText(path, text);
  // Only a successful read is counted, so text with too many values is refused before either
  // parser sees it.
  if (read == platform::ConfigRead::kOk && !HasFewEnoughValues(*text)) {
    return platform::ConfigRead::kTooLarge;
  }
  return read;
}

}  // namespace

bool MergeJsonConfig(const std::string& path,
                     const std::vector<std::string>& keys,
                     const std::string& name, const Json::Value& entry,
                     std::string* reason) {
  // Starts as an empty object, so a missing or blank file ends up holding only the key chain and
  // the entry.
  Json::Value document(Json::objectValue);
  std::string text;
  switch (ReadBoundedConfig(path, &text)) {
    case platform::ConfigRead::kOk:
    case platform::ConfigRead::kMissing:
      break;
    // Read as missing, either would be replaced by the entry alone.
    case platform::ConfigRead::kNotRegular:
      *reason = "cannot read it: not a regular file, left as is";
      return false;
    case platform::ConfigRead::kFailed:
      *reason = "cannot read it, left as is";
      return false;
    case platform::ConfigRead::kForeignLink:
      *reason = kForeignLink;
      return false;
    case platform::ConfigRead::kTooLarge:
      *reason = kTooLarge;
      return false;
  }
  // Blank text is not parsed. Any other text must parse strictly and be an object at the top, or
  // the file is refused.
  if (!IsBlank(text)) {
    if (!ParsePlainJson(text.data(), text.data() + text.size(), &document) ||
        !document.isObject()) {
      *reason = kNotPlainJson;
      return false;
    }
  }
  Json::Value* current = &document;
  // find looks up a member without inserting one, unlike operator[]. A member that exists but is
  // not an object, including null, stops the merge; a missing one is created empty. For example,
  // {"mcpServers":null} is refused.
  for (const std::string& key : keys) {
    const Json::Value* member =
        current->find(key.data(), key.data() + key.size());
    if (member != nullptr && !member->isObject()) {
      *reason = "\"" + key + "\" is not an object, left as is";
      return false;
    }
    if (member == nullptr) (*current)[key] = Json::Value(Json::objectValue);
    current = &(*current)[key];
  }
  (*current)[name] = entry;
  const std::string written = PrettyJson(document, 0) + "\n";
  // Drops the tree before the read-back check, so it is not held alongside what that check builds.
  document = Json::Value();
  // Passing keys and name exempts the replaced entry from the comparison. Blank input has nothing
  // else to keep, so the check is skipped.
  if (!IsBlank(text) && !ReadsBackUnchanged(text, written, keys, name)) {
    *reason = "holds values that would change, left as is";
    return false;
  }
  text = std::string();

  switch (platform::ReplaceConfigText(path, written)) {
    case platform::ConfigWrite::kOk:
      return true;
    case platform::ConfigWrite::kForeignLink:
      *reason = kForeignLink;
      return false;
    case platform::ConfigWrite::kNotRegular:
      *reason = "cannot read it: not a regular file, left as is";
      return false;
    case platform::ConfigWrite::kCannotWrite:
      *reason = "cannot write it";
      return false;
    case platform::ConfigWrite::kCannotReplace:
      *reason = "cannot replace it";
      return false;
  }
  // Reached only for a write result that none of the cases lists.
  return false;
}

bool AppendTomlTable(const std::string& path, const std::string& own_command,
                     bool* already_there, std::string* reason,
                     bool* left_as_is) {
  *already_there = false;
  bool unused = false;
  // Points a missing out-parameter at a local, so the code below writes through it without null
  // checks.
  if (left_as_is == nullptr) left_as_is = &unused;
  *left_as_is = false;
  std::string text;
  switch (ReadBoundedConfig(path, &text)) {
    case platform::ConfigRead::kOk:
    case platform::ConfigRead::kMissing:
      break;
    case platform::ConfigRead::kNotRegular:
      *reason = "cannot write " + path;
      return false;
    // Appending blind could add the table a second time.
    case platform::ConfigRead::kFailed:
      *reason = "cannot read " + path;
      return false;
    case platform::ConfigRead::kForeignLink:
      *left_as_is = true;
      *reason = kForeignLink;
      return false;
    case platform::ConfigRead::kTooLarge:
      *left_as_is = true;
      *reason = kTooLarge;
      return false;
  }
  std::string why;
  // why is filled by InspectToml and is used only in the kNotExtendable reason.
  const TomlServers servers = InspectToml(text, &why);
  if (servers == TomlServers::kInvalid) {
    *left_as_is = true;
    *reason = "not valid TOML, left as is";
    return false;
  }
  if (servers == TomlServers::kTooLarge) {
    *left_as_is = true;
    *reason = kTooLarge;
    return false;
  }
  // The text test also counts a table that is commented out: the user has
  // seen it there and decided.
  if (servers == TomlServers::kHasKalmet ||
      text.find("[mcp_servers.kalmet]") != std::string::npos) {
    *already_there = true;
    return true;
  }
  // Tested after the presence test, so a file whose text holds the header counts as having the
  // server even when mcp_servers could not take one.
  if (servers == TomlServers::kNotExtendable) {
    *left_as_is = true;
    *reason = why + ", left as is";
    return false;
  }
  std::string table;
  // Ends an unterminated last line first, then adds a blank line. "model = \"x\"" becomes "model =
  // \"x\"\n\n[mcp_servers.kalmet]...", and an empty file starts with a blank line.
  if (!text.empty() && text.back() != '\n') table = "\n";
  table += "\n[mcp_servers.kalmet]\ncommand = \"" +
           EscapeOwnCommand(own_command) + "\"\nargs = [\"mcp\"]\n";
  // The joined text must parse and show the server, or nothing is written.
  if (InspectToml(text + table, &why) != TomlServers::kHasKalmet) {
    *left_as_is = true;
    *reason = "the table would not read back, left as is";
    return false;
  }
  switch (platform::AppendConfigText(path, text, table)) {
    case platform::ConfigWrite::kOk:
      return true;
    case platform::ConfigWrite::kForeignLink:
      *left_as_is = true;
      *reason = kForeignLink;
      return false;
    // Other write failures leave left_as_is false, so the caller sees a plain write failure.
    default:
      *reason = "cannot write " + path;
      return false;
  }
}

bool WriteContinueFile(const std::string& path, const std::string& own_command,
                       std::string* reason) {
  // Whole-file text: what the file held before is replaced, never merged, and the command is
  // escaped for the double-quoted YAML string.
  const std::string text =
      "name: Kalmet\nversion: 0.0.1\nschema: v1\nmcpServers:\n"
      "  - name: kalmet\n    type: stdio\n    command: \"" +
      EscapeOwnCommand(own_command) + "\"\n    args: [\"mcp\"]\n";
  switch (platform::ReplaceConfigText(path, text)) {
    case platform::ConfigWrite::kOk:
      return true;
    case platform::ConfigWrite::kForeignLink:
      if (reason != nullptr) *reason = kForeignLink;
      return false;
    default:
      if (reason != nullptr) *reason = "cannot write " + path;
      return false;
  }
}

bool LinkOnTheWay(const std::string& folder, const std::string& inner) {
  // The folder itself is tested first, even when inner does not lie under it.
  if (platform::IsForeignLink(folder)) return true;
  if (inner.compare(0, folder.size(), folder) != 0) return false;
  // Starting one past the folder skips the separator right after it, and each prefix ending before
  // a separator is tested, as is the whole of inner. For folder "/h/c" and inner "/h/c/x/y", this
  // tests "/h/c/x" and then "/h/c/x/y"; when inner equals folder, nothing beyond folder is tested.
  for (std::size_t i = folder.size() + 1; i <= inner.size(); ++i) {
    if (i < inner.size() && inner[i] != '/' && inner[i] != '\\') continue;
    if (platform::IsForeignLink(inner.substr(0, i))) return true;
  }
  return false;
}

}  // namespace kalmet
