// "check" run for real against the fake meeting application: the line shown
// while the app measures, the report rendered, JSON and failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
constexpr auto Play = PlayCommand;

// Printed on stdout before connecting, so it appears even when the app is not running or refuses;
// a usage error and JSON mode omit it.
constexpr char kChecking[] =
    "Checking this device, it takes about ten seconds...\n";

// One connection that greets, expects check with empty params, sends the given reply and then
// expects the tool to close.
Json::Value Exchange(const std::string& reply) {
  return OneConnection({HelloStep(), ExpectRequest("check", "{}"),
                        SendStep(reply), Step("expect_closed", true)});
}

// A report of every point, in the words the app uses.
constexpr char kFullReport[] = R"({
  "points":[
    {"id":"permissions","verdict":"passed",
     "findings":[{"text":"Kalmet has what it needs from the system."}],
     "advice":[],"details":{"screen":true}},
    {"id":"server","verdict":"passed",
     "findings":[{"text":"The server answered in %1 ms, the WebSocket connection opened in %2 ms.","args":[84,132.0]}]},
    {"id":"network","verdict":"watch",
     "findings":[{"text":"%1 of the %2 relays were reached. Not reached: %3.","args":[2,3,"turn3.example.com:443"]}],
     "advice":[{"text":"Ask your network administrator to let UDP, or TCP and TLS on port 443, reach the media servers."}]},
    {"id":"encoding","verdict":"failed",
     "findings":[{"text":"This %1x%2 screen is encoded at %3 images per second at most: it will look jerky to the participants.","args":[3840,2160,7]}],
     "advice":[{"text":"Share a window rather than the whole screen, or lower the resolution of the screen."}]},
    {"id":"devices","verdict":"skipped","findings":[],"advice":[]},
    {"id":"performance","verdict":"passed",
     "findings":[{"text":"%1 cores, %2 GB of memory, the processor is %3% busy.","args":[8,16,12.5]}]},
    {"id":"bluetooth","verdict":"maybe",
     "findings":[{"text":"100% ready"}]}
  ],
  "verdict":"failed","code":"K7-42QX"})";

// Each point opens with a blank line and a title from its id; an unknown id such as bluetooth is
// shown as is. The verdict watch reads "to watch" and skipped reads "not measured". Findings are
// indented two spaces, with %1, %2 and %3 replaced by their args in order; 132.0 prints as 132,
// and the % after %3 is kept. Advice lines start with "  > ", and details are not shown. A failed
// verdict closes with its sentence and the support code.
constexpr char kFullReportText[] =
    "\n"
    "Permissions: passed\n"
    "  Kalmet has what it needs from the system.\n"
    "\n"
    "Server: passed\n"
    "  The server answered in 84 ms, the WebSocket connection opened in 132 "
    "ms.\n"
    "\n"
    "Network: to watch\n"
    "  2 of the 3 relays were reached. Not reached: turn3.example.com:443.\n"
    "  > Ask your network administrator to let UDP, or TCP and TLS on port "
    "443, reach the media servers.\n"
    "\n"
    "Video encoding: failed\n"
    "  This 3840x2160 screen is encoded at 7 images per second at most: it "
    "will look jerky to the participants.\n"
    "  > Share a window rather than the whole screen, or lower the resolution "
    "of the screen.\n"
    "\n"
    "Microphone, speakers and camera: not measured\n"
    "\n"
    "Performance: passed\n"
    "  8 cores, 16 GB of memory, the processor is 12.5% busy.\n"
    "\n"
    "bluetooth: maybe\n"
    "  100% ready\n"
    "\n"
    "This device cannot take part in a session as it is.\n"
    "If support asks, give them this code: K7-42QX\n";

