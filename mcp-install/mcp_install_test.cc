// The client table: each client alone, all of them together, second runs,
// and client commands, on a private profile with fake client programs.

#include "mcp-install/mcp_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "json/json_util.h"
#include "json/strict_json.h"
#include "mcp-install/config_edit.h"
#include "platform/config_files.h"
#include "tests/sandbox.h"

namespace kalmet {
namespace {

using testing::Sandbox;

bool Posix() { return platform::PathListSeparator() == ':'; }

// A profile in a private folder: P, R, the program folder, one folder on
// PATH, and fake client programs that log their words and exit as told.
class Profile {
 public:
  // Creates the four folders and points the settings at them. own_command names inst/kalmet, which
  // is never created, so every expectation depends only on that path's text. local and codex_home
  // stay empty, and PATH holds only bin, so the only programs that can be found are the ones
  // FakeCommand writes.
  Profile() {
    box_.MakeFolder("home");
    box_.MakeFolder("roaming");
    box_.MakeFolder("programs");
    box_.MakeFolder("bin");
    settings_.own_command = box_.Path("inst/kalmet");
    settings_.profile = box_.Path("home");
    settings_.roaming = box_.Path("roaming");
    settings_.has_program_files = true;
    settings_.program_files = box_.Path("programs");
    settings_.has_path = true;
    settings_.path = box_.Path("bin");
  }

  Sandbox& box() { return box_; }
  // Returns a mutable reference, so a case's setup can change a setting, such as has_program_files
  // or codex_home, before McpInstall reads it.
  InstallSettings& settings() { return settings_; }
  std::string P() const { return settings_.profile; }
  std::string R() const { return settings_.roaming; }

  /// A client program `name` that exits with `status` ("kill": ends by a
  /// signal on POSIX).
  void FakeCommand(const std::string& name, const std::string& status = "0") {
    // Every fake program appends to this one log file, so after a run it holds the calls of all
    // programs in the order they ran.
    const std::string log = box_.Path("log");
    if (Posix()) {
      // With "kill" the script sends signal 9 to its own shell, so it ends by a signal and has no
      // exit status. Any other status text goes to exit unchanged.
      std::string end = status == "kill" ? "kill -9 $$\n" : "exit " + status;
      // The script logs its name, then each argument on its own line, then a "." line that closes
      // the run. For example, `claude mcp add` appends "claude\nmcp\nadd\n.\n". It also prints a
      // greeting to standard output.
      box_.Write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' '" + name +
                                    "' \"$@\" . >> '" + log + "'\necho '" +
                                    name + " says hello'\n" + end + "\n");
      // The error_code overload keeps a permissions failure from throwing. The owner gets execute
      // permission, which FindOnPath requires on POSIX: its test shows that a script without it is
      // not found.
      std::error_code ec;
      std::filesystem::permissions(
          std::filesystem::u8path(box_.Path("bin/" + name)),
          std::filesystem::perms::owner_all |
              std::filesystem::perms::group_read |
              std::filesystem::perms::group_exec,
          ec);
    } else {
      // On Windows the program is a .cmd file. It logs its name and %* (the arguments as cmd.exe
      // received them, quotes included) on one line, then leaves with exit /b and the status.
      // "kill" has no meaning here, and the signal test skips on Windows.
      box_.Write("bin/" + name + ".cmd",
                 "@echo off\r\necho " + name + " %*>>\"" + log + "\"\r\necho " +
                     name + " says hello\r\nexit /b " + status + "\r\n");
    }
  }

  /// What the log of the fake programs should hold after these runs.
  static std::string Logged(const std::vector<std::vector<std::string>>& runs) {
    // Builds the exact bytes FakeCommand's scripts append for the given runs, in the same format
    // for each platform. Each run must hold at least its program name.
    std::string log;
    for (const auto& words : runs) {
      if (Posix()) {
        // POSIX form: one word per line plus a closing "." line, so {"code", "--add-mcp", "x"}
        // gives "code\n--add-mcp\nx\n.\n".
        for (const std::string& w : words) log += w + "\n";
        log += ".\n";
      } else {
        // Windows form: the name, then each argument wrapped in double quotes and preceded by a
        // space, ending in CRLF. For example, {"code", "a"} gives `code "a"` plus CRLF. Every
        // argument is expected to reach the .cmd file quoted.
        log += words[0];
        for (std::size_t i = 1; i < words.size(); ++i) {
          log += " \"" + words[i] + "\"";
        }
        log += "\r\n";
      }
    }
    return log;
  }

