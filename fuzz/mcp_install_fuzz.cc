// The configuration editors of "mcp install" on a real file. The first byte
// picks the editor (and for JSON the member path), the bytes up to the first
// NUL are the own command, the rest is the file as the client left it. An
// edit that succeeds must leave a file that the editor's own reader takes
// back with everything it held before plus the entry, and that a second run
// leaves byte for byte as it is; an edit that fails leaves the file as it
// was. A JSON file may also be kept because a value would not read back as
// it was, and whatever is written is then strict UTF-8. A TOML file goes
// through the TOML parser: one it refuses, or that already defines the
// server, stays as it is; one it takes gets exactly the table, and the
// result parses with the server in it. In the TOML and YAML files the quoted
// command must be a valid double-quoted string that decodes to the command.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/json_check.h"
#include "json/strict_json.h"
#include "mcp-install/config_edit.h"
#include "mcp-install/json_lossless.h"
#include "mcp-install/toml_check.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "mcp_install_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/kalmet-mcp-install-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) Fail("mkdtemp");
    return std::string(name);
  }();
  return folder;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Fail("cannot write the fixture");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The text of a double-quoted TOML basic string or YAML double-quoted
// scalar written by the editors: only \\, \" and \u00XX escapes, no raw
// control character but tab. False when it is not one.
bool DecodeQuoted(const std::string& quoted, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f || c == '"') return false;
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 >= quoted.size()) return false;
    const char next = quoted[++i];
    if (next == '\\' || next == '"') {
      out->push_back(next);
    } else if (next == 'u' && i + 4 < quoted.size() &&
               quoted.compare(i + 1, 2, "00") == 0) {
      const unsigned value = static_cast<unsigned>(
          std::stoul(quoted.substr(i + 3, 2), nullptr, 16));
      if (value >= 0x80) return false;
      out->push_back(static_cast<char>(value));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The quoted value that follows `lead` on one line of `text`.
void CheckQuotedLine(const std::string& text, const std::string& lead,
                     const std::string& own) {
  const std::size_t start = text.rfind(lead);
  if (start == std::string::npos) Fail("no command line", text);
  const std::size_t from = start + lead.size();
  const std::size_t end = text.find('\n', from);
  if (end == std::string::npos || end == from || text[end - 1] != '"') {
    Fail("the command line is not one quoted line", text);
  }
  std::string decoded;
  if (!DecodeQuoted(text.substr(from, end - 1 - from), &decoded) ||
      decoded != own) {
    Fail("the quoted command does not read back", text);
  }
}

void CheckJsonMerge(std::uint8_t pick, const std::string& own,
                    const std::string& before) {
  static const std::vector<std::vector<std::string>> kPaths = {
      {"mcpServers"}, {"servers"}, {"mcp", "servers"}, {}};
  const std::vector<std::string>& keys = kPaths[pick % kPaths.size()];
  const Json::Value entry = ServerEntry(own, (pick & 4) != 0);
  const std::string path = Folder() + "/config.json";
  WriteFile(path, before);

  // What the editor must make of it, worked out from the old text alone.
  Json::Value want(Json::objectValue);
  bool can = true;
  if (!IsBlank(before)) {
    can = ParsePlainJson(before.data(), before.data() + before.size(), &want) &&
          want.isObject();
  }
  Json::Value* at = &want;
  for (const std::string& key : keys) {
    if (!can) break;
    const Json::Value* member = at->find(key.data(), key.data() + key.size());
    if (member != nullptr && !member->isObject()) can = false;
    if (can) at = &(*at)[key];
  }
  if (can) (*at)["kalmet"] = entry;

  std::string reason;
  const bool ok = MergeJsonConfig(path, keys, "kalmet", entry, &reason);
  const std::string after = ReadFile(path);
  const bool kept_whole =
      reason == "holds values that would change, left as is" ||
      reason == "too large, left as is";
  if (ok != can && !(can && kept_whole)) {
    Fail(ok ? "merged a file it should leave" : reason.c_str(), before);
  }
  if (!ok) {
    if (after != before) Fail("a refused file changed", before);
    return;
  }
  if (!IsBlank(before) && !IsStrictUtf8(after)) {
    Fail("a rewritten file is not UTF-8", after);
  }
  Json::Value back;
  if (!ParsePlainJson(after.data(), after.data() + after.size(), &back) ||
      !back.isObject()) {
    Fail("the merged file is refused by its own reader", after);
  }
  if (!fuzz::AllUtf8(want)) return;  // written with U+FFFD: compared no further
  if (!fuzz::CheckJson(after).valid) Fail("the merged file is not JSON", after);
  if (back != want) Fail("the merged file lost or changed a member", after);
  if (!MergeJsonConfig(path, keys, "kalmet", entry, &reason) ||
      ReadFile(path) != after) {
    Fail("a second merge changed the file", after);
  }
}

void CheckToml(const std::string& own, const std::string& before) {
  const std::string path = Folder() + "/config.toml";
  WriteFile(path, before);
  bool already = false;
  bool left = false;
  std::string reason;
  const bool ok = AppendTomlTable(path, own, &already, &reason, &left);
  const std::string after = ReadFile(path);
  std::string why;
  const TomlServers read = InspectToml(before, &why);
  if (!ok) {
    if (!left) Fail(reason.c_str(), before);
    if (read == TomlServers::kExtendable && reason != "too large, left as is" &&
        reason != "the table would not read back, left as is") {
      Fail("a file that takes the table was left", before);
    }
    if (after != before) Fail("a file left as is changed", before);
    return;
  }
  if (read == TomlServers::kInvalid || read == TomlServers::kTooLarge ||
      read == TomlServers::kNotExtendable) {
    Fail("a file that cannot take the table was taken", before);
  }
  const bool there = read == TomlServers::kHasKalmet ||
                     before.find("[mcp_servers.kalmet]") != std::string::npos;
  if (already != there) Fail("already-there verdict wrong", before);
  if (there) {
    if (after != before) Fail("a file holding the table changed", before);
    return;
  }
  if (after.compare(0, before.size(), before) != 0) {
    Fail("the old text was not kept as it was", after);
  }
  if (InspectToml(after, &why) != TomlServers::kHasKalmet) {
    Fail("the file written does not parse with the server in it", after);
  }
  const std::string added = after.substr(before.size());
  const std::string head =
      std::string(before.empty() || before.back() == '\n' ? "" : "\n") +
      "\n[mcp_servers.kalmet]\n";
  const std::string tail = "\nargs = [\"mcp\"]\n";
  if (added.compare(0, head.size(), head) != 0 ||
      added.size() < head.size() + tail.size() ||
      added.compare(added.size() - tail.size(), tail.size(), tail) != 0) {
    Fail("the table is not on lines of its own", added);
  }
  CheckQuotedLine(added, "\ncommand = \"", own);
  if (!AppendTomlTable(path, own, &already, &reason) || !already ||
      ReadFile(path) != after) {
    Fail("a second run added the table again", after);
  }
}

void CheckContinue(const std::string& own, const std::string& before) {
  const std::string path = Folder() + "/kalmet.yaml";
  WriteFile(path, before);
  if (!WriteContinueFile(path, own)) Fail("the Continue file not written");
  const std::string after = ReadFile(path);
  const std::string head =
      "name: Kalmet\nversion: 0.0.1\nschema: v1\nmcpServers:\n"
      "  - name: kalmet\n    type: stdio\n";
  if (after.compare(0, head.size(), head) != 0) {
    Fail("the Continue file does not begin as it must", after);
  }
  CheckQuotedLine(after, "\n    command: \"", own);
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  if (size < 1) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const char* end = rest + size - 1;
  const char* nul = static_cast<const char*>(std::memchr(rest, 0, end - rest));
  if (nul == nullptr) return 0;
  const std::string own(rest, nul);
  const std::string before(nul + 1, end);
  switch (data[0] % 3) {
    case 0:
      CheckJsonMerge(data[0] / 3, own, before);
      break;
    case 1:
      CheckToml(own, before);
      break;
    case 2:
      CheckContinue(own, before);
      break;
  }
  return 0;
}
