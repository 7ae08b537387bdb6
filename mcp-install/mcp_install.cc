#include "mcp-install/mcp_install.h"

#include "control/json_util.h"
#include "mcp-install/config_edit.h"
#include "platform/client_program.h"
#include "platform/config_files.h"
#include "platform/process.h"

namespace kalmet {
namespace {

using Records = std::vector<InstallRecord>;
using Words = std::vector<std::string>;

void Record(Records* records, const std::string& name, const char* status,
            const std::string& detail) {
  records->push_back({name, status, detail});
}

void recordManual(Records* records, const std::string& name,
                  const std::string& instruction) {
  Record(records, name, "manual", instruction);
}

// The parent folder: up to, not including, the last "/" or "\".
std::string ParentOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

void registerJsonClient(Records* records, const std::string& name,
                        const std::string& folder, const std::string& file,
                        const std::string& key, const Json::Value& entry,
                        const std::string& note) {
  if (!platform::PathExists(folder)) return;
  std::string reason;
  if (!makeFolders(ParentOf(file))) {
    reason = "cannot create its folder";
  } else if (mergeJsonConfig(file, {key}, "kalmet", entry, &reason)) {
    Record(records, name, "added", note.empty() ? file : file + ", " + note);
    return;
  }
  recordManual(records, name,
               reason + ", add to \"" + key + "\" in " + file +
                   ": \"kalmet\": " + CompactJson(entry));
}

void registerTomlClient(Records* records, const InstallSettings& settings,
                        const std::string& name, const std::string& folder,
                        const std::string& note) {
  if (!platform::PathExists(folder)) return;
  const std::string file = folder + "/config.toml";
  bool already_there = false;
  std::string reason;
  if (!appendTomlTable(file, settings.own_command, &already_there, &reason)) {
    Record(records, name, "failed", reason);
    return;
  }
  std::string detail = file;
  if (already_there) detail += ", already there";
  if (!note.empty()) detail += ", " + note;
  Record(records, name, "added", detail);
}

bool runClientCommand(const std::string& program, const Words& argv) {
  std::string err;
  return platform::RunClientProgram(program, argv, &err);
}

// `program` is the file that findOnPath found for the command's first word:
// it is run itself, never looked up again.
void registerByCommand(Records* records, const std::string& name,
                       const std::string& program, const Words& remove,
                       const Words& add) {
  if (!remove.empty()) runClientCommand(program, remove);
  if (runClientCommand(program, add)) {
    Record(records, name, "added", "with " + add[0] + " " + add[1]);
    return;
  }
  std::string line;
  for (const std::string& word : add) {
    if (!line.empty()) line += " ";
    line += word;
  }
  Record(records, name, "failed", "run: " + line);
}

void registerContinue(Records* records, const InstallSettings& settings) {
  const std::string folder = settings.profile + "/.continue";
  if (!platform::PathExists(folder)) return;
  if (!makeFolders(folder + "/mcpServers")) return;
  const std::string file = folder + "/mcpServers/kalmet.yaml";
  if (writeContinueFile(file, settings.own_command)) {
    Record(records, "Continue", "added", file);
  } else {
    Record(records, "Continue", "failed", "cannot write " + file);
  }
}

std::string ClaudeDesktopFolder(const InstallSettings& settings) {
  std::string folder = settings.roaming + "/Claude";
  // Without a local folder there is no packaged application to look for
  // (and the search would run in the root of the current drive).
  if (settings.local.empty()) return folder;
  const std::string packages = settings.local + "\\Packages\\";
  std::string match;
  if (platform::FirstEntryStartingWith(packages, "Claude_", &match)) {
    folder = packages + match + "\\LocalCache\\Roaming\\Claude";
  }
  return folder;
}

}  // namespace

InstallSettings InstallSettingsOfProcess() {
  InstallSettings settings;
  settings.own_command = platform::OwnExecutablePath();
  const platform::UserFolders folders = platform::GetUserFolders();
  settings.profile = folders.profile;
  settings.roaming = folders.roaming;
  settings.local = folders.local;
  settings.has_program_files =
      platform::LookupEnvironmentUtf8("ProgramFiles", &settings.program_files);
  platform::LookupEnvironmentUtf8("CODEX_HOME", &settings.codex_home);
  settings.has_path = platform::LookupEnvironmentUtf8("PATH", &settings.path);
  return settings;
}

bool findOnPath(const InstallSettings& settings, const std::string& name,
                std::string* found) {
  if (!settings.has_path) return false;
  const char separator = platform::PathListSeparator();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = settings.path.find(separator, start);
    const std::string folder = settings.path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    for (const std::string& ending : platform::ProgramFileEndings()) {
      const std::string candidate = folder + "/" + name + ending;
      if (platform::IsProgramFile(candidate)) {
        *found = candidate;
        return true;
      }
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::vector<InstallRecord> McpInstall(const InstallSettings& s) {
  Records records;
  Records* r = &records;
  const std::string& own = s.own_command;
  const std::string& p = s.profile;
  const std::string& roaming = s.roaming;
  const Json::Value untyped = serverEntry(own, false);
  const Json::Value typed = serverEntry(own, true);
  std::string program;

  const std::string claude = ClaudeDesktopFolder(s);
  registerJsonClient(r, "Claude Desktop", claude,
                     claude + "/claude_desktop_config.json", "mcpServers",
                     untyped, "restart Claude Desktop");

  if (findOnPath(s, "claude", &program)) {
    registerByCommand(r, "Claude Code", program,
                      {"claude", "mcp", "remove", "--scope", "user", "kalmet"},
                      {"claude", "mcp", "add", "--scope", "user", "kalmet",
                       "--", own, "mcp"});
  }

  registerJsonClient(r, "Cursor", p + "/.cursor", p + "/.cursor/mcp.json",
                     "mcpServers", typed, "");

  if (findOnPath(s, "code", &program)) {
    Json::Value entry = typed;
    entry["name"] = "kalmet";
    registerByCommand(r, "VS Code", program, {},
                      {"code", "--add-mcp", CompactJson(entry)});
  } else {
    registerJsonClient(r, "VS Code", roaming + "/Code/User",
                       roaming + "/Code/User/mcp.json", "servers", typed, "");
  }

  Json::Value copilot = typed;
  copilot["type"] = "local";
  copilot["tools"] = Json::Value(Json::arrayValue);
  copilot["tools"].append("*");
  registerJsonClient(r, "Copilot CLI", p + "/.copilot",
                     p + "/.copilot/mcp-config.json", "mcpServers", copilot,
                     "");

  if (s.has_program_files &&
      platform::PathExists(s.program_files + "/Microsoft Visual Studio")) {
    registerJsonClient(r, "Visual Studio", p, p + "/.mcp.json", "servers",
                       typed, "");
  }

  registerJsonClient(r, "Devin Desktop", roaming + "/devin",
                     roaming + "/devin" + "/mcp_config.json", "mcpServers",
                     untyped, "");
  registerJsonClient(r, "Windsurf", p + "/.codeium/windsurf",
                     p + "/.codeium/windsurf/mcp_config.json", "mcpServers",
                     untyped, "");

  registerTomlClient(r, s, "Codex",
                     s.codex_home.empty() ? p + "/.codex" : s.codex_home,
                     "also read by ChatGPT desktop");
  registerTomlClient(r, s, "Grok Build", p + "/.grok", "");

  if (findOnPath(s, "gemini", &program)) {
    registerByCommand(
        r, "Gemini CLI", program,
        {"gemini", "mcp", "remove", "-s", "user", "kalmet"},
        {"gemini", "mcp", "add", "-s", "user", "kalmet", own, "mcp"});
  } else {
    registerJsonClient(r, "Gemini CLI", p + "/.gemini",
                       p + "/.gemini/settings.json", "mcpServers", untyped, "");
  }

  const std::string escaped = EscapeOwnCommand(own);
  if (platform::PathExists(roaming + "/zed")) {
    recordManual(r, "Zed",
                 "add to \"context_servers\" in " + roaming + "/zed" +
                     "/settings.json: \"kalmet\": {\"command\": \"" + escaped +
                     "\", \"args\": [\"mcp\"]}");
  }

  registerJsonClient(r, "Junie", p + "/.junie", p + "/.junie/mcp/mcp.json",
                     "mcpServers", untyped, "");
  registerJsonClient(r, "LM Studio", p + "/.lmstudio",
                     p + "/.lmstudio/mcp.json", "mcpServers", untyped, "");
  registerJsonClient(r, "Cline", p + "/.cline",
                     p + "/.cline/data/settings/cline_mcp_settings.json",
                     "mcpServers", untyped, "");

  const std::string goose = roaming + "/Block/goose/config";
  if (platform::PathExists(goose)) {
    recordManual(r, "Goose",
                 "add to \"extensions\" in " + goose +
                     "/config.yaml: kalmet: {type: stdio, name: kalmet, "
                     "enabled: true, cmd: \"" +
                     escaped + "\", args: [mcp], timeout: 300}");
  }

  if (findOnPath(s, "openclaw", &program)) {
    registerByCommand(
        r, "OpenClaw", program, {},
        {"openclaw", "mcp", "add", "kalmet", "--command", own, "--arg", "mcp"});
  } else if (platform::PathExists(p + "/.openclaw")) {
    recordManual(
        r, "OpenClaw",
        "run: openclaw mcp add kalmet --command \"" + own + "\" --arg mcp");
  }

  if (findOnPath(s, "hermes", &program)) {
    registerByCommand(
        r, "Hermes Agent", program, {},
        {"hermes", "mcp", "add", "kalmet", "--command", own, "--args", "mcp"});
  } else if (platform::PathExists(p + "/.hermes")) {
    recordManual(
        r, "Hermes Agent",
        "run: hermes mcp add kalmet --command \"" + own + "\" --args mcp");
  }

  registerContinue(r, s);

  registerJsonClient(r, "Kiro", p + "/.kiro", p + "/.kiro/settings/mcp.json",
                     "mcpServers", untyped, "");
  registerJsonClient(r, "Amazon Q Developer", p + "/.aws/amazonq",
                     p + "/.aws/amazonq/mcp.json", "mcpServers", untyped, "");
  registerJsonClient(r, "Warp", p + "/.warp", p + "/.warp/.mcp.json",
                     "mcpServers", untyped, "");
  return records;
}

std::string InstallText(const std::string& own_command,
                        const std::vector<InstallRecord>& records) {
  if (records.empty()) {
    return "No MCP client found. Register this command in yours: " +
           own_command + " mcp\n";
  }
  std::string text;
  for (const InstallRecord& record : records) {
    const char* shown = record.status == "added"    ? "added, "
                        : record.status == "manual" ? "to do by hand, "
                                                    : "failed, ";
    text += record.name + ": " + shown + record.detail + "\n";
  }
  return text;
}

Json::Value InstallJson(const std::string& own_command,
                        const std::vector<InstallRecord>& records) {
  Json::Value output(Json::objectValue);
  output["command"] = own_command;
  output["args"] = Json::Value(Json::arrayValue);
  output["args"].append("mcp");
  output["clients"] = Json::Value(Json::arrayValue);
  for (const InstallRecord& record : records) {
    Json::Value client(Json::objectValue);
    client["name"] = record.name;
    client["status"] = record.status;
    client["detail"] = record.detail;
    output["clients"].append(std::move(client));
  }
  return output;
}

int InstallExitCode(const std::vector<InstallRecord>& records) {
  for (const InstallRecord& record : records) {
    if (record.status == "failed") return 1;
  }
  return 0;
}

}  // namespace kalmet