 private:
  Sandbox box_;
  InstallSettings settings_;
};

// Gives one line per record as "name | status | detail". An empty list gives "", which the cases
// use to mean "no client found".
std::string Shown(const std::vector<InstallRecord>& records) {
  std::string text;
  for (const InstallRecord& r : records) {
    text += r.name + " | " + r.status + " | " + r.detail + "\n";
  }
  return text;
}

// Drops every '\r' before parsing, so a file written with CRLF line ends on Windows compares the
// same as on POSIX. A parse failure is a non-fatal expectation that shows the path and the raw
// text, and the value is returned either way.
Json::Value ReadJson(Sandbox& box, const std::string& path) {
  std::string text = box.Read(path);
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  Json::Value value;
  EXPECT_TRUE(ParsePlainJson(plain.data(), plain.data() + plain.size(), &value))
      << path << ": " << text;
  return value;
}

// {key: {"kalmet": entry}}
Json::Value Document(const char* key, const Json::Value& entry) {
  // For example, Document("servers", e) gives {"servers": {"kalmet": e}}. Since json_file compares
  // whole parsed files, a newly written config must hold nothing but this entry.
  Json::Value document(Json::objectValue);
  document[key]["kalmet"] = entry;
  return document;
}

// One row of the per-client table. setup prepares the profile. records builds the expected Shown
// text from the profile, because paths lie inside the sandbox. changed lists the only sandbox
// paths the run may create or alter. check, when set, runs last.
struct ClientCase {
  const char* name;
  std::function<void(Profile&)> setup;
  std::function<std::string(Profile&)> records;  // as Shown() gives them
  std::vector<std::string> changed;              // relative to the sandbox
  std::function<void(Profile&)> check = nullptr;
};

TEST(McpInstall, EachClientAlone) {
  auto own = [](Profile& f) { return f.settings().own_command; };
  auto untyped = [&](Profile& f) { return ServerEntry(own(f), false); };
  auto typed = [&](Profile& f) { return ServerEntry(own(f), true); };
  // Returns a check that parses the file at `path` and requires it to equal Document(key, entry),
  // with the entry typed or untyped as asked.
  auto json_file = [&](const char* path, const char* key, bool is_typed) {
    return [=](Profile& f) {
      EXPECT_EQ(ReadJson(f.box(), path),
                Document(key, is_typed ? typed(f) : untyped(f)));
    };
  };
  const ClientCase cases[] = {
      {"Claude Desktop",
       [](Profile& f) { f.box().MakeFolder("roaming/Claude"); },
       [](Profile& f) {
         return "Claude Desktop | added | " + f.R() +
                "/Claude/claude_desktop_config.json, restart Claude Desktop\n";
       },
       {"roaming/Claude/claude_desktop_config.json"},
       json_file("roaming/Claude/claude_desktop_config.json", "mcpServers",
                 false)},
      {"Claude Code",
       [](Profile& f) { f.FakeCommand("claude"); },
       [](Profile& f) {
         // When a client is handled through its own program, the detail names the program, and the
         // log is the only change allowed.
         return std::string("Claude Code | added | with claude mcp\n");
       },
       {"log"},
       [&](Profile& f) {
         EXPECT_EQ(f.box().Read("log"),
                   Profile::Logged({{"claude", "mcp", "remove", "--scope",
                                     "user", "kalmet"},
                                    {"claude", "mcp", "add", "--scope", "user",
                                     "kalmet", "--", own(f), "mcp"}}));
       }},
      {"Claude Code, add fails",
       [](Profile& f) { f.FakeCommand("claude", "3"); },
       [](Profile& f) {
         // An add that exits with 3 makes the record "failed". Its detail gives the full command
         // line to run by hand, with the own command unquoted, unlike the quoted form in the
         // "manual" records below.
         return "Claude Code | failed | run: claude mcp add --scope user "
                "kalmet -- " +
                f.settings().own_command + " mcp\n";
       },
       {"log"},
       [&](Profile& f) {
         // The remove ran first, whatever its outcome.
         EXPECT_EQ(f.box().Read("log"),
                   Profile::Logged({{"claude", "mcp", "remove", "--scope",
                                     "user", "kalmet"},
                                    {"claude", "mcp", "add", "--scope", "user",
                                     "kalmet", "--", own(f), "mcp"}}));
       }},
      {"Cursor",
       [](Profile& f) { f.box().MakeFolder("home/.cursor"); },
       [](Profile& f) {
         return "Cursor | added | " + f.P() + "/.cursor/mcp.json\n";
       },
       {"home/.cursor/mcp.json"},
       json_file("home/.cursor/mcp.json", "mcpServers", true)},
      {"Cursor file with a comment",
       [](Profile& f) {
         // A trailing // comment means the file is not plain JSON. It must stay byte for byte
         // (changed is empty), and the record hands the entry over as compact JSON under
         // "mcpServers".
         f.box().Write("home/.cursor/mcp.json", "{} // mine\n");
       },
       [&](Profile& f) {
         return "Cursor | manual | not plain JSON, left as is, add to "
                "\"mcpServers\" in " +
                f.P() +
                "/.cursor/mcp.json: \"kalmet\": " + CompactJson(typed(f)) +
                "\n";
       },
       {}},
      {"Cursor file is a folder",
       [](Profile& f) { f.box().MakeFolder("home/.cursor/mcp.json"); },
       [&](Profile& f) {
         // A folder in the file's place makes the read fail. The reason is put in front of the
         // same manual instruction.
         return "Cursor | manual | cannot read it: not a regular file, left "
                "as is, add to \"mcpServers\" in " +
                f.P() +
                "/.cursor/mcp.json: \"kalmet\": " + CompactJson(typed(f)) +
                "\n";
       },
       {}},
      {"Cline folders cannot be made",
       [](Profile& f) { f.box().Write("home/.cline/data", "x"); },
       [&](Profile& f) {
         // Writing a regular file at home/.cline/data also creates home/.cline, yet the data
         // folder chain below it cannot be made, so the result is "manual" instead of "failed".
         return "Cline | manual | cannot create its folder, add to "
                "\"mcpServers\" in " +
                f.P() + "/.cline/data/settings/cline_mcp_settings.json: " +
                "\"kalmet\": " + CompactJson(untyped(f)) + "\n";
       },
       {}},
      {"VS Code by command",
       [](Profile& f) {
         // With `code` on PATH and the User folder present, the command route is taken: only the
         // log may change, and no mcp.json is written.
         f.FakeCommand("code");
         f.box().MakeFolder("roaming/Code/User");
       },
       [&](Profile& f) {
         return std::string("VS Code | added | with code --add-mcp\n");
       },
       {"log"},
       [&](Profile& f) {
         // The expected single argument is the typed entry with "name" added, written as one
         // compact JSON word.
         Json::Value entry = typed(f);
         entry["name"] = "kalmet";
         std::string word = CompactJson(entry);
         // A .cmd file sees the JSON word quoted for cmd.exe: its quotes
         // doubled (the program it runs reads them back as one).
         for (std::size_t at = 0; !Posix() && at < word.size(); at += 2) {
           // Finds the next quote at or after `at` and inserts a second quote before it. `at += 2`
           // then steps past both. For example, {"a":1} becomes {""a"":1}.
           at = word.find('"', at);
           if (at == std::string::npos) break;
           word.insert(at, 1, '"');
         }
         EXPECT_EQ(f.box().Read("log"),
                   Profile::Logged({{"code", "--add-mcp", word}}));
       }},
      {"VS Code by file",
       [](Profile& f) { f.box().MakeFolder("roaming/Code/User"); },
       [](Profile& f) {
         return "VS Code | added | " + f.R() + "/Code/User/mcp.json\n";
       },
       {"roaming/Code/User/mcp.json"},
       json_file("roaming/Code/User/mcp.json", "servers", true)},
      {"Copilot CLI",
       [](Profile& f) { f.box().MakeFolder("home/.copilot"); },
       [](Profile& f) {
         return "Copilot CLI | added | " + f.P() +
                "/.copilot/mcp-config.json\n";
       },
       {"home/.copilot/mcp-config.json"},
       [&](Profile& f) {
         // The Copilot entry extends the typed one with "type": "local" and "tools": ["*"].
         Json::Value entry = typed(f);
         entry["type"] = "local";
         entry["tools"].append("*");
         EXPECT_EQ(ReadJson(f.box(), "home/.copilot/mcp-config.json"),
                   Document("mcpServers", entry));
       }},
      {"Visual Studio",
       [](Profile& f) {
         f.box().MakeFolder("programs/Microsoft Visual Studio");
       },
       [](Profile& f) {
         return "Visual Studio | added | " + f.P() + "/.mcp.json\n";
       },
       {"home/.mcp.json"},
       json_file("home/.mcp.json", "servers", true)},
      {"Visual Studio needs ProgramFiles",
       [](Profile& f) {
         f.box().MakeFolder("programs/Microsoft Visual Studio");
         // Without ProgramFiles the Visual Studio folder cannot be looked for, so no record is
         // expected and nothing may change.
         f.settings().has_program_files = false;
       },
       [](Profile& f) { return std::string(); },
       {}},
      {"Devin Desktop",
       [](Profile& f) { f.box().MakeFolder("roaming/devin"); },
       [](Profile& f) {
         return "Devin Desktop | added | " + f.R() + "/devin/mcp_config.json\n";
       },
       {"roaming/devin/mcp_config.json"},
       json_file("roaming/devin/mcp_config.json", "mcpServers", false)},
      {"Windsurf",
       [](Profile& f) { f.box().MakeFolder("home/.codeium/windsurf"); },
       [](Profile& f) {
         return "Windsurf | added | " + f.P() +
                "/.codeium/windsurf/mcp_config.json\n";
       },
       {"home/.codeium/windsurf/mcp_config.json"},
       json_file("home/.codeium/windsurf/mcp_config.json", "mcpServers",
                 false)},
      {"Codex",
       [](Profile& f) { f.box().MakeFolder("home/.codex"); },
       [](Profile& f) {
         // The Codex config is TOML, so there is no JSON check. Only the file's creation is
         // required.
         return "Codex | added | " + f.P() +
                "/.codex/config.toml, also read by ChatGPT desktop\n";
       },
       {"home/.codex/config.toml"}},
      {"Codex in CODEX_HOME",
       [](Profile& f) {
         f.box().MakeFolder("home/.codex");
         f.box().Write("codex/config.toml", "[mcp_servers.kalmet]\n");
         // CODEX_HOME is set to a folder whose config already holds the kalmet table. The record
         // names that folder and not home/.codex, reports "already there", and nothing may change.
         f.settings().codex_home = f.box().Path("codex");
       },
       [](Profile& f) {
         return "Codex | added | " + f.box().Path("codex") +
                "/config.toml, already there, also read by ChatGPT desktop\n";
       },
       {}},
      {"Grok Build",
       [](Profile& f) { f.box().MakeFolder("home/.grok"); },
       [](Profile& f) {
         return "Grok Build | added | " + f.P() + "/.grok/config.toml\n";
       },
       {"home/.grok/config.toml"}},
      {"Gemini CLI by command",
       [](Profile& f) {
         // The Gemini command route is taken over the .gemini folder. Its words use -s, and no
         // "--" comes before the own path, unlike Claude Code.
         f.FakeCommand("gemini");
         f.box().MakeFolder("home/.gemini");
       },
       [](Profile& f) {
         return std::string("Gemini CLI | added | with gemini mcp\n");
       },
       {"log"},
       [&](Profile& f) {
         EXPECT_EQ(f.box().Read("log"),
                   Profile::Logged(
                       {{"gemini", "mcp", "remove", "-s", "user", "kalmet"},
                        {"gemini", "mcp", "add", "-s", "user", "kalmet", own(f),
                         "mcp"}}));
       }},
      {"Gemini CLI by file",
       [](Profile& f) { f.box().MakeFolder("home/.gemini"); },
       [](Profile& f) {
         return "Gemini CLI | added | " + f.P() + "/.gemini/settings.json\n";
       },
       {"home/.gemini/settings.json"},
       json_file("home/.gemini/settings.json", "mcpServers", false)},
      {"Zed",
       [](Profile& f) { f.box().MakeFolder("roaming/zed"); },
       [](Profile& f) {
         // Zed is never written. The record gives the snippet for "context_servers", with the own
         // command escaped by EscapeOwnCommand inside the quotes.
         return "Zed | manual | add to \"context_servers\" in " + f.R() +
                "/zed/settings.json: \"kalmet\": {\"command\": \"" +
                EscapeOwnCommand(f.settings().own_command) +
                "\", \"args\": [\"mcp\"]}\n";
       },
       {}},
      {"Junie",
       [](Profile& f) { f.box().MakeFolder("home/.junie"); },
       [](Profile& f) {
         // The mcp subfolder is created as well, so both it and the file are allowed changes.
         return "Junie | added | " + f.P() + "/.junie/mcp/mcp.json\n";
       },
       {"home/.junie/mcp", "home/.junie/mcp/mcp.json"},
       json_file("home/.junie/mcp/mcp.json", "mcpServers", false)},
      {"LM Studio",
       [](Profile& f) { f.box().MakeFolder("home/.lmstudio"); },
       [](Profile& f) {
         return "LM Studio | added | " + f.P() + "/.lmstudio/mcp.json\n";
       },
       {"home/.lmstudio/mcp.json"},
       json_file("home/.lmstudio/mcp.json", "mcpServers", false)},
      {"Cline",
       [](Profile& f) { f.box().MakeFolder("home/.cline"); },
       [](Profile& f) {
         return "Cline | added | " + f.P() +
                "/.cline/data/settings/cline_mcp_settings.json\n";
       },
       {"home/.cline/data", "home/.cline/data/settings",
        "home/.cline/data/settings/cline_mcp_settings.json"},
       json_file("home/.cline/data/settings/cline_mcp_settings.json",
                 "mcpServers", false)},
      {"Goose",
       [](Profile& f) { f.box().MakeFolder("roaming/Block/goose/config"); },
       [](Profile& f) {
         // Goose also gets a manual record, here a YAML-style line for "extensions", and its file
         // is left alone.
         return "Goose | manual | add to \"extensions\" in " + f.R() +
                "/Block/goose/config/config.yaml: kalmet: {type: stdio, name: "
                "kalmet, enabled: true, cmd: \"" +
                EscapeOwnCommand(f.settings().own_command) +
                "\", args: [mcp], timeout: 300}\n";
       },
       {}},
      {"OpenClaw by command",
       [](Profile& f) { f.FakeCommand("openclaw"); },
       [](Profile& f) {
         // Only an add is run for OpenClaw, with no remove before it, unlike Claude Code and
         // Gemini CLI.
         return std::string("OpenClaw | added | with openclaw mcp\n");
       },
       {"log"},
       [&](Profile& f) {
         EXPECT_EQ(f.box().Read("log"),
                   Profile::Logged({{"openclaw", "mcp", "add", "kalmet",
                                     "--command", own(f), "--arg", "mcp"}}));
       }},
      {"OpenClaw by hand",
       [](Profile& f) { f.box().MakeFolder("home/.openclaw"); },
       [](Profile& f) {
         // The client's folder exists but its program is not on PATH, so the command is handed
         // over with the own command in double quotes.
         return "OpenClaw | manual | run: openclaw mcp add kalmet --command "
                "\"" +
                f.settings().own_command + "\" --arg mcp\n";
       },
       {}},
      {"Hermes Agent by command",
       [](Profile& f) { f.FakeCommand("hermes", "1"); },
       [](Profile& f) {
         // The fake program exits with 1, so the record is "failed". The log may change, but there
         // is no check of its content.
         return "Hermes Agent | failed | run: hermes mcp add kalmet "
                "--command " +
                f.settings().own_command + " --args mcp\n";
       },
       {"log"}},
      {"Hermes Agent by hand",
       [](Profile& f) { f.box().MakeFolder("home/.hermes"); },
       [](Profile& f) {
         return "Hermes Agent | manual | run: hermes mcp add kalmet --command "
                "\"" +
                f.settings().own_command + "\" --args mcp\n";
       },
       {}},
      {"Continue",
       [](Profile& f) { f.box().MakeFolder("home/.continue"); },
       [](Profile& f) {
         return "Continue | added | " + f.P() +
                "/.continue/mcpServers/kalmet.yaml\n";
       },
       {"home/.continue/mcpServers", "home/.continue/mcpServers/kalmet.yaml"}},
      {"Continue file is a folder",
       [](Profile& f) {
         // A folder in place of kalmet.yaml makes the write fail, and nothing else may change.
         f.box().MakeFolder("home/.continue/mcpServers/kalmet.yaml");
       },
       [](Profile& f) {
         return "Continue | failed | cannot write " + f.P() +
                "/.continue/mcpServers/kalmet.yaml\n";
       },
       {}},
      // A file in the subfolder's place exists, as the folder would.
      {"Continue subfolder is a file",
       [](Profile& f) { f.box().Write("home/.continue/mcpServers", "x"); },
       [](Profile& f) {
         return "Continue | failed | cannot write " + f.P() +
                "/.continue/mcpServers/kalmet.yaml\n";
       },
       {}},
      {"Kiro",
       [](Profile& f) { f.box().MakeFolder("home/.kiro"); },
       [](Profile& f) {
         return "Kiro | added | " + f.P() + "/.kiro/settings/mcp.json\n";
       },
       {"home/.kiro/settings", "home/.kiro/settings/mcp.json"},
       json_file("home/.kiro/settings/mcp.json", "mcpServers", false)},
      {"Amazon Q Developer",
       [](Profile& f) { f.box().MakeFolder("home/.aws/amazonq"); },
       [](Profile& f) {
         return "Amazon Q Developer | added | " + f.P() +
                "/.aws/amazonq/mcp.json\n";
       },
       {"home/.aws/amazonq/mcp.json"},
       json_file("home/.aws/amazonq/mcp.json", "mcpServers", false)},
      {"Warp",
       [](Profile& f) { f.box().MakeFolder("home/.warp"); },
       [](Profile& f) {
         return "Warp | added | " + f.P() + "/.warp/.mcp.json\n";
       },
       {"home/.warp/.mcp.json"},
       json_file("home/.warp/.mcp.json", "mcpServers", false)},
      {"no client",
       [](Profile& f) {},
       [](Profile& f) { return std::string(); },
       {}},
  };
  // Each case gets a fresh Profile, so nothing one case writes is seen by the next.
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Profile f;
    c.setup(f);
    // The snapshot is taken after setup, so files that setup made are not counted as changes of
    // the run.
    const auto before = f.box().Snapshot();
    const std::vector<InstallRecord> records = McpInstall(f.settings());
    EXPECT_EQ(Shown(records), c.records(f));
    const auto after = f.box().Snapshot();
    const std::vector<std::string> changes =
        testing::UnexpectedChanges(before, after, c.changed);
    EXPECT_TRUE(changes.empty()) << changes.front();
    // Checks that the snapshot after the run lists no temporary files.
    EXPECT_TRUE(testing::TemporaryFiles(after).empty());
    for (const std::string& path : c.changed) {
      // A refused command line never runs, so leaves no log.
      if (path != "log") {
        EXPECT_TRUE(after.count(path)) << path;
      }
    }
    if (c.check) c.check(f);
  }
}

