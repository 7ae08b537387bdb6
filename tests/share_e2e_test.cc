// The share family run for real against the fake meeting application: the
// words each form takes, what it sends, what it prints, how it ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/command_case.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
// An alias so each table ends in one short call per case.
constexpr auto Play = PlayCommand;

// Hello, exactly this request, this reply, then the tool must hang up.
Json::Value Exchange(const std::string& command, const std::string& args,
                     const std::string& reply) {
  // Same as OneRequest with the default hello. ExpectRequest fixes the request id at "2", and
  // expect_closed comes last, so each case also requires the tool to hang up after the reply.
  return OneConnection({HelloStep(), ExpectRequest(command, args),
                        SendStep(reply), Step("expect_closed", true)});
}

// Each case lists its name, the words after the program name, the fake app's script, the expected
// stdout, the expected stderr and the exit code.
TEST(ShareCommands, ShowWhatIsShared) {
  // These cases pin down the text rendering: 18446744073709551615, which is 2^64 - 1, prints in
  // full; a missing or non-boolean presenting counts as not shown; a string source prints as
  // given; a number extras id prints as a number; a null extras entry or wrong-typed members print
  // empty fields; extras that are not an array print nothing; a main that is missing or has a
  // non-string kind reads as no share.
  const Case cases[] = {
      {"nothing shared, one share beside",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"none"},
           "presenting":false,
           "extras":[{"id":"s1","kind":"window","label":"Notes"}]})")),
       "Sharing no screen\nAlso shared [s1]: window Notes\n",
       "",
       0},
      {"a screen shown to the session",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"screen",
           "title":"Built-in Display","source":0,"follow_mouse":false},
           "presenting":true,"extras":[]})")),
       "Main share: Built-in Display (screen 0)\n",
       "",
       0},
      {"a window not shown yet, two beside",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"window",
           "title":"Slides","source":18446744073709551615},
           "extras":[{"id":"s2","kind":"screen","label":"Screen 2"},
                     {"id":7}]})")),
       "Main share: Slides (window 18446744073709551615), not shown to "
       "anyone yet\n"
       "Also shared [s2]: screen Screen 2\n"
       "Also shared [7]:  \n",
       "",
       0},
      {"following the mouse",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"screen",
           "title":"LG UltraFine","source":"1","follow_mouse":true},
           "presenting":true})")),
       "Main share: any screen, following the mouse, now LG UltraFine "
       "(screen 1)\n",
       "",
       0},
      {"no main member at all",
       {"share"},
       Exchange("share", "{}", Ok(R"({"extras":"none"})")),
       "Sharing no screen\n",
       "",
       0},
      {"members of other types read as their defaults",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"tab","title":5,
           "follow_mouse":"yes"},"presenting":"true",
           "extras":[null,{"id":"s3","kind":1,"label":["x"]}]})")),
       "Main share:  (tab ), not shown to anyone yet\n"
       "Also shared []:  \n"
       "Also shared [s3]:  \n",
       "",
       0},
      {"a main kind that is no string counts as none",
       {"share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":3,"title":"x"}})")),
       "Sharing no screen\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

