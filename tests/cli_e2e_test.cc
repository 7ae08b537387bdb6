// The kalmet binary's command frame: dispatch, usage reports and "version",
// run for real against the fake meeting application.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/child_runner.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

// Reads the reference usage text in binary mode so that its bytes, line feeds included, are
// compared unchanged with what the binary prints; a missing file yields an empty string, which the
// next test rejects.
std::string UsageText() {
  std::ifstream file(KALMET_SOURCE_DIR "/tests/data/usage.txt",
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Guards the reference file itself: it must be non-empty, hold 126 line feeds and end in the exact
// 24-byte last line ("  running, 5 no session\n"), so a truncated or reformatted copy fails here
// rather than making every dispatch row look wrong.
TEST(Usage, TextIsByteForByte) {
  const std::string usage = UsageText();
  ASSERT_FALSE(usage.empty());
  int lines = 0;
  for (char c : usage) lines += c == '\n';
  EXPECT_EQ(lines, 126);
  EXPECT_EQ(usage.substr(usage.size() - 24), "  running, 5 no session\n");
}

// One dispatch row: the words after the binary's name and the exact stdout, stderr and exit code
// they must produce.
struct DispatchCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
};

// None of these may reach the meeting application: the fake app expects no
// connection and reports any.
TEST(Dispatch, UsageRowsNeverConnect) {
  const std::string usage = UsageText();
  // No command or a bare --json prints usage on stdout with exit 2, and help in each spelling
  // prints it with exit 0 whatever follows. Command words are matched case-sensitively: an unknown
  // one puts the error and then usage on stderr. "--JSON" is not taken as the option but as a
  // command word, so "status" after it draws the takes-no-argument error. A command given an extra
  // word exits 2 without usage text.
  const DispatchCase cases[] = {
      {{}, usage, "", 2},
      {{"--json"}, usage, "", 2},
      {{"help"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"-h", "extra"}, usage, "", 0},
      {{"help", "--json"}, usage, "", 0},
      {{"statuses"}, "", "kalmet: unknown command statuses\n" + usage, 2},
      {{"Status"}, "", "kalmet: unknown command Status\n" + usage, 2},
      {{"--json", "nope"}, "", "kalmet: unknown command nope\n" + usage, 2},
      {{"--JSON", "status"}, "", "kalmet: --JSON takes no argument\n", 2},
      {{"session", "now"}, "", "kalmet: session takes no argument\n", 2},
      {{"version", "x"}, "", "kalmet: version takes no argument\n", 2},
      {{"foo", "bar"}, "", "kalmet: foo takes no argument\n", 2},
      {{"--json", "foo", "bar"}, "", "kalmet: foo takes no argument\n", 2},
      {{"mcp", "--json"}, "", "kalmet: usage: kalmet mcp [install]\n", 2},
      {{"mcp", "serve"}, "", "kalmet: usage: kalmet mcp [install]\n", 2},
      {{"mcp", "install", "now"},
       "",
       "kalmet: usage: kalmet mcp [install]\n",
       2},
  };
  // The private pipe folder is set before the fake app starts so the app and every kalmet run
  // share one fresh location; the empty-array script means any connection is reported.
  UsePrivatePipeFolder();
  FakeApp app;
  ASSERT_TRUE(app.Start(Json::Value(Json::arrayValue)));
  for (const DispatchCase& c : cases) {
    std::string shown;
    // Joins the words, each followed by a space, so a failing row names the command line that
    // produced it.
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE("kalmet " + shown);
    RunResult r = RunKalmet(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  // Finish stops the app and returns its complaints; an empty list shows that no row connected.
  std::vector<std::string> mismatches = app.Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

// One version scenario: the app's script, or null for no app at all, and the expected text and
// JSON output.
struct VersionCase {
  const char* name;
  Json::Value script;  // null: no app running
  std::string text;
  std::string json;
};

TEST(Version, ShowsTheAppOnlyWhenItAnswersHello) {
  // A bare expectation of the hello request with no canned reply, for rows that answer the hello
  // with their own message.
  const Json::Value expect_hello = Step("expect", HelloRequest());
  // The CLI's version is printed in every row, and each run exits 0 with nothing on stderr. The
  // app's version appears only when the hello gets an ok reply that does not report protocol 2. An
  // app_version of the wrong type prints an empty version rather than "not running".
  const VersionCase cases[] = {
      {"no app", Json::Value(), "kalmet 3.7.2\nKalmet app not running\n",
       "{\"cli\":\"3.7.2\"}\n"},
      {"app answers",
       OneConnection({HelloStep(R"({"app_version":"4.2.0"})"),
                      Step("expect_closed", true)}),
       "kalmet 3.7.2\nKalmet app 4.2.0\n",
       "{\"app\":\"4.2.0\",\"cli\":\"3.7.2\"}\n"},
      {"app of another protocol",
       OneConnection(
           {HelloStep(R"({"protocol":2})"), Step("expect_closed", true)}),
       "kalmet 3.7.2\nKalmet app not running\n", "{\"cli\":\"3.7.2\"}\n"},
      {"app refuses hello",
       OneConnection({expect_hello, SendStep(R"({"id":"1","ok":false})"),
                      Step("expect_closed", true)}),
       "kalmet 3.7.2\nKalmet app not running\n", "{\"cli\":\"3.7.2\"}\n"},
      {"version of a wrong type",
       OneConnection({HelloStep(R"({"app_version":[1,2]})"),
                      Step("expect_closed", true)}),
       "kalmet 3.7.2\nKalmet app \n", "{\"app\":\"\",\"cli\":\"3.7.2\"}\n"},
  };
  for (const VersionCase& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " json" : " text"));
      // Each run gets its own pipe folder and fake app, so a connection left from the text run
      // cannot be taken by the JSON run.
      UsePrivatePipeFolder();
      FakeApp app;
      // A null script leaves the app unstarted, so nothing listens and kalmet finds no app.
      if (!c.script.isNull()) {
        ASSERT_TRUE(app.Start(c.script));
      }
      RunResult r =
          RunKalmet(json ? std::vector<std::string>{"version", "--json"}
                         : std::vector<std::string>{"version"});
      EXPECT_EQ(r.out, json ? c.json : c.text);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_code, 0);
      std::vector<std::string> mismatches = app.Finish();
      EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    }
  }
}

}  // namespace
}  // namespace kalmet::testing