TEST(McpInstall, ClaudeDesktopPackagedFolderDecides) {
  // Windows only, since the packaged folder exists only there.
  if (Posix()) GTEST_SKIP() << "no packaged applications on POSIX";
  Profile f;
  f.settings().local = f.box().Path("local");
  f.box().MakeFolder("roaming/Claude");
  // A Claude package folder under local/Packages, but without the Claude folder inside it, makes
  // the client count as packaged. Then no record appears, although roaming/Claude exists.
  f.box().MakeFolder("local/Packages/Claude_pzs8sxrjxfjjc");
  // A packaged installation without its folder is not registered.
  EXPECT_EQ(Shown(McpInstall(f.settings())), "");
  f.box().MakeFolder(
      "local/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude");
  // Once the packaged Claude folder exists, it is used. The expected detail joins the backslash
  // path to the file name with '/'.
  EXPECT_EQ(Shown(McpInstall(f.settings())),
            "Claude Desktop | added | " + f.box().Path("local") +
                "\\Packages\\Claude_pzs8sxrjxfjjc\\LocalCache\\Roaming\\Claude"
                "/claude_desktop_config.json, restart Claude Desktop\n");
}

TEST(McpInstall, FindOnPathTakesTheFirstProgramInOrder) {
  Profile f;
  f.box().MakeFolder("bin2");
  f.box().MakeFolder("bin3/code");
  // PATH lists bin3, bin, bin2. bin3 holds a folder named code, which is not a program, so the
  // search goes on and finds the fake program in bin. On Windows the .cmd ending is appended.
  f.settings().path = std::string(f.box().Path("bin3")) +
                      platform::PathListSeparator() + f.box().Path("bin") +
                      platform::PathListSeparator() + f.box().Path("bin2");
  f.FakeCommand("code");
  std::string found;
  ASSERT_TRUE(FindOnPath(f.settings(), "code", &found));
  EXPECT_EQ(found, f.box().Path("bin") + "/code" + (Posix() ? "" : ".cmd"));
  EXPECT_FALSE(FindOnPath(f.settings(), "claude", &found));
  // With has_path false nothing is found, even though the path text is still set.
  f.settings().has_path = false;
  EXPECT_FALSE(FindOnPath(f.settings(), "code", &found));
  if (Posix()) {
    // Not executable: not a program.
    f.box().Write("bin2/gemini", "#!/bin/sh\n");
    f.settings().has_path = true;
    EXPECT_FALSE(FindOnPath(f.settings(), "gemini", &found));
  }
}

