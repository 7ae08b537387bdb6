// status, status set, mic, session and participants, run for real against
// the fake meeting application: what they send, what they print, how they
// end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
// Each case gives a name, the command-line words, the fake app's script, the expected output, the
// expected error text and the exit status, in that order.
constexpr auto Play = PlayCommand;

// Hello, exactly this request, this reply, then the tool must hang up.
Json::Value Exchange(const std::string& command, const std::string& args,
                     const std::string& reply,
                     const std::string& hello = "{}") {
  // The script is one connection: the app's hello (an empty object unless given), a check on the
  // command and arguments of the tool's request, the reply, then a check that the tool closes the
  // connection.
  return OneConnection({HelloStep(hello), ExpectRequest(command, args),
                        SendStep(reply), Step("expect_closed", true)});
}

// Text is derived only from the reply, and members of the wrong type count as absent. A session
// that is an array, or an "active" that is the string "true", prints as no session, and so does a
// reply without a result. An inactive session ignores role and count. A role of "Host" is not
// taken as hosting. A missing or negative count prints 0, while the largest 64-bit count prints
// whole.
TEST(AccountCommands, SendTheirArgsAndPrintText) {
  const Case cases[] = {
      {"status signed in, hosting",
       {"status"},
       Exchange("status", "{}", Ok(R"({"email":"ann@example.com",
                       "session":{"active":true,"role":"host"}})")),
       "Signed in as ann@example.com\nIn a session as host\n",
       "",
       0},
      {"status with nothing in it",
       {"status"},
       Exchange("status", "{}", Ok("{}")),
       "Not signed in\nNot in a session\n",
       "",
       0},
      {"status whose session is not an object",
       {"status"},
       Exchange("status", "{}",
                Ok(R"({"email":"","session":[true],"active":true})")),
       "Not signed in\nNot in a session\n",
       "",
       0},
      {"status with an active that is not a boolean",
       {"status"},
       Exchange("status", "{}",
                Ok(R"({"email":"a@b.c","session":{"active":"true"}})")),
       "Signed in as a@b.c\nNot in a session\n",
       "",
       0},
      {"status without a result",
       {"status"},
       Exchange("status", "{}", R"({"id":"2","ok":true})"),
       "Not signed in\nNot in a session\n",
       "",
       0},
      {"status set busy",
       {"status", "set", "busy"},
       Exchange("status.set", R"({"status":"busy"})",
                Ok(R"({"status":"busy"})")),
       "Status busy\n",
       "",
       0},
      {"status set is sent unchecked, the app's refusal reported",
       {"status", "set", "purple"},
       Exchange("status.set", R"({"status":"purple"})",
                Failed("invalid_status", "There is no status purple")),
       "",
       "kalmet: There is no status purple\n",
       1},
      {"status set word sent as typed",
       {"status", "set", "Away now \xc3\xa9"},
       Exchange("status.set", "{\"status\":\"Away now \\u00e9\"}",
                Ok(R"({"status":"away"})")),
       "Status away\n",
       "",
       0},
      {"status set during a session",
       {"status", "set", "away"},
       Exchange("status.set", R"({"status":"away"})",
                Failed("in_session", "Not during a session")),
       "",
       "kalmet: Not during a session\n",
       1},
      {"mic off sends muted true",
       {"mic", "off"},
       Exchange("mic", R"({"muted":true})", Ok(R"({"muted":true})")),
       "Microphone off\n",
       "",
       0},
      {"mic on sends muted false",
       {"mic", "on"},
       Exchange("mic", R"({"muted":false})", Ok(R"({"muted":false})")),
       "Microphone on\n",
       "",
       0},
      {"mic prints what the app did, not what was asked",
       {"mic", "on"},
       Exchange("mic", R"({"muted":false})", Ok(R"({"muted":true})")),
       "Microphone off\n",
       "",
       0},
      {"mic result without muted",
       {"mic", "off"},
       Exchange("mic", R"({"muted":true})", Ok("{}")),
       "Microphone on\n",
       "",
       0},
      {"session outside a session",
       {"session"},
       Exchange("session", "{}",
                Ok(R"({"active":false,"role":"host","participants":4})")),
       "Not in a session\n",
       "",
       0},
      {"session hosting and recording",
       {"session"},
       Exchange("session", "{}",
                Ok(R"({"active":true,"role":"host","host":"Ann",
                       "participants":3,"recording":true})")),
       "Hosting a session\nParticipants: 3\nRecording\n",
       "",
       0},
      {"session hosted by someone",
       {"session"},
       Exchange("session", "{}",
                Ok(R"({"active":true,"role":"user","host":"Ann",
                       "participants":2,"recording":false})")),
       "In a session hosted by Ann\nParticipants: 2\n",
       "",
       0},
      {"session as a guest, count missing",
       {"session"},
       Exchange("session", "{}",
                Ok(R"({"active":true,"role":"guest","host":""})")),
       "In a session as a guest\nParticipants: 0\n",
       "",
       0},
      {"session role compared exactly",
       {"session"},
       Exchange("session", "{}", Ok(R"({"active":true,"role":"Host","host":"Bo",
                       "participants":18446744073709551615})")),
       "In a session hosted by Bo\nParticipants: 18446744073709551615\n",
       "",
       0},
      {"session count of a wrong type",
       {"session"},
       Exchange("session", "{}", Ok(R"({"active":true,"participants":-3})")),
       "In a session as a guest\nParticipants: 0\n",
       "",
       0},
      {"participants",
       {"participants"},
       Exchange("participants", "{}", Ok(R"({"participants":[
           {"id":"p1","name":"Ann","host":true,"me":true,
            "privileges":"host","mic":"on","ai_screen_access":true,
            "shares":[{"id":"s1","kind":"screen","label":"Screen 1"},
                      {"id":"s2","kind":"window","label":"Notes"}]},
           {"id":"p2","name":"Bo","host":false,"me":false,
            "privileges":"spectator","mic":"muted","ai_screen_access":false,
            "shares":[]},
           {}]})")),
       "Ann (host) (you) [p1]: host, mic on, screen open to AI apps, also "
       "shares [s1] screen Screen 1, also shares [s2] window Notes\n"
       "Bo [p2]: spectator, mic muted\n"
       " []: , mic \n",
       "",
       0},
      {"participants, none",
       {"participants"},
       Exchange("participants", "{}", Ok(R"({"participants":[]})")),
       "",
       "",
       0},
      {"participant records of unexpected types",
       {"participants"},
       Exchange("participants", "{}", Ok(R"({"participants":[5,"Ann",
           {"name":3,"host":"yes","me":1,"id":7,"privileges":null,
            "mic":false,"ai_screen_access":"true","shares":{"id":"s1"}},
           {"name":"Bo","shares":[null,"s",{"id":2,"kind":[1]}]}]})")),
       " []: , mic \n"
       " []: , mic \n"
       "3 [7]: , mic false\n"
       "Bo []: , mic , also shares []  , also shares []  , also shares [2] "
       "[1] \n",
       "",
       0},
      {"participants that are not a list",
       {"participants"},
       Exchange("participants", "{}", Ok(R"({"participants":{"a":1}})")),
       "",
       "",
       0},
  };
  // Each participant prints one line of name, (host), (you), [id], privileges, mic, the AI note
  // and "also shares" per share. Non-objects and empty records print " []: , mic ". Scalars in
  // name, id and mic print as text (3, 7, false), while host, me and the AI note need a true
  // boolean. Shares or participants that are not arrays add nothing.
  for (const Case& c : cases) Play(c);
}