// Only passed, watch and failed, in lower case, get their own closing sentence and a code line,
// and only when code is a string, even an empty one. Otherwise the ready line is followed by the
// not-sent note, or by the limited note when limited is the boolean true. In points of the wrong
// shape, non-string fields print empty. A finding without a text string prints an empty line, args
// that are not a list leave the text as is, and advice that is not a list prints nothing.
TEST(CheckCommand, RendersTheReport) {
  const std::string ready = "\nThis device is ready for a Kalmet session.\n";
  const std::string not_sent = "The result could not be sent to support.\n";
  const std::string limited =
      "Too many checks from this network: the result was not sent to "
      "support. Try again in a few minutes.\n";
  const Case cases[] = {
      {"every point",
       {"check"},
       Exchange(Ok(kFullReport)),
       std::string(kChecking) + kFullReportText,
       "",
       0},
      {"watch",
       {"check"},
       Exchange(Ok(R"({"points":[],"verdict":"watch","code":"A1"})")),
       std::string(kChecking) +
           "\nThis device can take part in a session, with the points above "
           "to watch.\nIf support asks, give them this code: A1\n",
       "",
       0},
      {"passed",
       {"check"},
       Exchange(Ok(R"({"points":[],"verdict":"passed","code":""})")),
       kChecking + ready + "If support asks, give them this code: \n",
       "",
       0},
      {"skipped overall",
       {"check"},
       Exchange(Ok(R"({"verdict":"skipped","limited":false})")),
       kChecking + ready + not_sent,
       "",
       0},
      {"verdict empty, limited",
       {"check"},
       Exchange(Ok(R"({"verdict":"","limited":true})")),
       kChecking + ready + limited,
       "",
       0},
      {"verdict in other case",
       {"check"},
       Exchange(Ok(R"({"verdict":"Failed","code":null})")),
       kChecking + ready + not_sent,
       "",
       0},
      {"a code that is a number",
       {"check"},
       Exchange(Ok(R"({"verdict":"passed","code":1234,"limited":true})")),
       kChecking + ready + limited,
       "",
       0},
      {"limited that is not a boolean",
       {"check"},
       Exchange(Ok(R"({"limited":"true"})")),
       kChecking + ready + not_sent,
       "",
       0},
      {"points of unexpected shapes",
       {"check"},
       Exchange(Ok(R"({"points":[{},{"id":"server","verdict":3,
           "findings":["text",{"text":5},{"text":"%1","args":"x"}],
           "advice":{"text":"no list"}}],"verdict":"passed","code":"C"})")),
       std::string(kChecking) +
           "\n: \n"
           "\nServer: \n"
           "  \n"
           "  \n"
           "  %1\n" +
           ready + "If support asks, give them this code: C\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// JSON mode prints the whole report compactly with sorted keys, unknown keys and details included,
// and no checking line. When the app is not running, the error object goes to stdout with exit
// code 4.
TEST(CheckCommand, JsonPrintsTheWholeReportOnly) {
  const Case cases[] = {
      {"report",
       {"check", "--json"},
       Exchange(Ok(R"({"points":[{"id":"devices","verdict":"passed",
           "findings":[{"text":"%1 microphones","args":[1]}],
           "details":{"cameras":0}}],"verdict":"passed","code":"Z9","x":1})")),
       R"({"code":"Z9","points":[{"details":{"cameras":0},)"
       R"("findings":[{"args":[1],"text":"%1 microphones"}],"id":"devices",)"
       R"("verdict":"passed"}],"verdict":"passed","x":1})"
       "\n",
       "",
       0},
      {"app not running",
       {"--json", "check"},
       Json::Value(),
       R"({"error":{"code":"app_not_running","message":"Kalmet is not running"}})"
       "\n",
       "",
       4},
  };
  for (const Case& c : cases) Play(c);
}

// Errors go to stderr after "kalmet: ", with the checking line already on stdout: no app gives 4,
// a refusal 3, and any other error reply or a lost connection 1. An extra word is refused with
// exit code 2 before the line is printed and before any connection.
TEST(CheckCommand, Failures) {
  const Case cases[] = {
      {"app not running: the line was already shown",
       {"check"},
       Json::Value(),
       kChecking,
       "kalmet: Kalmet is not running\n",
       4},
      {"refused by the user",
       {"check"},
       Exchange(Failed("not_authorized", "Refused")),
       kChecking,
       "kalmet: Refused\n",
       3},
      {"an error reply",
       {"check"},
       Exchange(Failed("busy", "A check is already running")),
       kChecking,
       "kalmet: A check is already running\n",
       1},
      {"connection lost while checking",
       {"check"},
       OneConnection(
           {HelloStep(), ExpectRequest("check", "{}"), Step("close", true)}),
       kChecking,
       "kalmet: The connection to Kalmet was lost\n",
       1},
      {"a word after check",
       {"check", "now"},
       Json::Value(Json::arrayValue),
       "",
       "kalmet: check takes no argument\n",
       2},
  };
  for (const Case& c : cases) Play(c);
}

// The line is out before the app answers: the app holds its reply until the
// test has seen the line.
TEST(CheckCommand, TheCheckingLineComesBeforeTheReply) {
  // The fake app holds its reply until the file named by seen exists, and the test creates that
  // file only after the first line has arrived. The line must therefore be flushed while the tool
  // still waits; if it were held back, WaitForLines would return without it.
  const std::string dir = UsePrivatePipeFolder();
  // The file lives in the private pipe folder this test uses.
  const std::string seen = dir + platform::PathSeparator() + "seen";
  FakeApp app;
  ASSERT_TRUE(app.Start(OneConnection(
      {HelloStep(), ExpectRequest("check", "{}"), Step("wait_for_file", seen),
       SendStep(Ok(R"({"verdict":"passed","code":"Q"})"))})));
  Child child;
  // Started as a Child rather than through RunKalmet, so its output can be read while it runs.
  ASSERT_TRUE(child.Start({KALMET_BINARY, "check"}));
  EXPECT_EQ(child.WaitForLines(1), kChecking);
  ASSERT_TRUE(platform::WriteWholeFile(seen, ""));
  const RunResult r = child.Wait();
  EXPECT_EQ(r.out, std::string(kChecking) +
                       "\nThis device is ready for a Kalmet session.\n"
                       "If support asks, give them this code: Q\n");
  EXPECT_EQ(r.exit_code, 0);
  // Finish reports each step of the script the tool did not match.
  const std::vector<std::string> mismatches = app.Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

}  // namespace
}  // namespace kalmet::testing