TEST(McpInstall, ChildKilledBySignalCountsAsFailed) {
  if (!Posix()) GTEST_SKIP() << "signals are POSIX";
  Profile f;
  // With only openclaw on PATH and no client folders, exactly one record is expected.
  f.FakeCommand("openclaw", "kill");
  const auto records = McpInstall(f.settings());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
}

// The order McpInstall must give its records in when every client is present. 22 entries.
const char* const kAllClients[] = {"Claude Desktop",
                                   "Claude Code",
                                   "Cursor",
                                   "VS Code",
                                   "Copilot CLI",
                                   "Visual Studio",
                                   "Devin Desktop",
                                   "Windsurf",
                                   "Codex",
                                   "Grok Build",
                                   "Gemini CLI",
                                   "Zed",
                                   "Junie",
                                   "LM Studio",
                                   "Cline",
                                   "Goose",
                                   "OpenClaw",
                                   "Hermes Agent",
                                   "Continue",
                                   "Kiro",
                                   "Amazon Q Developer",
                                   "Warp"};

// Creates the folder each file-based client is looked for by, and four fake programs that exit
// with 0. `code` is not faked, so VS Code takes the file route.
void EveryClient(Profile& f) {
  for (const char* folder :
       {"roaming/Claude", "home/.cursor", "roaming/Code/User", "home/.copilot",
        "programs/Microsoft Visual Studio", "roaming/devin",
        "home/.codeium/windsurf", "home/.codex", "home/.grok", "roaming/zed",
        "home/.junie", "home/.lmstudio", "home/.cline",
        "roaming/Block/goose/config", "home/.continue", "home/.kiro",
        "home/.aws/amazonq", "home/.warp"}) {
    f.box().MakeFolder(folder);
  }
  for (const char* command : {"claude", "gemini", "openclaw", "hermes"}) {
    f.FakeCommand(command);
  }
}

