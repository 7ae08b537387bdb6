// TOML files read before "mcp install" appends its table: hostile shapes are
// refused before the parser sees them, ordinary ones still read.

#include "mcp-install/toml_check.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp-install/config_edit.h"
#include "mcp-install/json_lossless.h"
#include "tests/sandbox.h"

namespace kalmet {
namespace {

using testing::Sandbox;

std::string Repeat(const std::string& part, std::size_t times) {
  std::string text;
  text.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

// Lines of `make(i)` for i in [0, count).
template <typename Make>
std::string Lines(std::size_t count, Make make) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += make(i) + "\n";
  return text;
}

// Each dotted key builds tables one inside the other, each header may, and
// arrays and inline tables nest: within the size bound, any of these could
// exhaust the parser's stack or memory, or make it look tables up one by
// one in lists as long as the file. Small invalid files reached toml++'s
// internal assertions. All are left byte for byte, with the reason.
TEST(TomlBounds, HostileFilesAreLeftAsTheyAre) {
  const std::string kTooLarge = "too large, left as is";
  const std::string kInvalid = "not valid TOML, left as is";
  const struct {
    const char* name;
    std::string text;
    const std::string& reason;
  } cases[] = {
      {"a key of 200,000 dotted segments",
       "a" + Repeat(".a", 199999) + " = 1\n", kTooLarge},
      {"a key of 200,000 quoted segments",
       "\"a\"" + Repeat(" . 'a'", 199999) + " = 1\n", kTooLarge},
      {"a header of 200,000 segments", "[a" + Repeat(".a", 199999) + "]\n",
       kTooLarge},
      {"an array-of-tables header of 100,000 segments",
       "[[a" + Repeat(".a", 99999) + "]]\n", kTooLarge},
      {"many dotted headers",
       Lines(60000,
             [](std::size_t i) {
               return "[t" + std::to_string(i) + ".a.b.c.d.e]";
             }),
       kTooLarge},
      {"dotted keys inside inline tables",
       "x = {" + Repeat("a.", 100000) + "b = 1}\n", kTooLarge},
      {"arrays nested 100,000 deep",
       "x = " + Repeat("[", 100000) + Repeat("]", 100000) + "\n", kTooLarge},
      {"inline tables nested 50,000 deep",
       "x = " + Repeat("{a = ", 50000) + "1" + Repeat("}", 50000) + "\n",
       kTooLarge},
      {"a deep header and a deep key under it",
       "[" + Repeat("a.", 40) + "a]\n" + Repeat("b.", 60) + "b = 1\n",
       kTooLarge},
      // Each line after the first half looks up all 127 tables of one
      // chain in the list of every dotted-key table made before.
      {"dotted keys that each look up many tables",
       Lines(1000,
             [](std::size_t i) {
               return "t" + std::to_string(i) + "." + Repeat("c.", 126) +
                      "v = 1";
             }) +
           Lines(1000,
                 [](std::size_t i) {
                   return "t999." + Repeat("c.", 126) + "x" +
                          std::to_string(i) + " = 1";
                 }),
       kTooLarge},
      {"an empty header key before a line break", "s=\"\"\n[\n", kInvalid},
      {"an empty header key before a comment", "[[ # x\n", kInvalid},
      {"a header key that is a table", "[{a = 1}]\n", kInvalid},
      {"a date-time without its time", "b=''''''\nc=1979-05-27T:", kInvalid},
      {"a date-time without its time in an array", "x = [1979-05-27t:]\n",
       kInvalid},
      // Not refused before parsing: toml++'s own check fails, and must end
      // the parse as an error in every build.
      {"a date, a space and one digit", "x = 1979-05-27 1\n", kInvalid},
      {"a date, a space and one digit in an array", "x = [1979-05-27 1]\n",
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.Write("config.toml", c.text);
    bool already = false;
    bool left = false;
    std::string reason;
    EXPECT_FALSE(AppendTomlTable(box.Path("config.toml"), "/bin/kalmet",
                                 &already, &reason, &left));
    EXPECT_TRUE(left);
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(box.Read("config.toml") == c.text);
  }
}

// Each bound takes what reaches it and refuses one more.
TEST(TomlBounds, EachBoundTakesItsLimit) {
  const auto nested_arrays = [](std::size_t depth) {
    return "x = " + Repeat("[", depth) + Repeat("]", depth) + "\n";
  };
  const auto headers = [](std::size_t count) {
    return Lines(count,
                 [](std::size_t i) { return "[t" + std::to_string(i) + "]"; });
  };
  // 1,000 dotted keys and an array of commas fill the value bound; a second
  // dot in one key passes it, which the separators alone would not.
  const std::size_t keys = 1000;
  const std::string commas =
      "x = [" + Repeat("0,", kMaxConfigValues - 2 * keys - 2) + "]\n";
  const auto dotted = [&](const char* last_key) {
    return Lines(keys - 1,
                 [](std::size_t i) {
                   return "k" + std::to_string(i) + ".a = 0";
                 }) +
           last_key + " = 0\n" + commas;
  };
  const struct {
    const char* name;
    std::string text;
    TomlServers read;
  } cases[] = {
      {"arrays at the depth bound", nested_arrays(kMaxTomlDepth),
       TomlServers::kExtendable},
      {"arrays past the depth bound", nested_arrays(kMaxTomlDepth + 1),
       TomlServers::kTooLarge},
      {"a header at the depth bound",
       "[a" + Repeat(".a", kMaxTomlDepth / 2 - 1) + "]\n",
       TomlServers::kExtendable},
      {"a key under it, past the depth bound",
       "[a" + Repeat(".a", kMaxTomlDepth / 2 - 1) + "]\nb = 1\n",
       TomlServers::kTooLarge},
      {"headers at the table-step bound", headers(kMaxTomlTableSteps),
       TomlServers::kExtendable},
      {"headers past the table-step bound", headers(kMaxTomlTableSteps + 1),
       TomlServers::kTooLarge},
      {"separators and dots at the value bound", dotted("last.a"),
       TomlServers::kExtendable},
      {"one dot past the value bound", dotted("last.a.b"),
       TomlServers::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(InspectToml(c.text, &why), c.read);
  }
}

// Files as clients and people write them: every kind of key, string, value
// and line ending still reads, and dots inside strings and quoted keys count
// for nothing.
TEST(TomlBounds, OrdinaryFilesStillRead) {
  const struct {
    const char* name;
    std::string text;
    TomlServers read;
  } cases[] = {
      {"a Codex configuration",
       "# Codex\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n"
       "[projects.\"/home/ada/src/kalmet.v2\"]\ntrust_level = \"trusted\"\n"
       "[mcp_servers.docs]\ncommand = \"npx\"\n"
       "args = [\"-y\", \"docs-server@1.2.3\"]\n"
       "env = { \"API.HOST\" = \"x.example\", TOKEN_FILE = '~/.t' }\n"
       "[profiles.fast]\nmodel_reasoning_effort = \"low\"\n"
       "shell_environment_policy.inherit = \"core\"\n",
       TomlServers::kExtendable},
      {"the server as dotted keys in an inline table",
       "mcp_servers = { kalmet.command = \"k\", kalmet.args = [\"mcp\"] }\n",
       TomlServers::kHasKalmet},
      {"quoted and spaced header segments",
       "[ mcp_servers . \"kal.met\" ]\n[mcp_servers.'kalmet']\nx = 1\n",
       TomlServers::kHasKalmet},
      {"many quoted keys full of dots",
       Lines(40000,
             [](std::size_t i) {
               return "\"a.b.c.d." + std::to_string(i) + "\" = 1";
             }),
       TomlServers::kExtendable},
      {"numbers, dates and times",
       "a = 1_000\nb = -0\nc = 0xDEAD_beef\nd = 0o755\ne = 0b1\n"
       "f = 3.14\ng = -1e-3\nh = +inf\ni = nan\nj = true\n"
       "k = 1979-05-27T07:32:00Z\nl = 1979-05-27 07:32:00.999-07:00\n"
       "m = 1979-05-27\nn = 07:32:00\no = [1979-05-27 07:32:00, 1]\n"
       "p = {q = 1979-05-27t07:32:00}\n",
       TomlServers::kExtendable},
      {"strings that hold what ends other things",
       "a = \"x ] [ = . # \\\" '\"\nb = 'c:\\x\\\" # ['\n"
       "c = \"\"\"\n[d.e]\n\"\" \\\"\"\" x = {\"\"\"\"\n"
       "f = '''\n[[g]]\n'' # '''''\ne = \"\"\n'' . h = ''\n",
       TomlServers::kExtendable},
      {"arrays over lines, with comments and a trailing comma",
       "a = [ # first\n  1, # one\n\n  [2, [3]], {x.y = 4},\n]\n",
       TomlServers::kExtendable},
      {"arrays of tables and their sub-tables",
       "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n"
       "[[fruits.varieties]]\nname = \"red delicious\"\n[[fruits]]\n",
       TomlServers::kExtendable},
      {"CR LF line ends and a byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\r\n[b]\r\nc = [\r\n 1,\r\n]\r\n# d\r\n",
       TomlServers::kExtendable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(InspectToml(c.text, &why), c.read);
  }
}

}  // namespace
}  // namespace kalmet
