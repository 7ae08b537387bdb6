// "kalmet mcp install" run for real on a private profile: the lines and the
// JSON it prints, its exit code, and the path it registers for itself.

#include <gtest/gtest.h>

#include <filesystem>

#include "json/json_util.h"
#include "platform/config_files.h"
#include "tests/child_runner.h"
#include "tests/sandbox.h"

namespace kalmet::testing {
namespace {

namespace fs = std::filesystem;

bool Posix() { return platform::PathListSeparator() == ':'; }

// The environment of a run on `box`: its profile folders, an empty program
// folder and its own PATH.
std::vector<std::string> ProfileEnv(const Sandbox& box) {
  box.MakeFolder("home");
  box.MakeFolder("roaming");
  box.MakeFolder("programs");
  box.MakeFolder("bin");
  std::vector<std::string> env = {"PATH=" + box.Path("bin"),
                                  "ProgramFiles=" + box.Path("programs"),
                                  "CODEX_HOME="};
  if (Posix()) {
    env.push_back("HOME=" + box.Path("home"));
    env.push_back("XDG_CONFIG_HOME=" + box.Path("roaming"));
  } else {
    env.push_back("USERPROFILE=" + box.Path("home"));
    env.push_back("APPDATA=" + box.Path("roaming"));
    env.push_back("LOCALAPPDATA=" + box.Path("local"));
  }
  return env;
}

// A client program that says something on its standard output (which must
// not reach ours), logs its words and exits with `status`.
void FakeCommand(const Sandbox& box, const std::string& name, int status) {
  const std::string log = box.Path("log");
  if (Posix()) {
    box.Write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log +
                                 "'\necho '" + name + " says hello'\nexit " +
                                 std::to_string(status) + "\n");
    std::error_code ec;
    fs::permissions(fs::u8path(box.Path("bin/" + name)), fs::perms::owner_all,
                    ec);
  } else {
    box.Write("bin/" + name + ".cmd",
              "@echo off\r\necho %*>>\"" + log + "\"\r\necho " + name +
                  " says hello\r\nexit /b " + std::to_string(status) + "\r\n");
  }
}

TEST(McpInstallCommand, CursorAloneInTextAndJson) {
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  box.MakeFolder("home/.cursor");
  const std::string file = box.Path("home") + "/.cursor/mcp.json";

  RunResult text = RunKalmet({"mcp", "install"}, "", env);
  EXPECT_EQ(text.out, "Cursor: added, " + file + "\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.exit_code, 0);

  RunResult json = RunKalmet({"--json", "mcp", "install"}, "", env);
  Json::Value expected(Json::objectValue);
  expected["command"] = KALMET_BINARY;
  expected["args"].append("mcp");
  Json::Value client(Json::objectValue);
  client["name"] = "Cursor";
  client["status"] = "added";
  client["detail"] = file;
  expected["clients"].append(client);
  Json::Value shown;
  ASSERT_TRUE(ParseJsonStrict(json.out.data(),
                              json.out.data() + json.out.size(), &shown))
      << json.out;
  // The own command is the running binary, resolved as the system gives it.
  ASSERT_TRUE(shown["command"].isString());
  EXPECT_TRUE(fs::equivalent(fs::u8path(shown["command"].asString()),
                             fs::u8path(KALMET_BINARY)));
  expected["command"] = shown["command"];
  EXPECT_EQ(json.out, CompactJson(expected) + "\n");
  EXPECT_EQ(json.exit_code, 0);
}

TEST(McpInstallCommand, NoClientAtAll) {
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  RunResult text = RunKalmet({"mcp", "install"}, "", env);
  const std::string prefix =
      "No MCP client found. Register this command in yours: ";
  ASSERT_EQ(text.out.compare(0, prefix.size(), prefix), 0) << text.out;
  EXPECT_EQ(text.out.substr(text.out.size() - 5), " mcp\n");
  EXPECT_EQ(text.exit_code, 0);
  RunResult json = RunKalmet({"mcp", "install", "--json"}, "", env);
  Json::Value shown;
  ASSERT_TRUE(ParseJsonStrict(json.out.data(),
                              json.out.data() + json.out.size(), &shown));
  EXPECT_EQ(shown["clients"], Json::Value(Json::arrayValue));
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(text.out, prefix + shown["command"].asString() + " mcp\n");
}

TEST(McpInstallCommand, AFailedClientCommandExitsOneInBothModes) {
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  FakeCommand(box, "hermes", 7);
  box.MakeFolder("roaming/zed");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"mcp", "install"};
    if (json) args.push_back("--json");
    RunResult r = RunKalmet(args, "", env);
    EXPECT_EQ(r.exit_code, 1);
    // The client's own output went to standard error.
    EXPECT_EQ(r.out.find("says hello"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("hermes says hello"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(json ? R"("status":"failed")"
                              : "Hermes Agent: failed, run: hermes mcp add "
                                "kalmet --command "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Zed"), std::string::npos);
  }
}

// The binary copied to a folder whose name a shell would act on, deeper than
// MAX_PATH where the system can start it there: the path it registers is
// that one, whole.
TEST(McpInstallCommand, OwnPathFullOfShellCharacters) {
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  std::string folder = Posix() ? "in st/$(touch pwned) `touch pwned`;&|'q\""
                               : "in st/$(touch pwned) `touch pwned`;&";
  // Windows cannot start a program whose path passes MAX_PATH, so there the
  // path stays below it.
  const std::size_t length = Posix() ? 280 : 200;
  while (box.Path(folder).size() < length) folder += "/long folder name";
  box.MakeFolder(folder);
  const std::string binary =
      box.Path(folder) + "/" + fs::u8path(KALMET_BINARY).filename().u8string();
  std::error_code ec;
  fs::copy_file(fs::u8path(KALMET_BINARY), fs::u8path(binary), ec);
  ASSERT_FALSE(ec) << ec.message();
  box.MakeFolder("home/.cursor");
  box.MakeFolder("home/.continue");
  FakeCommand(box, "claude", 0);

  Child child;
  ASSERT_TRUE(child.Start({binary, "--json", "mcp", "install"}, env));
  RunResult r = child.Wait();
  Json::Value shown;
  ASSERT_TRUE(
      ParseJsonStrict(r.out.data(), r.out.data() + r.out.size(), &shown))
      << r.out << r.err;
  const std::string own = shown["command"].asString();
  EXPECT_GT(own.size(), length);
  EXPECT_TRUE(fs::equivalent(fs::u8path(own), fs::u8path(binary))) << own;
  Json::Value cursor;
  const std::string text = box.Read("home/.cursor/mcp.json");
  ASSERT_TRUE(ParseJsonStrict(text.data(), text.data() + text.size(), &cursor));
  EXPECT_EQ(cursor["mcpServers"]["kalmet"]["command"].asString(), own);
  EXPECT_FALSE(box.Exists("pwned"));
  if (Posix()) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(box.Read("log"),
              "mcp\nremove\n--scope\nuser\nkalmet\n"
              "mcp\nadd\n--scope\nuser\nkalmet\n--\n" +
                  own + "\nmcp\n");
  } else {
    // The .cmd shim gets every word quoted for cmd.exe, "&" included.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(box.Read("log"),
              "\"mcp\" \"remove\" \"--scope\" \"user\" \"kalmet\"\r\n"
              "\"mcp\" \"add\" \"--scope\" \"user\" \"kalmet\" \"--\" \"" +
                  own + "\" \"mcp\"\r\n");
  }
}

// Compiled client programs (an .exe on Windows, started without cmd.exe)
// get every word whole, the JSON word of VS Code and an own path that a
// shell would act on included.
TEST(McpInstallCommand, ClientProgramsGetEveryWordIntact) {
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  const std::string folder =
      Posix() ? "in st/$(touch pwned) `touch pwned`;&|'q\"<x>"
              : "in st/$(touch pwned) `touch pwned`;&'^%PATH%!";
  box.MakeFolder(folder);
  const std::string ending = Posix() ? "" : ".exe";
  const std::string binary = box.Path(folder) + "/kalmet" + ending;
  std::error_code ec;
  fs::copy_file(fs::u8path(KALMET_BINARY), fs::u8path(binary), ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* name : {"claude", "code"}) {
    const std::string copy = box.Path("bin/") + name + ending;
    fs::copy_file(fs::u8path(KALMET_FAKE_CLIENT_BINARY), fs::u8path(copy), ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::permissions(fs::u8path(copy), fs::perms::owner_all, ec);
  }

  Child child;
  ASSERT_TRUE(child.Start({binary, "--json", "mcp", "install"}, env));
  RunResult r = child.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.err.find("fake client says hello"), std::string::npos);
  Json::Value shown;
  ASSERT_TRUE(
      ParseJsonStrict(r.out.data(), r.out.data() + r.out.size(), &shown))
      << r.out << r.err;
  const std::string own = shown["command"].asString();
  EXPECT_TRUE(fs::equivalent(fs::u8path(own), fs::u8path(binary))) << own;
  EXPECT_EQ(box.Read("bin/claude" + ending + ".log"),
            "mcp\nremove\n--scope\nuser\nkalmet\n.\n"
            "mcp\nadd\n--scope\nuser\nkalmet\n--\n" +
                own + "\nmcp\n.\n");
  Json::Value entry(Json::objectValue);
  entry["type"] = "stdio";
  entry["command"] = own;
  entry["args"].append("mcp");
  entry["name"] = "kalmet";
  EXPECT_EQ(box.Read("bin/code" + ending + ".log"),
            "--add-mcp\n" + CompactJson(entry) + "\n.\n");
  EXPECT_FALSE(box.Exists("pwned"));
}

// VS Code on Windows is a batch file, code.cmd, that hands its words (%*) to
// the editor's program, which Node runs: through cmd.exe and the batch file,
// the JSON word and an own path holding what cmd.exe acts on arrive whole.
// (Wine's cmd.exe expands %cd:~,% differently from Windows', so "%" in the
// path is left to the unit tests of the quoting.)
TEST(McpInstallCommand, VsCodeThroughItsCmdFile) {
  if (Posix()) GTEST_SKIP() << "batch files are a Windows matter";
  Sandbox box;
  const std::vector<std::string> env = ProfileEnv(box);
  box.MakeFolder("roaming/Code/User");
  const std::string folder = "in st ^&!'(x) [y]";
  box.MakeFolder(folder);
  const std::string binary = box.Path(folder) + "/kalmet.exe";
  std::error_code ec;
  fs::copy_file(fs::u8path(KALMET_BINARY), fs::u8path(binary), ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::copy_file(fs::u8path(KALMET_FAKE_CLIENT_BINARY),
                fs::u8path(box.Path("bin/code-node.exe")), ec);
  ASSERT_FALSE(ec) << ec.message();
  box.Write("bin/code.cmd",
            "@echo off\r\n\"%~dp0code-node.exe\" %*\r\n"
            "exit /b %ERRORLEVEL%\r\n");

  Child child;
  ASSERT_TRUE(child.Start({binary, "--json", "mcp", "install"}, env));
  RunResult r = child.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Json::Value shown;
  ASSERT_TRUE(
      ParseJsonStrict(r.out.data(), r.out.data() + r.out.size(), &shown))
      << r.out << r.err;
  const std::string own = shown["command"].asString();
  Json::Value client(Json::objectValue);
  client["name"] = "VS Code";
  client["status"] = "added";
  client["detail"] = "with code --add-mcp";
  EXPECT_EQ(shown["clients"][0], client) << r.out;
  Json::Value entry(Json::objectValue);
  entry["type"] = "stdio";
  entry["command"] = own;
  entry["args"].append("mcp");
  entry["name"] = "kalmet";
  EXPECT_EQ(box.Read("bin/code-node.exe.log"),
            "--add-mcp\n" + CompactJson(entry) + "\n.\n");
  EXPECT_FALSE(box.Exists("roaming/Code/User/mcp.json"));
}

}  // namespace
}  // namespace kalmet::testing