TEST(McpInstall, AllClientsInOrderAndASecondRun) {
  Profile f;
  EveryClient(f);
  const std::vector<InstallRecord> first = McpInstall(f.settings());
  // All 22 clients must produce a record, and none may be "failed", so the exit code is 0.
  ASSERT_EQ(first.size(), 22u) << Shown(first);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, kAllClients[i]);
    EXPECT_NE(first[i].status, "failed") << first[i].detail;
  }
  EXPECT_EQ(InstallExitCode(first), 0);
  const auto after_first = f.box().Snapshot();
  EXPECT_TRUE(testing::TemporaryFiles(after_first).empty());

  const std::vector<InstallRecord> second = McpInstall(f.settings());
  ASSERT_EQ(second.size(), 22u);
  // Index 8 is Codex in kAllClients. The second run must find the table the first run wrote and
  // report "already there".
  EXPECT_EQ(second[8].detail, f.P() +
                                  "/.codex/config.toml, already there, also "
                                  "read by ChatGPT desktop");
  const auto after_second = f.box().Snapshot();
  // Same bytes everywhere; only the rewritten files and the log changed.
  for (const auto& [path, entry] : after_first) {
    ASSERT_TRUE(after_second.count(path)) << path;
    EXPECT_EQ(after_second.at(path).bytes.size() == entry.bytes.size() ||
                  path == "log",
              true)
        << path;
    if (path != "log") {
      EXPECT_EQ(after_second.at(path).bytes, entry.bytes);
    }
  }
  // Equal counts mean the second run created no new path.
  EXPECT_EQ(after_first.size(), after_second.size());
}

