// The configuration file editors, on real files in a private folder.

#include "mcp-install/config_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/config_files.h"
#include "platform/process.h"
#include "tests/sandbox.h"

namespace kalmet {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SandboxEntry;

// Takes POSIX to be any platform whose path list separator is a colon.
bool Posix() { return platform::PathListSeparator() == ':'; }

// Holds spaces, backslashes and double quotes, so every writer's escaping shows in the expected
// texts: each backslash doubled and each quote written as \".
const char kOwn[] = "C:\\Program Files\\Kal \"met\"\\kalmet.exe";

// Files are written in the C runtime's text mode: on Windows every line feed
// reaches the disk as CR LF.
std::string OnDisk(const std::string& text) {
  if (Posix()) return text;
  std::string disk;
  for (char c : text) {
    // Puts a CR before every LF, so "a\nb" is expected as "a\r\nb" on Windows.
    if (c == '\n') disk += '\r';
    disk += c;
  }
  return disk;
}

// Expected file for one key holding the typed entry, with members in sorted order and a final
// newline.
std::string Entry(const char* key) {
  std::string s = "{\n  \"";
  s += key;
  s += "\": {\n"
       "    \"kalmet\": {\n"
       "      \"args\": [\n"
       "        \"mcp\"\n"
       "      ],\n"
       "      \"command\": \"C:\\\\Program Files\\\\Kal \\\"met\\\"\\\\kalmet"
       ".exe\",\n"
       "      \"type\": \"stdio\"\n"
       "    }\n"
       "  }\n"
       "}\n";
  return s;
}

TEST(PrettyJson, LaysOutValuesWithTwoSpaceIndents) {
  Json::Value nested(Json::objectValue);
  nested["b"] = Json::Value(Json::arrayValue);
  nested["b"].append(1);
  nested["b"].append(Json::Value(Json::objectValue));
  nested["b"].append(Json::Value(Json::arrayValue));
  nested["a"] = "Jos\xc3\xa9 \"q\" \\ \x01";
  // 0.1 comes out with 17 significant digits, as 0.10000000000000001.
  nested["c"] = 0.1;
  nested["d"] = Json::Value();
  nested["e"] = false;
  // An upper-case name sorts ahead of every lower-case one.
  nested["B"] = -5;
  const struct {
    Json::Value value;
    int depth;
    std::string text;
  } cases[] = {
      {Json::Value(Json::objectValue), 0, "{}"},
      {Json::Value(Json::arrayValue), 3, "[]"},
      {Json::Value("x"), 0, "\"x\""},
      {Json::Value(1.5), 0, "1.5"},
      {nested, 0,
       "{\n"
       "  \"B\": -5,\n"
       "  \"a\": \"Jos\xc3\xa9 \\\"q\\\" \\\\ \\u0001\",\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {},\n"
       "    []\n"
       "  ],\n"
       "  \"c\": 0.10000000000000001,\n"
       "  \"d\": null,\n"
       "  \"e\": false\n"
       "}"},
      {nested["b"], 1, "[\n    1,\n    {},\n    []\n  ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrettyJson(c.value, c.depth), c.text);
  }
}

class MergeJson : public ::testing::Test {
 protected:
  // Sits in a subfolder, so the tests also cover a file beside others in its own folder.
  std::string file() const { return box_.Path("cfg/mcp.json"); }
  bool Merge(std::string* reason) {
    return MergeJsonConfig(file(), {"mcpServers"}, "kalmet",
                           ServerEntry(kOwn, true), reason);
  }
  Sandbox box_;
};

TEST_F(MergeJson, NewFileHoldsOnlyTheEntry) {
  // The null case comes first: later runs reuse the same sandbox file, so only the first one
  // starts with no file.
  const char* const starts[] = {nullptr, "", "\n\n", " \t\r\n"};
  for (const char* start : starts) {
    SCOPED_TRACE(start ? start : "(missing)");
    box_.MakeFolder("cfg");
    if (start) box_.Write("cfg/mcp.json", start);
    std::string reason;
    ASSERT_TRUE(Merge(&reason)) << reason;
    EXPECT_EQ(box_.Read("cfg/mcp.json"), OnDisk(Entry("mcpServers")));
    // No temporary file may be left in the sandbox after a successful merge.
    EXPECT_TRUE(testing::TemporaryFiles(box_.Snapshot()).empty());
  }
}

// The first case shows other servers and top-level members kept, names sorted at every depth, and
// the old entry's extra member gone.
TEST_F(MergeJson, KeepsEverythingElseAndReplacesTheOldEntry) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"z":1,"mcpServers":{"other":{"command":"x","env":{"B":"1","A":"2"}},)"
       R"("kalmet":{"command":"old","extra":true}},"a":[]})",
       "{\n"
       "  \"a\": [],\n"
       "  \"mcpServers\": {\n"
       "    \"kalmet\": {\n"
       "      \"args\": [\n"
       "        \"mcp\"\n"
       "      ],\n"
       "      \"command\": \"C:\\\\Program Files\\\\Kal \\\"met\\\"\\\\kalmet"
       ".exe\",\n"
       "      \"type\": \"stdio\"\n"
       "    },\n"
       "    \"other\": {\n"
       "      \"command\": \"x\",\n"
       "      \"env\": {\n"
       "        \"A\": \"2\",\n"
       "        \"B\": \"1\"\n"
       "      }\n"
       "    }\n"
       "  },\n"
       "  \"z\": 1\n"
       "}\n"},
      // A byte-order mark is skipped and not written back.
      {"\xef\xbb\xbf{}", nullptr},
      {"{\"mcpServers\":{}}\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    box_.Write("cfg/mcp.json", c.before);
    std::string reason;
    ASSERT_TRUE(Merge(&reason)) << reason;
    EXPECT_EQ(box_.Read("cfg/mcp.json"),
              OnDisk(c.after ? c.after : Entry("mcpServers")));
  }
}