TEST(AccountCommands, JsonPrintsTheWholeResult) {
  const Case cases[] = {
      {"status with members the tool does not know",
       {"--json", "status"},
       Exchange("status", "{}",
                Ok(R"({"session":{"active":true,"role":"guest","x":[1]},
                       "email":"jos\u00e9@example.com","tier":"pro"})")),
       R"({"email":"jos\u00e9@example.com","session":{"active":true,)"
       R"("role":"guest","x":[1]},"tier":"pro"})"
       "\n",
       "",
       0},
      {"participants keep every member",
       {"participants", "--json"},
       Exchange("participants", "{}",
                Ok(R"({"participants":[{"id":"p1","ai_cards":true,
                       "ai_captions":false,"shares":[{"id":"s1","z":0}]}],
                       "extra":null})")),
       R"({"extra":null,"participants":[{"ai_captions":false,)"
       R"("ai_cards":true,"id":"p1","shares":[{"id":"s1","z":0}]}]})"
       "\n",
       "",
       0},
      {"session outside a session",
       {"session", "--json"},
       Exchange("session", "{}", Ok(R"({"active":false})")),
       "{\"active\":false}\n",
       "",
       0},
      {"mic off",
       {"mic", "--json", "off"},
       Exchange("mic", R"({"muted":true})", Ok(R"({"muted":true})")),
       "{\"muted\":true}\n",
       "",
       0},
      {"status set",
       {"status", "set", "busy", "--json"},
       Exchange("status.set", R"({"status":"busy"})",
                Ok(R"({"status":"busy"})")),
       "{\"status\":\"busy\"}\n",
       "",
       0},
      {"a result that is not an object",
       {"status", "--json"},
       Exchange("status", "{}", Ok("[1,2]")),
       "[1,2]\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Exit status follows the error code, compared case-sensitively: no_session gives 5,
// not_authorized 3, no running app 4, and any other code or a lost connection gives 1. In JSON
// mode the error object goes to the output and the error stream stays empty.
TEST(AccountCommands, FailuresAndTheirExitCodes) {
  // A null script means nothing is listening. The access notice in a hello goes to the error
  // stream while the output stays the bare result, and the exit status is 0.
  const Case cases[] = {
      {"no session",
       {"session"},
       Exchange("session", "{}", Failed("no_session", "You are in no session")),
       "",
       "kalmet: You are in no session\n",
       5},
      {"no session, JSON",
       {"participants", "--json"},
       Exchange("participants", "{}",
                Failed("no_session", "You are in no session")),
       R"({"error":{"code":"no_session","message":"You are in no session"}})"
       "\n",
       "",
       5},
      {"refused by the user",
       {"mic", "off"},
       Exchange("mic", R"({"muted":true})",
                Failed("not_authorized", "The user refused this tool")),
       "",
       "kalmet: The user refused this tool\n",
       3},
      {"code differing in case",
       {"status"},
       Exchange("status", "{}", Failed("No_Session", "m")),
       "",
       "kalmet: m\n",
       1},
      {"app not running",
       {"mic", "on"},
       Json::Value(),
       "",
       "kalmet: Kalmet is not running\n",
       4},
      {"app not running, JSON",
       {"--json", "status"},
       Json::Value(),
       R"({"error":{"code":"app_not_running","message":"Kalmet is not running"}})"
       "\n",
       "",
       4},
      {"connection closed before the reply",
       {"status", "set", "busy"},
       OneConnection({HelloStep(),
                      ExpectRequest("status.set", R"({"status":"busy"})"),
                      Step("close", true)}),
       "",
       "kalmet: The connection to Kalmet was lost\n",
       1},
      {"access notice before the request, output still pure JSON",
       {"status", "--json"},
       Exchange("status", "{}", Ok(R"({"email":"a@b.c"})"),
                R"({"access":"unset"})"),
       "{\"email\":\"a@b.c\"}\n",
       "kalmet: answer the request shown by the Kalmet app to allow this "
       "tool\n",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// The app expects no connection and reports any.
TEST(AccountCommands, UsageErrorsNeverConnect) {
  // Usage errors exit 2 and print text to the error stream even when --json is given.
  const std::string set_usage =
      "kalmet: usage: kalmet status set available|busy|away|invisible\n";
  // mic takes exactly one lower-case word: "On", "mute" and an extra word all fail.
  const std::string mic_usage = "kalmet: usage: kalmet mic on|off\n";
  // An empty connection list, unlike the null script, which stands for an app that is not running.
  const Json::Value none(Json::arrayValue);
  // status followed by any word but set, or set with zero or two words, gets the set usage;
  // participants with any argument gets its own message.
  const Case cases[] = {
      {"mic alone", {"mic"}, none, "", mic_usage, 2},
      {"mic alone, JSON", {"mic", "--json"}, none, "", mic_usage, 2},
      {"mic On", {"mic", "On"}, none, "", mic_usage, 2},
      {"mic off now", {"mic", "off", "now"}, none, "", mic_usage, 2},
      {"mic mute", {"--json", "mic", "mute"}, none, "", mic_usage, 2},
      {"status set alone", {"status", "set"}, none, "", set_usage, 2},
      {"status busy", {"status", "busy"}, none, "", set_usage, 2},
      {"status set, JSON", {"status", "set", "--json"}, none, "", set_usage, 2},
      {"status set two words",
       {"status", "set", "busy", "now"},
       none,
       "",
       set_usage,
       2},
      {"status extra", {"status", "extra", "busy"}, none, "", set_usage, 2},
      {"participants now",
       {"participants", "now"},
       none,
       "",
       "kalmet: participants takes no argument\n",
       2},
  };
  for (const Case& c : cases) Play(c);
}

}  // namespace
}  // namespace kalmet::testing