TEST(McpInstall, OwnPathWithShellCharactersAndPastMaxPath) {
  Profile f;
  // The path holds spaces, quotes, $(...), backticks, ';', '&' and '|'. If a shell ever expanded
  // it, files named pwned or pwned2 would appear in the sandbox.
  std::string own = f.box().Path("a b/$(touch pwned)/`touch pwned2`;&|'x'");
  while (own.size() <= 300) own += "/long folder name";
  own += "/kalmet";
  f.settings().own_command = own;
  f.box().MakeFolder("home/.codex");
  f.box().MakeFolder("home/.cursor");
  f.FakeCommand("claude");
  const auto before = f.box().Snapshot();
  const auto records = McpInstall(f.settings());
  const auto after = f.box().Snapshot();
  // Claude Code, Cursor and Codex, in table order, so records[0] is Claude Code.
  ASSERT_EQ(records.size(), 3u) << Shown(records);
  EXPECT_EQ(ReadJson(f.box(), "home/.cursor/mcp.json"),
            Document("mcpServers", ServerEntry(own, true)));
  // The TOML file must hold the own path exactly as EscapeOwnCommand writes it.
  EXPECT_NE(f.box()
                .Read("home/.codex/config.toml")
                .find("command = \"" + EscapeOwnCommand(own) + "\""),
            std::string::npos);
  EXPECT_FALSE(f.box().Exists("pwned"));
  // On Windows the .cmd shim goes through cmd.exe, where "&" and "|" stay
  // inside the quotes of the word.
  EXPECT_EQ(records[0].status, "added");
  EXPECT_EQ(
      f.box().Read("log"),
      Profile::Logged({{"claude", "mcp", "remove", "--scope", "user", "kalmet"},
                       {"claude", "mcp", "add", "--scope", "user", "kalmet",
                        "--", own, "mcp"}}));
  const auto changes = testing::UnexpectedChanges(
      before, after,
      {"log", "home/.cursor/mcp.json", "home/.codex/config.toml"});
  EXPECT_TRUE(changes.empty()) << changes.front();
}