// Covers comments, a trailing comma, a duplicate key, a non-object top level, trailing text, an
// embedded NUL, malformed numbers, single quotes, NaN and a truncated object, then mcpServers of
// each non-object type.
TEST_F(MergeJson, LeavesFilesItCannotTakeAsTheyAre) {
  const std::string not_plain = "not plain JSON, left as is";
  const std::string not_object = "\"mcpServers\" is not an object, left as is";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"// mine\n{}", not_plain},
      {"{/* c */}", not_plain},
      {"{\"a\":1}# c", not_plain},
      {"{\"a\":1,}", not_plain},
      {"{\"a\":1,\"a\":2}", not_plain},
      {"[]", not_plain},
      {"\"text\"", not_plain},
      {"{} {}", not_plain},
      {"{\"a\":1} x", not_plain},
      {std::string("{}\0garbage", 10), not_plain},
      {std::string("{\"a\":\"x\0y\"}", 11), not_plain},
      {"{\"a\":-}", not_plain},
      {"{\"a\":01}", not_plain},
      {"{\"a\":1.}", not_plain},
      {"{\"a\":1e}", not_plain},
      {"{'a':1}", not_plain},
      {"{\"a\":NaN}", not_plain},
      {"{", not_plain},
      {"{\"mcpServers\":null}", not_object},
      {"{\"mcpServers\":[]}", not_object},
      {"{\"mcpServers\":\"x\"}", not_object},
      {"{\"mcpServers\":0}", not_object},
      {"{\"mcpServers\":true}", not_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    box_.Write("cfg/mcp.json", c.text);
    const auto before = box_.Snapshot();
    std::string reason;
    EXPECT_FALSE(Merge(&reason));
    EXPECT_EQ(reason, c.reason);
    // An empty allowance means nothing in the sandbox may differ from the snapshot.
    EXPECT_TRUE(
        testing::UnexpectedChanges(before, box_.Snapshot(), {}).empty());
  }
}

TEST_F(MergeJson, OverwritesALeftoverTemporaryFile) {
  // The temporary path is the file path plus ".kalmet-tmp"; a stale file there is overwritten and
  // gone afterwards.
  box_.Write("cfg/mcp.json.kalmet-tmp", "half written");
  std::string reason;
  ASSERT_TRUE(Merge(&reason)) << reason;
  EXPECT_EQ(box_.Read("cfg/mcp.json"), OnDisk(Entry("mcpServers")));
  EXPECT_FALSE(box_.Exists("cfg/mcp.json.kalmet-tmp"));
}

