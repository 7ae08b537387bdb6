/*
 * Registers this program as an MCP server with every client it can find, and returns one record
 * per client. McpInstall walks the kClients table in order. For each row, RegisterRow works out
 * the client's folder, and a missing folder means no record for that client. It then registers by
 * merging a JSON entry, appending a TOML table, running the client's own program found on PATH,
 * writing a YAML file, or recording text for the user to add by hand. InstallText, InstallJson and
 * InstallExitCode render the records as text or JSON, or turn them into an exit status.
 * InstallSettingsOfProcess gathers the folders, environment values and own path that every step
 * reads.
 */
#include "mcp-install/mcp_install.h"

#include "json/json_util.h"
#include "mcp-install/config_edit.h"
#include "mcp-install/json_lossless.h"
#include "platform/client_program.h"
#include "platform/config_files.h"
#include "platform/process.h"
#include "platform/user_identity.h"

namespace kalmet {
namespace {

using Records = std::vector<InstallRecord>;
using Words = std::vector<std::string>;

void Record(Records* records, const std::string& name, const char* status,
            const std::string& detail) {
  // The status strings "added", "manual" and "failed" are matched literally by InstallText and
  // InstallExitCode.
  records->push_back({name, status, detail});
}

void RecordManual(Records* records, const std::string& name,
                  const std::string& instruction) {
  Record(records, name, "manual", instruction);
}

constexpr char kFolderLink[] =
    "a link to another user's folder on the way, left as is";

// The parent folder: up to, not including, the last "/" or "\".
std::string ParentOf(const std::string& path) {
  // "C:\a\b.json" gives "C:\a"; a path with no separator gives "".
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

void RegisterJsonClient(Records* records, const std::string& name,
                        const std::string& folder, const std::string& file,
                        const std::string& key, const Json::Value& entry,
                        const std::string& note) {
  // The folder's existence is what finds the client; without it no record is made.
  if (!platform::PathExists(folder)) return;
  std::string reason;
  // The link check comes first, then folder creation, then the merge. Each failure leaves a reason
  // and ends in a manual record that shows the entry to add.
  if (LinkOnTheWay(folder, ParentOf(file))) {
    reason = kFolderLink;
  } else if (!MakeFolders(ParentOf(file))) {
    reason = "cannot create its folder";
  } else if (MergeJsonConfig(file, {key}, "kalmet", entry, &reason)) {
    Record(records, name, "added", note.empty() ? file : file + ", " + note);
    return;
  }
  RecordManual(records, name,
               reason + ", add to \"" + key + "\" in " + file +
                   ": \"kalmet\": " + CompactJson(entry));
}

void RegisterTomlClient(Records* records, const InstallSettings& settings,
                        const std::string& name, const std::string& folder,
                        const std::string& note) {
  if (!platform::PathExists(folder)) return;
  const std::string file = folder + "/config.toml";
  bool already_there = false;
  bool left_as_is = false;
  std::string reason;
  // The folder is passed as both arguments, since the TOML file sits directly in it.
  if (LinkOnTheWay(folder, folder)) {
    left_as_is = true;
    reason = kFolderLink;
  } else if (AppendTomlTable(file, settings.own_command, &already_there,
                             &reason, &left_as_is)) {
    std::string detail = file;
    if (already_there) detail += ", already there";
    if (!note.empty()) detail += ", " + note;
    Record(records, name, "added", detail);
    return;
  }
  // When AppendTomlTable fails without setting `left_as_is`, the result is a failure; otherwise
  // the user is told what to add by hand.
  if (!left_as_is) {
    Record(records, name, "failed", reason);
    return;
  }
  RecordManual(records, name,
               reason + ", add to " + file + ": [mcp_servers.kalmet] " +
                   "command = \"" + EscapeOwnCommand(settings.own_command) +
                   "\", args = [\"mcp\"]");
}

bool RunClientCommand(const std::string& program, const Words& argv) {
  std::string err;
  return platform::RunClientProgram(program, argv, &err);
}

// `program` is the file that FindOnPath found for the command's first word:
// it is run itself, never looked up again.
void RegisterByCommand(Records* records, const std::string& name,
                       const std::string& program, const Words& remove,
                       const Words& add) {
  // The remove command's result is ignored, so a client with nothing to remove still goes on to
  // the add.
  if (!remove.empty()) RunClientCommand(program, remove);
  if (RunClientCommand(program, add)) {
    // add[0] and add[1] are read without a size check; every kCommand row in kClients has at least
    // two add words.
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

void RegisterContinue(Records* records, const InstallSettings& settings,
                      const std::string& folder, const std::string& file) {
  if (!platform::PathExists(folder)) return;
  const std::string path = folder + "/" + file;
  // The reason starts as the link text, so when a link is on the way the code goes straight to the
  // manual record.
  std::string reason = kFolderLink;
  if (!LinkOnTheWay(folder, ParentOf(path))) {
    // When the folder cannot be made, no record is produced for Continue.
    if (!MakeFolders(ParentOf(path))) return;
    if (WriteContinueFile(path, settings.own_command, &reason)) {
      Record(records, "Continue", "added", path);
      return;
    }
    // Reasons beginning "cannot write " are reported as failures; any other reason becomes
    // instructions for the user.
    if (reason.compare(0, 13, "cannot write ") == 0) {
      Record(records, "Continue", "failed", reason);
      return;
    }
  }
  RecordManual(records, "Continue",
               reason + ", write " + path + " for the server: " +
                   EscapeOwnCommand(settings.own_command) + " mcp");
}

// ---- Folders that are not one fixed place ---------------------------------

std::string ClaudeDesktopFolder(const InstallSettings& settings) {
  std::string folder = settings.roaming + "/Claude";
  // Without a local folder there is no packaged application to look for
  // (and the search would run in the root of the current drive).
  if (settings.local.empty()) return folder;
  // A packaged install under Packages, found by the "Claude_" prefix, takes the place of the
  // roaming folder.
  const std::string packages = settings.local + "\\Packages\\";
  std::string match;
  if (platform::FirstEntryStartingWith(packages, "Claude_", &match)) {
    folder = packages + match + "\\LocalCache\\Roaming\\Claude";
  }
  return folder;
}

std::string CodexFolder(const InstallSettings& settings) {
  // A non-empty CODEX_HOME replaces <profile>/.codex.
  return settings.codex_home.empty() ? settings.profile + "/.codex"
                                     : settings.codex_home;
}

// Visual Studio keeps its servers in the profile, but only counts as found
// when it is installed.
std::string VisualStudioFolder(const InstallSettings& settings) {
  if (!settings.has_program_files ||
      !platform::PathExists(settings.program_files +
                            "/Microsoft Visual Studio")) {
    // An empty folder means the client was not found: RegisterRow skips kJson rows whose folder is
    // "".
    return "";
  }
  return settings.profile;
}

// ---- The client table ------------------------------------------------------

enum class Strategy {
  kJson,      // merge the entry into a JSON file
  kToml,      // append a table to <folder>/config.toml
  kCommand,   // run the client's own command line, found on PATH
  kManual,    // tell the user what to add where
  kContinue,  // write Continue's YAML file
};

// What a command client falls back to when its program is not on PATH.
enum class Fallback {
  kNone,
  kJson,       // the row's JSON file, as a kJson row
  kRunByHand,  // when the folder exists: the command line to run
};

enum class Base { kProfile, kRoaming };

enum class EntryKind {
  kUntyped,  // {"command", "args"}
  kTyped,    // with "type": "stdio" first
  kCopilot,  // typed, "type": "local" and every tool
};

using FolderOf = std::string (*)(const InstallSettings&);

// Words of a client command; kOwnWord is the own command, kEntryWord the
// row's entry as compact JSON with its "name".
constexpr char kOwnWord[] = "{own}";
constexpr char kEntryWord[] = "{entry}";
// Both word arrays hold up to 12 entries; the longest add list has 9, so a null slot always ends
// it.
constexpr int kMaxWords = 12;

struct ClientRow {
  const char* name = "";
  Strategy strategy = Strategy::kJson;
  // Where the client lives: `special` when set ("" when absent), else
  // `folder` under `base`. Its existence is what finds the client.
  FolderOf special = nullptr;
  Base base = Base::kProfile;
  const char* folder = "";
  const char* file = "";  // under the folder
  const char* key = "";   // JSON: the member holding servers; manual: the name
  EntryKind entry = EntryKind::kUntyped;
  const char* note = "";  // added to an "added" record's detail
  // kCommand: the program looked up on PATH and its words.
  const char* program = nullptr;
  // Slots left unset are null, and null stops WordsOf and RunByHand.
  const char* remove[kMaxWords] = {};
  const char* add[kMaxWords] = {};
  Fallback fallback = Fallback::kNone;
  // kManual: the value to add, around the escaped own command.
  const char* before = "";
  const char* after = "";
};

// The table order is the order of the records and of the output lines.
constexpr ClientRow kClients[] = {
    {"Claude Desktop", Strategy::kJson, ClaudeDesktopFolder, Base::kRoaming, "",
     "claude_desktop_config.json", "mcpServers", EntryKind::kUntyped,
     "restart Claude Desktop"},
    {"Claude Code",
     Strategy::kCommand,
     nullptr,
     Base::kProfile,
     "",
     "",
     "",
     EntryKind::kUntyped,
     "",
     "claude",
     {"claude", "mcp", "remove", "--scope", "user", "kalmet"},
     {"claude", "mcp", "add", "--scope", "user", "kalmet", "--", kOwnWord,
      "mcp"}},
    {"Cursor", Strategy::kJson, nullptr, Base::kProfile, "/.cursor", "mcp.json",
     "mcpServers", EntryKind::kTyped, ""},
    {"VS Code",
     Strategy::kCommand,
     nullptr,
     Base::kRoaming,
     "/Code/User",
     "mcp.json",
     "servers",
     EntryKind::kTyped,
     "",
     "code",
     {},
     {"code", "--add-mcp", kEntryWord},
     Fallback::kJson},
    {"Copilot CLI", Strategy::kJson, nullptr, Base::kProfile, "/.copilot",
     "mcp-config.json", "mcpServers", EntryKind::kCopilot, ""},
    {"Visual Studio", Strategy::kJson, VisualStudioFolder, Base::kProfile, "",
     ".mcp.json", "servers", EntryKind::kTyped, ""},
    {"Devin Desktop", Strategy::kJson, nullptr, Base::kRoaming, "/devin",
     "mcp_config.json", "mcpServers", EntryKind::kUntyped, ""},
    {"Windsurf", Strategy::kJson, nullptr, Base::kProfile, "/.codeium/windsurf",
     "mcp_config.json", "mcpServers", EntryKind::kUntyped, ""},
    {"Codex", Strategy::kToml, CodexFolder, Base::kProfile, "", "config.toml",
     "", EntryKind::kUntyped, "also read by ChatGPT desktop"},
    {"Grok Build", Strategy::kToml, nullptr, Base::kProfile, "/.grok",
     "config.toml", "", EntryKind::kUntyped, ""},
    {"Gemini CLI",
     Strategy::kCommand,
     nullptr,
     Base::kProfile,
     "/.gemini",
     "settings.json",
     "mcpServers",
     EntryKind::kUntyped,
     "",
     "gemini",
     {"gemini", "mcp", "remove", "-s", "user", "kalmet"},
     {"gemini", "mcp", "add", "-s", "user", "kalmet", kOwnWord, "mcp"},
     Fallback::kJson},
    {"Zed",
     Strategy::kManual,
     nullptr,
     Base::kRoaming,
     "/zed",
     "settings.json",
     "context_servers",
     EntryKind::kUntyped,
     "",
     nullptr,
     {},
     {},
     Fallback::kNone,
     "\"kalmet\": {\"command\": \"",
     "\", \"args\": [\"mcp\"]}"},
    {"Junie", Strategy::kJson, nullptr, Base::kProfile, "/.junie",
     "mcp/mcp.json", "mcpServers", EntryKind::kUntyped, ""},
    {"LM Studio", Strategy::kJson, nullptr, Base::kProfile, "/.lmstudio",
     "mcp.json", "mcpServers", EntryKind::kUntyped, ""},
    {"Cline", Strategy::kJson, nullptr, Base::kProfile, "/.cline",
     "data/settings/cline_mcp_settings.json", "mcpServers", EntryKind::kUntyped,
     ""},
    {"Goose",
     Strategy::kManual,
     nullptr,
     Base::kRoaming,
     "/Block/goose/config",
     "config.yaml",
     "extensions",
     EntryKind::kUntyped,
     "",
     nullptr,
     {},
     {},
     Fallback::kNone,
     "kalmet: {type: stdio, name: kalmet, enabled: true, cmd: \"",
     "\", args: [mcp], timeout: 300}"},
    {"OpenClaw",
     Strategy::kCommand,
     nullptr,
     Base::kProfile,
     "/.openclaw",
     "",
     "",
     EntryKind::kUntyped,
     "",
     "openclaw",
     {},
     {"openclaw", "mcp", "add", "kalmet", "--command", kOwnWord, "--arg",
      "mcp"},
     Fallback::kRunByHand},
    {"Hermes Agent",
     Strategy::kCommand,
     nullptr,
     Base::kProfile,
     "/.hermes",
     "",
     "",
     EntryKind::kUntyped,
     "",
     "hermes",
     {},
     {"hermes", "mcp", "add", "kalmet", "--command", kOwnWord, "--args", "mcp"},
     Fallback::kRunByHand},
    {"Continue", Strategy::kContinue, nullptr, Base::kProfile, "/.continue",
     "mcpServers/kalmet.yaml", "", EntryKind::kUntyped, ""},
    {"Kiro", Strategy::kJson, nullptr, Base::kProfile, "/.kiro",
     "settings/mcp.json", "mcpServers", EntryKind::kUntyped, ""},
    {"Amazon Q Developer", Strategy::kJson, nullptr, Base::kProfile,
     "/.aws/amazonq", "mcp.json", "mcpServers", EntryKind::kUntyped, ""},
    {"Warp", Strategy::kJson, nullptr, Base::kProfile, "/.warp", ".mcp.json",
     "mcpServers", EntryKind::kUntyped, ""},
};

std::string FolderOfRow(const ClientRow& row, const InstallSettings& s) {
  // A `special` function can return "" to mean the client is absent.
  if (row.special != nullptr) return row.special(s);
  return (row.base == Base::kProfile ? s.profile : s.roaming) + row.folder;
}

Json::Value EntryOfRow(const ClientRow& row, const std::string& own) {
  // Every entry kind except kUntyped asks ServerEntry for the typed form.
  Json::Value entry = ServerEntry(own, row.entry != EntryKind::kUntyped);
  if (row.entry == EntryKind::kCopilot) {
    entry["type"] = "local";
    // Copilot's entry then overrides "type" and lists "*" as its only tool.
    entry["tools"] = Json::Value(Json::arrayValue);
    entry["tools"].append("*");
  }
  return entry;
}

// The words of a command with the own command and the entry put in.
Words WordsOf(const char* const (&words)[kMaxWords], const ClientRow& row,
              const std::string& own) {
  Words out;
  for (const char* word : words) {
    if (word == nullptr) break;
    if (std::string(word) == kOwnWord) {
      out.push_back(own);
    } else if (std::string(word) == kEntryWord) {
      Json::Value entry = EntryOfRow(row, own);
      // Only the kEntryWord form carries "name", as a single JSON word on the command line.
      entry["name"] = "kalmet";
      out.push_back(CompactJson(entry));
    } else {
      out.push_back(word);
    }
  }
  return out;
}

void RegisterJsonRow(Records* records, const ClientRow& row,
                     const std::string& folder, const std::string& own) {
  RegisterJsonClient(records, row.name, folder, folder + "/" + row.file,
                     row.key, EntryOfRow(row, own), row.note);
}

// The command line a user runs by hand, the own command quoted.
std::string RunByHand(const ClientRow& row, const std::string& own) {
  std::string line = "run:";
  for (const char* word : row.add) {
    if (word == nullptr) break;
    line += " ";
    // Only kOwnWord is replaced, wrapped in double quotes for the user to paste.
    line += std::string(word) == kOwnWord ? "\"" + own + "\"" : word;
  }
  return line;
}

void RegisterRow(Records* records, const ClientRow& row,
                 const InstallSettings& s) {
  const std::string folder = FolderOfRow(row, s);
  switch (row.strategy) {
    case Strategy::kJson:
      // kJson rows skip an empty folder; RegisterJsonClient itself checks only whether the folder
      // exists.
      if (!folder.empty()) RegisterJsonRow(records, row, folder, s.own_command);
      return;
    case Strategy::kToml:
      RegisterTomlClient(records, s, row.name, folder, row.note);
      return;
    case Strategy::kContinue:
      RegisterContinue(records, s, folder, row.file);
      return;
    case Strategy::kManual:
      if (platform::PathExists(folder)) {
        RecordManual(records, row.name,
                     std::string("add to \"") + row.key + "\" in " + folder +
                         "/" + row.file + ": " + row.before +
                         EscapeOwnCommand(s.own_command) + row.after);
      }
      return;
    case Strategy::kCommand:
      // Only kCommand rows get past the switch.
      break;
  }
  std::string program;
  // A program found on PATH is always used before any fallback.
  if (FindOnPath(s, row.program, &program)) {
    RegisterByCommand(records, row.name, program,
                      WordsOf(row.remove, row, s.own_command),
                      WordsOf(row.add, row, s.own_command));
  } else if (row.fallback == Fallback::kJson) {
    // The JSON fallback still depends on RegisterJsonClient finding the folder.
    RegisterJsonRow(records, row, folder, s.own_command);
  } else if (row.fallback == Fallback::kRunByHand &&
             platform::PathExists(folder)) {
    RecordManual(records, row.name, RunByHand(row, s.own_command));
  }
}

}  // namespace

InstallSettings InstallSettingsOfProcess() {
  InstallSettings settings;
  settings.own_command = platform::OwnExecutablePath();
  const platform::UserFolders folders = platform::GetUserFolders();
  settings.profile = folders.profile;
  settings.roaming = folders.roaming;
  settings.local = folders.local;
  // has_program_files tells an unset variable apart from an empty one; VisualStudioFolder needs it
  // set.
  settings.has_program_files =
      platform::LookupEnvironmentUtf8("ProgramFiles", &settings.program_files);
  // The result is ignored: an unset CODEX_HOME leaves the string empty, which CodexFolder treats
  // as absent.
  platform::LookupEnvironmentUtf8("CODEX_HOME", &settings.codex_home);
  settings.has_path = platform::LookupEnvironmentUtf8("PATH", &settings.path);
  return settings;
}

bool FindOnPath(const InstallSettings& settings, const std::string& name,
                std::string* found) {
  // With no PATH variable, no program is found and command rows use their fallback.
  if (!settings.has_path) return false;
  const char separator = platform::PathListSeparator();
  std::size_t start = 0;
  for (;;) {
    // PATH is split at each separator, so "A;B" is searched as "A" and then "B".
    const std::size_t end = settings.path.find(separator, start);
    const std::string folder = settings.path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // Within each folder every ending is tried, so a match in an earlier folder wins over one in a
    // later folder.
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

std::string OwnCommandProblem(const std::string& own_command) {
  if (IsStrictUtf8(own_command)) return "";
  std::string shown;
  for (std::size_t i = 0; i < own_command.size(); ++i) {
    // The longest strict UTF-8 sequence from here, if any, is kept.
    std::size_t length = 0;
    // The longest valid prefix of up to four bytes is kept, so a good multi-byte character is
    // never split into escapes.
    for (std::size_t n = 1; n <= 4 && i + n <= own_command.size(); ++n) {
      if (IsStrictUtf8(own_command.substr(i, n))) length = n;
    }
    if (length > 0) {
      shown += own_command.substr(i, length);
      // Adding length - 1 here, plus the loop's ++i, moves past the whole sequence that was kept.
      i += length - 1;
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char byte = static_cast<unsigned char>(own_command[i]);
    // Byte 0xFF becomes "\xFF", its high and low nibbles each mapped through kHex.
    shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
  }
  return "the path of kalmet is not UTF-8: " + shown;
}

std::string ActForProfileOwner(const InstallSettings& settings) {
  platform::ProfileFolders folders;
  folders.profile = settings.profile;
  // The other folders are passed along as well, so they too are checked against the profile owner.
  folders.others = {settings.roaming, settings.local, settings.codex_home};
  std::string refusal;
  if (platform::ActAsProfileOwner(folders, &refusal) ==
      platform::ProfileIdentity::kRefused) {
    return refusal;
  }
  return "";
}

std::vector<InstallRecord> McpInstall(const InstallSettings& settings) {
  Records records;
  // Every file written would hold it, and none of them would be valid.
  if (!OwnCommandProblem(settings.own_command).empty()) return records;
  for (const ClientRow& row : kClients) RegisterRow(&records, row, settings);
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
    // Any status other than "added" or "manual" is shown as failed.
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
    // Manual records count as success; only a "failed" record sets exit code 1.
    if (record.status == "failed") return 1;
  }
  return 0;
}

}  // namespace kalmet