TEST(ShareCommands, SourcesListScreensAndWindows) {
  // Screens print their index, title and size, and primary is added only for boolean true;
  // picked_by_system adds the dialog line only when it is boolean true. In the second case, a
  // string index and a missing index both print 0, width 1.0 prints 1, height -1 stays signed, and
  // a string window id prints 0. In the third case, windows given as an object print nothing.
  const Case cases[] = {
      {"screens, windows and the system's dialog",
       {"share", "sources"},
       Exchange("share.sources", "{}", Ok(R"({"screens":[
           {"index":0,"title":"Built-in","width":2560,"height":1600,
            "primary":true},
           {"index":1,"title":"LG","width":3840,"height":2160,
            "primary":false}],
           "windows":[{"id":12884901890,"title":"Mail - Inbox"},
                      {"id":18446744073709551615,"title":"Notes"}],
           "picked_by_system":true})")),
       "screen 0: Built-in, 2560x1600, primary\n"
       "screen 1: LG, 3840x2160\n"
       "window 12884901890: Mail - Inbox\n"
       "window 18446744073709551615: Notes\n"
       "The system's dialog picks the screen here\n",
       "",
       0},
      {"members missing or of other types",
       {"share", "sources"},
       Exchange("share.sources", "{}", Ok(R"({"screens":[{},
           {"index":"2","width":1.0,"height":-1,"primary":1}],
           "windows":[{"id":"5","title":7}],"picked_by_system":"true"})")),
       "screen 0: , 0x0\n"
       "screen 0: , 1x-1\n"
       "window 0: \n",
       "",
       0},
      {"nothing to share",
       {"share", "sources"},
       Exchange("share.sources", "{}", Ok(R"({"screens":[],"windows":{}})")),
       "",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Each form builds its own args object; plain stop sends an empty object.
TEST(ShareCommands, ChangesSendTheirArgs) {
  const Case cases[] = {
      {"set a screen",
       {"share", "set", "screen", "1"},
       Exchange("share.set", R"({"kind":"screen","source":1})", Ok("{}")),
       "Sharing screen 1\n",
       "",
       0},
      {"set a window with leading zeros: the number sent, the words shown",
       {"share", "set", "window", "007"},
       Exchange("share.set", R"({"kind":"window","source":7})", Ok("{}")),
       "Sharing window 007\n",
       "",
       0},
      {"set any screen",
       {"share", "set", "screen", "any"},
       Exchange("share.set", R"({"kind":"screen","source":"any"})", Ok("{}")),
       "Sharing the screen the cursor stays on\n",
       "",
       0},
      {"add a window of the largest id",
       {"share", "add", "window", "18446744073709551615"},
       Exchange("share.add",
                R"({"kind":"window","source":18446744073709551615})",
                Ok(R"({"id":"x3"})")),
       "Shared beside the main share as x3\n",
       "",
       0},
      {"add a screen, id given as a number",
       {"share", "add", "screen", "0"},
       Exchange("share.add", R"({"kind":"screen","source":0})",
                Ok(R"({"id":12})")),
       "Shared beside the main share as 12\n",
       "",
       0},
      {"stop every share",
       {"share", "stop"},
       Exchange("share.stop", "{}", Ok("{}")),
       "Stopped\n",
       "",
       0},
      {"stop one share, its id as typed",
       {"share", "stop", "s2 \xc3\xa9"},
       Exchange("share.stop", "{\"share\":\"s2 \\u00e9\"}", Ok("{}")),
       "Stopped\n",
       "",
       0},
      {"the system's dialog picks: only that line",
       {"share", "set", "screen", "any"},
       Exchange("share.set", R"({"kind":"screen","source":"any"})",
                Ok(R"({"portal":true})")),
       "The system asks the user to pick the screen\n",
       "",
       0},
      {"portal on show",
       {"share"},
       Exchange("share", "{}", Ok(R"({"portal":true,"main":{"kind":"screen"},
                       "extras":[{"id":"s1"}]})")),
       "The system asks the user to pick the screen\n",
       "",
       0},
      {"portal on add",
       {"share", "add", "screen", "2"},
       Exchange("share.add", R"({"kind":"screen","source":2})",
                Ok(R"({"portal":true,"id":"s9"})")),
       "The system asks the user to pick the screen\n",
       "",
       0},
      {"portal that is not true",
       {"share", "stop"},
       Exchange("share.stop", "{}", Ok(R"({"portal":"true"})")),
       "Stopped\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

TEST(ShareCommands, JsonPrintsTheWholeResult) {
  // The whole result prints as compact JSON on one line with sorted keys, and unknown members such
  // as z are kept. --json works before or after the command words, and a portal result prints as
  // it came, without the dialog line.
  const Case cases[] = {
      {"show",
       {"--json", "share"},
       Exchange("share", "{}", Ok(R"({"main":{"kind":"none"},"presenting":false,
                       "extras":[],"z":1})")),
       R"({"extras":[],"main":{"kind":"none"},"presenting":false,"z":1})"
       "\n",
       "",
       0},
      {"sources",
       {"share", "sources", "--json"},
       Exchange("share.sources", "{}",
                Ok(R"({"screens":[{"index":0}],"windows":[],
                       "picked_by_system":false})")),
       R"({"picked_by_system":false,"screens":[{"index":0}],"windows":[]})"
       "\n",
       "",
       0},
      {"add",
       {"share", "add", "window", "9", "--json"},
       Exchange("share.add", R"({"kind":"window","source":9})",
                Ok(R"({"id":"s4"})")),
       "{\"id\":\"s4\"}\n",
       "",
       0},
      {"portal in JSON is only the result",
       {"share", "set", "screen", "3", "--json"},
       Exchange("share.set", R"({"kind":"screen","source":3})",
                Ok(R"({"portal":true})")),
       "{\"portal\":true}\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

TEST(ShareCommands, FailuresAndTheirExitCodes) {
  // In these cases the exit code follows the error: no_session gives 5, not_authorized 3,
  // unknown_source 1, app not running 4 and connection lost 1. In JSON mode the error object goes
  // to stdout and stderr stays empty; otherwise the message goes to stderr after the kalmet:
  // prefix. A null script stands for an app that is not running, and the close step drops the
  // connection right after the request, before any reply.
  const Case cases[] = {
      {"add outside a session",
       {"share", "add", "screen", "1"},
       Exchange("share.add", R"({"kind":"screen","source":1})",
                Failed("no_session", "You are in no session")),
       "",
       "kalmet: You are in no session\n",
       5},
      {"an unknown window, JSON",
       {"share", "set", "window", "4", "--json"},
       Exchange("share.set", R"({"kind":"window","source":4})",
                Failed("unknown_source", "There is no window 4")),
       R"({"error":{"code":"unknown_source","message":"There is no window 4"}})"
       "\n",
       "",
       1},
      {"refused by the user",
       {"share", "stop", "s1"},
       Exchange("share.stop", R"({"share":"s1"})",
                Failed("not_authorized", "Not allowed")),
       "",
       "kalmet: Not allowed\n",
       3},
      {"app not running",
       {"share", "sources"},
       Json::Value(),
       "",
       "kalmet: Kalmet is not running\n",
       4},
      {"connection closed before the reply",
       {"share"},
       OneConnection(
           {HelloStep(), ExpectRequest("share"), Step("close", true)}),
       "",
       "kalmet: The connection to Kalmet was lost\n",
       1},
  };
  for (const Case& c : cases) Play(c);
}

// The app expects no connection and reports any.
TEST(ShareCommands, WordsThatCannotBeSentNeverConnect) {
  // Expected on stderr when the words match no form, with exit 2.
  const std::string usage =
      "kalmet: usage: kalmet share [sources]\n"
      "       kalmet share set|add screen <index>|window <id>\n"
      "       kalmet share set screen any\n"
      "       kalmet share stop [<share id>]\n";
  // Expected instead when the form is right but the number is not.
  const std::string number =
      "kalmet: give the screen index or the window id that kalmet share "
      "sources prints\n";
  // An empty array of connections, unlike the null script used for an app that is not running.
  const Json::Value none(Json::arrayValue);
  // Words are matched case-sensitively and counted exactly, and any is accepted only after set
  // screen. A number must be plain decimal digits that fit 64 bits. Signs, a leading blank, an
  // empty word, trailing letters and 18446744073709551616, one past the largest, all get the
  // number message. Both messages stay text on stderr even with --json.
  const Case cases[] = {
      {"unknown form", {"share", "list"}, none, "", usage, 2},
      {"sources and a word", {"share", "sources", "all"}, none, "", usage, 2},
      {"stop and two words", {"share", "stop", "s1", "s2"}, none, "", usage, 2},
      {"set alone", {"share", "set"}, none, "", usage, 2},
      {"set screen without a number",
       {"share", "set", "screen"},
       none,
       "",
       usage,
       2},
      {"set a tab", {"share", "set", "tab", "1"}, none, "", usage, 2},
      {"set, case differs",
       {"share", "Set", "screen", "1"},
       none,
       "",
       usage,
       2},
      {"add one word too many",
       {"share", "add", "window", "1", "2"},
       none,
       "",
       usage,
       2},
      {"usage stays text in JSON mode",
       {"--json", "share", "x"},
       none,
       "",
       usage,
       2},
      {"add any screen",
       {"share", "add", "screen", "any"},
       none,
       "",
       number,
       2},
      {"set any window",
       {"share", "set", "window", "any"},
       none,
       "",
       number,
       2},
      {"negative", {"share", "set", "screen", "-1"}, none, "", number, 2},
      {"plus sign", {"share", "set", "screen", "+1"}, none, "", number, 2},
      {"blank before", {"share", "set", "screen", " 5"}, none, "", number, 2},
      {"blank minus", {"share", "set", "screen", " -5"}, none, "", number, 2},
      {"empty", {"share", "add", "window", ""}, none, "", number, 2},
      {"trailing letters",
       {"share", "add", "window", "12ab"},
       none,
       "",
       number,
       2},
      {"past 64 bits",
       {"share", "add", "window", "18446744073709551616"},
       none,
       "",
       number,
       2},
      {"not a number, JSON mode",
       {"share", "set", "screen", "one", "--json"},
       none,
       "",
       number,
       2},
  };
  // Every case here expects exit 2 and no request at all.
  for (const Case& c : cases) Play(c);
}

}  // namespace
}  // namespace kalmet::testing