TEST_F(MergeJson, ReplacesTheFileSoAHardLinkKeepsTheOldBytes) {
  box_.Write("cfg/mcp.json", "{}");
  std::error_code ec;
  fs::create_hard_link(fs::u8path(file()), fs::u8path(box_.Path("old.json")),
                       ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  std::string reason;
  ASSERT_TRUE(Merge(&reason)) << reason;
  // The hard link still holding "{}" shows that the file was replaced by a new one, not rewritten
  // in place.
  EXPECT_EQ(box_.Read("old.json"), "{}");
  EXPECT_EQ(box_.Read("cfg/mcp.json"), OnDisk(Entry("mcpServers")));
}

TEST_F(MergeJson, KeepsThePermissionBits) {
  box_.Write("cfg/mcp.json", "{}");
  // Bits the usual umask would take away from a new file.
  const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write |
                         fs::perms::others_read | fs::perms::others_write;
  std::error_code ec;
  fs::permissions(fs::u8path(file()), kept, ec);
  // Reads back what the platform actually applied, since the permissions call may narrow the
  // request.
  const fs::perms before = fs::status(fs::u8path(file())).permissions();
  std::string reason;
  ASSERT_TRUE(Merge(&reason)) << reason;
  EXPECT_EQ(fs::status(fs::u8path(file())).permissions(), before);
}

// Links cannot be made everywhere (Windows without the right, some Wine
// setups); those cases are then skipped.
bool Link(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_symlink(fs::u8path(target), fs::u8path(link), ec);
  return !ec;
}

TEST_F(MergeJson, ThroughALinkReplacesTheFileItLeadsTo) {
  box_.Write("dotfiles/cursor.json", R"({"mcpServers":{"x":{}}})");
  box_.MakeFolder("cfg");
  // Skipped where symbolic links cannot be made.
  if (!Link(box_.Path("dotfiles/cursor.json"), file())) {
    GTEST_SKIP() << "no symbolic links here";
  }
  std::string reason;
  ASSERT_TRUE(Merge(&reason)) << reason;
  // The link stays a link, and the file it leads to now holds the merged text with server "x"
  // kept.
  EXPECT_TRUE(fs::is_symlink(fs::u8path(file())));
  EXPECT_NE(box_.Read("dotfiles/cursor.json").find("\"x\": {}"),
            std::string::npos);
  EXPECT_TRUE(testing::TemporaryFiles(box_.Snapshot()).empty());
}

TEST_F(MergeJson, APlantedTemporaryLinkIsNotFollowed) {
  box_.Write("victim", "keep me");
  box_.MakeFolder("cfg");
  // A link planted at the temporary path must not lead the write into its target.
  if (!Link(box_.Path("victim"), file() + ".kalmet-tmp")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  std::string reason;
  ASSERT_TRUE(Merge(&reason)) << reason;
  EXPECT_EQ(box_.Read("victim"), "keep me");
  EXPECT_EQ(box_.Read("cfg/mcp.json"), OnDisk(Entry("mcpServers")));
  EXPECT_FALSE(box_.Exists("cfg/mcp.json.kalmet-tmp"));
}

TEST_F(MergeJson, OnlyRegularFilesAreConfigurations) {
  const std::string not_regular =
      "cannot read it: not a regular file, left as is";
  struct Case {
    const char* name;
    bool (*make)(const Sandbox& box, const std::string& path);
  };
  // Each case puts something that is not a regular file at the config path; a case whose setup
  // fails is skipped by the continue below.
  const Case cases[] = {
      {"folder",
       [](const Sandbox& box, const std::string& path) {
         box.MakeFolder("cfg/mcp.json/inside");
         return true;
       }},
      {"dangling link",
       [](const Sandbox& box, const std::string& path) {
         return Link(box.Path("nowhere"), path);
       }},
      {"link to a folder",
       [](const Sandbox& box, const std::string& path) {
         box.MakeFolder("elsewhere");
         return Link(box.Path("elsewhere"), path);
       }},
      {"link to /dev/null",
       [](const Sandbox& box, const std::string& path) {
         return Posix() && Link("/dev/null", path);
       }},
      {"link to /dev/zero",
       [](const Sandbox& box, const std::string& path) {
         return Posix() && Link("/dev/zero", path);
       }},
      {"link to /dev/full",
       [](const Sandbox& box, const std::string& path) {
         return Posix() && Link("/dev/full", path);
       }},
      {"FIFO",
       [](const Sandbox& box, const std::string& path) {
         // A reader would block on it for ever.
         platform::ChildProcess child;
         platform::SpawnOptions options;
         options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
         return Posix() && fs::exists("/usr/bin/mkfifo") &&
                platform::SpawnProcess({"/usr/bin/mkfifo", path}, options,
                                       &child, nullptr) &&
                platform::WaitProcess(&child) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case, so what one case made cannot meet the next.
    Sandbox box;
    box.MakeFolder("cfg");
    const std::string path = box.Path("cfg/mcp.json");
    if (!c.make(box, path)) continue;
    const auto before = box.Snapshot();
    std::string reason;
    EXPECT_FALSE(MergeJsonConfig(path, {"mcpServers"}, "kalmet",
                                 ServerEntry(kOwn, true), &reason));
    EXPECT_EQ(reason, not_regular);
    // The YAML writer must refuse the same paths and change nothing.
    EXPECT_FALSE(WriteContinueFile(path, kOwn));
    EXPECT_TRUE(testing::UnexpectedChanges(before, box.Snapshot(), {}).empty());
  }
  // The devices themselves are still there and still devices.
  EXPECT_TRUE(!fs::exists("/dev/null") || !fs::is_regular_file("/dev/null"));
}

TEST_F(MergeJson, AnUnreadableFileIsNeverTakenForAMissingOne) {
  box_.Write("cfg/mcp.json", R"({"mine":1})");
  std::error_code ec;
  fs::permissions(fs::u8path(file()), fs::perms::none, ec);
  // Someone who reads the file despite mode none, as root on POSIX does, cannot exercise the
  // failed-read path.
  if (std::ifstream(fs::u8path(file())).is_open()) {
    GTEST_SKIP() << "this user reads files without read permission";
  }
  const auto before = box_.Snapshot();
  std::string reason;
  EXPECT_FALSE(Merge(&reason));
  // A failed read must not fall back to the missing-file path, which would replace the user's
  // values with the entry alone.
  EXPECT_EQ(reason, "cannot read it, left as is");
  EXPECT_TRUE(testing::UnexpectedChanges(before, box_.Snapshot(), {}).empty());
}

TEST_F(MergeJson, AFolderAtTheTemporaryPathIsCannotWrite) {
  box_.Write("cfg/mcp.json", "{}");
  // A folder at the temporary path makes replacing fail, and the original file is kept.
  box_.MakeFolder("cfg/mcp.json.kalmet-tmp/x");
  const auto before = box_.Snapshot();
  std::string reason;
  EXPECT_FALSE(Merge(&reason));
  EXPECT_EQ(reason, "cannot write it");
  EXPECT_TRUE(testing::UnexpectedChanges(before, box_.Snapshot(), {}).empty());
}

TEST(AppendToml, AddsTheTableOnceWithAnEmptyLineBefore) {
  const std::string table =
      "[mcp_servers.kalmet]\ncommand = \"C:\\\\Program Files\\\\Kal "
      "\\\"met\\\"\\\\kalmet.exe\"\nargs = [\"mcp\"]\n";
  const struct {
    const char* before;  // null: no file
    std::string after;
    bool already;
  } cases[] = {
      {nullptr, "\n" + table, false},
      {"", "\n" + table, false},
      {"model = \"x\"", "model = \"x\"\n\n" + table, false},
      {"model = \"x\"\n", "model = \"x\"\n\n" + table, false},
      {"# [mcp_servers.kalmet]\n", "# [mcp_servers.kalmet]\n", true},
      {"[mcp_servers.kalmet]\ncommand = \"old\"\n",
       "[mcp_servers.kalmet]\ncommand = \"old\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(missing)");
    Sandbox box;
    if (c.before) box.Write("config.toml", OnDisk(c.before));
    // Starts opposite to the expected value, so the test sees the function set it.
    bool already = !c.already;
    std::string reason;
    ASSERT_TRUE(
        AppendTomlTable(box.Path("config.toml"), kOwn, &already, &reason))
        << reason;
    EXPECT_EQ(already, c.already);
    EXPECT_EQ(box.Read("config.toml"), OnDisk(c.after));
  }
}

TEST(AppendToml, FailsWithThePathWhenItCannotWrite) {
  Sandbox box;
  // A folder at the path is read as not regular, and the reason is "cannot write" with the path.
  box.MakeFolder("config.toml");
  bool already = false;
  std::string reason;
  EXPECT_FALSE(
      AppendTomlTable(box.Path("config.toml"), kOwn, &already, &reason));
  EXPECT_EQ(reason, "cannot write " + box.Path("config.toml"));
}

// Each form in which a TOML file may already define the server, or may not
// take a [mcp_servers.kalmet] header, leaves the file byte for byte.
TEST(AppendToml, ReadsTheFileAsTomlFirst) {
  const std::string table =
      "[mcp_servers.kalmet]\ncommand = \"C:\\\\Program Files\\\\Kal "
      "\\\"met\\\"\\\\kalmet.exe\"\nargs = [\"mcp\"]\n";
  enum Outcome { kAdded, kAlready, kLeft };
  const struct {
    const char* before;
    Outcome outcome;
    // Compared only for kLeft outcomes; the other cases leave it empty.
    const char* reason;  // kLeft
  } cases[] = {
      {"[mcp_servers]\nkalmet = {command = \"x\"}\n", kAlready, ""},
      {"[mcp_servers.\"kalmet\"]\ncommand = \"x\"\n", kAlready, ""},
      {"[ mcp_servers.kalmet ]\ncommand = \"x\"\n", kAlready, ""},
      {"[mcp_servers . 'kalmet']\ncommand = \"x\"\n", kAlready, ""},
      {"mcp_servers.kalmet.command = \"x\"\n", kAlready, ""},
      {"mcp_servers = {kalmet = {command = \"x\"}}\n", kAlready, ""},
      {"[mcp_servers.kalmet.env]\nA = \"1\"\n", kAlready, ""},
      {"mcp_servers = {other = {command = \"y\"}}\n", kLeft,
       "\"mcp_servers\" is an inline table, left as is"},
      {"mcp_servers = 3\n", kLeft,
       "\"mcp_servers\" is not a table, left as is"},
      {"mcp_servers = [1]\n", kLeft,
       "\"mcp_servers\" is not a table, left as is"},
      {"[[mcp_servers]]\nname = \"a\"\n", kLeft,
       "\"mcp_servers\" is not a table, left as is"},
      {"x = \n", kLeft, "not valid TOML, left as is"},
      {"x = 1\nx = 2\n", kLeft, "not valid TOML, left as is"},
      {"[a]\n[a]\n", kLeft, "not valid TOML, left as is"},
      {"s = \"\xff\"\n", kLeft, "not valid TOML, left as is"},
      {"mcp_servers.other.command = \"y\"", kAdded, ""},
      {"[mcp_servers]\nother.command = \"y\"\n", kAdded, ""},
      {"[mcp_servers.other]\ncommand = \"y\"\n", kAdded, ""},
      {"[[profiles]]\nname = \"a\"\n", kAdded, ""},
      // Text that toml++ 3.3 cannot ask "whitespace?" about without
      // undefined behaviour: in comments, strings and quoted keys, and
      // where TOML takes no such character.
      {"# caf\xc3\xa9 \xc7\xa2\nmodel = \"\xc3\xa9\xd2\x99\"\n", kAdded, ""},
      {"\"\xc3\xa9\" = 1\n\"\xc3\xa8\" = 2\n", kAdded, ""},
      {"\"\xc3\xa9\" = 1\n\"\xc3\xa9\" = 2\n", kLeft,
       "not valid TOML, left as is"},
      {"x = \"a\" \xc7\xa2\n", kLeft, "not valid TOML, left as is"},
      {"# \xef\xbb\xbc \xe3\x80\x81\nm = \"\xef\xbb\xbc\xe2\xb1\x9e\"\n",
       kAdded, ""},
      {"x = 1 \xe3\x80\x81\n", kLeft, "not valid TOML, left as is"},
      {"x = \"\"\"a\\ \xc2\xa1\"\"\"\n", kLeft, "not valid TOML, left as is"},
      {"x = \"\"\"a\\ \n \xc2\xa1\"\"\"\n", kAdded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Sandbox box;
    box.Write("config.toml", OnDisk(c.before));
    bool already = false;
    bool left = false;
    std::string reason;
    const bool ok = AppendTomlTable(box.Path("config.toml"), kOwn, &already,
                                    &reason, &left);
    EXPECT_EQ(ok, c.outcome != kLeft);
    EXPECT_EQ(already, c.outcome == kAlready);
    EXPECT_EQ(left, c.outcome == kLeft);
    if (c.outcome == kLeft) EXPECT_EQ(reason, c.reason);
    // The expected result is the input unchanged, or for kAdded the input with a newline added if
    // missing, a blank line and the table.
    std::string after = c.before;
    if (c.outcome == kAdded) {
      if (after.back() != '\n') after += "\n";
      after += "\n" + table;
    }
    EXPECT_EQ(box.Read("config.toml"), OnDisk(after));
  }
}

// Values that JsonCpp would not give back as they were keep the whole file
// as it is; values it gives back exactly do not.
TEST_F(MergeJson, LeavesFilesWhoseValuesWouldChange) {
  // Integers beyond the 64-bit ranges, lone surrogate escapes and raw bytes the reader would not
  // give back unchanged all make the merge refuse the whole file.
  const char* const lossy[] = {
      R"({"big":12345678901234567890123})",
      R"({"neg":-9223372036854775809})",
      R"({"big":18446744073709551616})",
      R"({"s":"a\udc00b"})",
      R"({"s":"a\ud800\u0041"})",
      R"({"\udc00":1})",
      R"({"mcpServers":{"x":{"n":[1,{"m":99999999999999999999}]}}})",
      "{\"raw\":\"\xed\xb0\x80\"}",
      "{\"raw\":\"\xff\"}",
  };
  for (const char* before : lossy) {
    SCOPED_TRACE(before);
    box_.Write("cfg/mcp.json", before);
    std::string reason;
    EXPECT_FALSE(Merge(&reason));
    EXPECT_EQ(reason, "holds values that would change, left as is");
    // Compared without OnDisk, because the file is never rewritten.
    EXPECT_EQ(box_.Read("cfg/mcp.json"), before);
  }
  const struct {
    const char* before;
    const char* kept;  // as the rewritten file shows it
  } lossless[] = {
      {R"({"n":18446744073709551615})", "\"n\": 18446744073709551615"},
      {R"({"n":-9223372036854775808})", "\"n\": -9223372036854775808"},
      {R"({"n":-0})", "\"n\": 0"},
      {R"({"n":1e2})", "\"n\": 100.0"},
      {R"({"n":0.1})", "\"n\": 0.10000000000000001"},
      {R"({"s":"\ud83d\ude00\u00e9\u0000\/"})",
       "\"s\": \"\xf0\x9f\x98\x80\xc3\xa9\\u0000/\""},
      // The entry replaced may hold anything.
      {R"({"mcpServers":{"kalmet":{"n":12345678901234567890123}}})",
       "\"kalmet\": {"},
  };
  for (const auto& c : lossless) {
    SCOPED_TRACE(c.before);
    box_.Write("cfg/mcp.json", c.before);
    std::string reason;
    EXPECT_TRUE(Merge(&reason)) << reason;
    EXPECT_NE(box_.Read("cfg/mcp.json").find(c.kept), std::string::npos)
        << box_.Read("cfg/mcp.json");
  }
}

// A file the user made read-only (on Windows the read-only attribute) is
// never written, not even by a replacement its folder would allow.
TEST(ReadOnlyFiles, AreLeftByteForByte) {
  Sandbox box;
  box.Write("mcp.json", "{\"a\": 1}");
  box.Write("config.toml", "x = 1\n");
  box.Write("kalmet.yaml", "mine\n");
  std::error_code ec;
  for (const char* name : {"mcp.json", "config.toml", "kalmet.yaml"}) {
    fs::permissions(
        fs::u8path(box.Path(name)),
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
        ec);
  }
  // Root writes any file on POSIX; Windows has the attribute whoever asks.
  if (Posix() &&
      std::ofstream(fs::u8path(box.Path("mcp.json")), std::ios::app)) {
    GTEST_SKIP() << "this user writes files without write permission";
  }
  const auto before = box.Snapshot();
  std::string reason;
  EXPECT_FALSE(MergeJsonConfig(box.Path("mcp.json"), {"mcpServers"}, "kalmet",
                               ServerEntry(kOwn, true), &reason));
  EXPECT_EQ(reason, "cannot write it");
  bool already = false;
  // Starts true, so the test sees that a plain write failure clears left_as_is.
  bool left = true;
  EXPECT_FALSE(
      AppendTomlTable(box.Path("config.toml"), kOwn, &already, &reason, &left));
  EXPECT_EQ(reason, "cannot write " + box.Path("config.toml"));
  EXPECT_FALSE(left);
  EXPECT_FALSE(WriteContinueFile(box.Path("kalmet.yaml"), kOwn, &reason));
  EXPECT_EQ(reason, "cannot write " + box.Path("kalmet.yaml"));
  EXPECT_TRUE(testing::UnexpectedChanges(before, box.Snapshot(), {}).empty());
  // Gives owner write back to the three files once the checks are done.
  for (const char* name : {"mcp.json", "config.toml", "kalmet.yaml"}) {
    fs::permissions(fs::u8path(box.Path(name)), fs::perms::owner_write,
                    fs::perm_options::add, ec);
  }
}

// A file over the bound, or with more values than a tree should hold, is
// not read into memory at all; one just under it is edited.
TEST(ConfigSize, LargeFilesAreLeftAsTheyAre) {
  // First case: JSON is 6 leading characters, limit-7 x's and 2 closing characters, so limit+1
  // bytes. TOML is 5 plus limit-6 plus 2, also limit+1.
  const std::size_t limit = platform::kMaxConfigBytes;
  const struct {
    const char* name;
    std::string json;
    std::string toml;
    bool too_large;
  } cases[] = {
      {"one byte over the bound",
       "{\"a\":\"" + std::string(limit - 7, 'x') + "\"}",
       "a = \"" + std::string(limit - 6, 'x') + "\"\n", true},
      {"many small values", "[" + std::string(300000, '[') + "]",
       std::string(300000, '=') + "\n", true},
      {"large but few values",
       "{\"a\":\"" + std::string(limit / 2, 'x') + "\"}",
       "a = \"" + std::string(limit / 2, 'x') + "\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.Write("mcp.json", c.json);
    box.Write("config.toml", c.toml);
    std::string reason;
    EXPECT_EQ(MergeJsonConfig(box.Path("mcp.json"), {"mcpServers"}, "kalmet",
                              ServerEntry(kOwn, true), &reason),
              !c.too_large);
    if (c.too_large) {
      EXPECT_EQ(reason, "too large, left as is");
      EXPECT_EQ(box.Read("mcp.json"), c.json);
    }
    bool already = false;
    bool left = false;
    reason.clear();
    EXPECT_EQ(AppendTomlTable(box.Path("config.toml"), kOwn, &already, &reason,
                              &left),
              !c.too_large);
    EXPECT_EQ(left, c.too_large);
    if (c.too_large) {
      EXPECT_EQ(reason, "too large, left as is");
      EXPECT_EQ(box.Read("config.toml"), c.toml);
    }
  }
}

TEST(ContinueFile, IsWrittenWholeEveryTime) {
  Sandbox box;
  // Old text far longer than the new one: the exact expected text shows nothing of the old tail
  // survives.
  box.Write("kalmet.yaml", "old text that is much longer than the new one\n" +
                               std::string(4000, 'x'));
  ASSERT_TRUE(WriteContinueFile(box.Path("kalmet.yaml"), kOwn));
  EXPECT_EQ(box.Read("kalmet.yaml"),
            OnDisk("name: Kalmet\nversion: 0.0.1\nschema: v1\nmcpServers:\n"
                   "  - name: kalmet\n    type: stdio\n"
                   "    command: \"C:\\\\Program Files\\\\Kal \\\"met\\\"\\\\"
                   "kalmet.exe\"\n    args: [\"mcp\"]\n"));
  EXPECT_TRUE(testing::TemporaryFiles(box.Snapshot()).empty());
}

TEST(MakeFolders, MakesEveryMissingLevel) {
  Sandbox box;
  // Mixed separators are split at both kinds, and a second call succeeds because every level
  // already exists.
  EXPECT_TRUE(MakeFolders(box.Path("a/b\\c/d")));
  EXPECT_TRUE(MakeFolders(box.Path("a/b\\c/d")));
  EXPECT_TRUE(fs::is_directory(fs::u8path(box.Path("a/b\\c/d"))));
  box.Write("file", "x");
  // An existing file on the way stops the walk with false.
  EXPECT_FALSE(MakeFolders(box.Path("file/sub")));
}

}  // namespace
}  // namespace kalmet