// An own path that is not UTF-8 would make every file written invalid:
// nothing is registered, and the message shows the bad bytes as \xHH.
TEST(McpInstall, OwnPathThatIsNotUtf8RegistersNothing) {
  // A valid two-byte sequence gives no problem. Invalid bytes are shown one by one as \x with two
  // uppercase hex digits, while valid sequences next to them stay as they are. A sequence cut
  // short at the end of the path is reported too.
  const struct {
    std::string own;
    std::string problem;
  } cases[] = {
      {"/opt/k\xc3\xa9/kalmet", ""},
      {"/opt/b\xffin/kalmet",
       "the path of kalmet is not UTF-8: /opt/b\\xFFin/kalmet"},
      {"/opt/\xed\xb0\x80/k\xc3\xa9",
       "the path of kalmet is not UTF-8: /opt/\\xED\\xB0\\x80/k\xc3\xa9"},
      {"/opt/\xc3", "the path of kalmet is not UTF-8: /opt/\\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    EXPECT_EQ(OwnCommandProblem(c.own), c.problem);
    Profile f;
    f.settings().own_command = c.own;
    f.box().MakeFolder("home/.cursor");
    f.box().MakeFolder("home/.codex");
    f.box().MakeFolder("home/.continue");
    const auto before = f.box().Snapshot();
    const auto records = McpInstall(f.settings());
    // McpInstall returns no records exactly when OwnCommandProblem is not empty. In that case no
    // file changes, although three client folders exist.
    EXPECT_EQ(records.empty(), !c.problem.empty()) << Shown(records);
    if (!c.problem.empty()) {
      EXPECT_TRUE(
          testing::UnexpectedChanges(before, f.box().Snapshot(), {}).empty());
    }
  }
}

TEST(McpInstallOutput, TextLinesJsonAndExitCode) {
  const std::vector<InstallRecord> records = {
      {"Cursor", "added", "/h/.cursor/mcp.json"},
      {"Zed", "manual", "add to x"},
      {"Codex", "failed", "cannot write /h/.codex/config.toml"},
  };
  // "manual" is shown as "to do by hand", and each line is "name: status, detail". An empty list
  // gives the no-client line, which names the own command followed by " mcp".
  EXPECT_EQ(InstallText("/k", records),
            "Cursor: added, /h/.cursor/mcp.json\n"
            "Zed: to do by hand, add to x\n"
            "Codex: failed, cannot write /h/.codex/config.toml\n");
  EXPECT_EQ(InstallText("/k/kalmet", {}),
            "No MCP client found. Register this command in yours: /k/kalmet "
            "mcp\n");
  // The keys come out in sorted order. "args" is ["mcp"] and "clients" keeps the record order, and
  // an empty list still gives an empty "clients" array.
  EXPECT_EQ(
      CompactJson(InstallJson("/k", records)),
      R"({"args":["mcp"],"clients":[)"
      R"({"detail":"/h/.cursor/mcp.json","name":"Cursor","status":"added"},)"
      R"({"detail":"add to x","name":"Zed","status":"manual"},)"
      R"({"detail":"cannot write /h/.codex/config.toml","name":"Codex","status":"failed"}],)"
      R"("command":"/k"})");
  EXPECT_EQ(CompactJson(InstallJson("/k", {})),
            R"({"args":["mcp"],"clients":[],"command":"/k"})");
  // A single "failed" record makes the code 1, while "added" and "manual" records alone give 0.
  EXPECT_EQ(InstallExitCode(records), 1);
  EXPECT_EQ(InstallExitCode({records[0], records[1]}), 0);
}

}  // namespace
}  // namespace kalmet
