// ask and notify, run for real against the fake meeting application: the
// option parsers, the byte limit, the wait for answers and their text.

#include <gtest/gtest.h>

#include <string>

#include "tests/command_case.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
constexpr auto Play = PlayCommand;

// Printed on stderr with the "kalmet: " prefix when ask gets other than exactly two words; options
// do not count as words.
const char kAskUsage[] =
    "kalmet: usage: kalmet ask <participant id|all> <text> [--timeout "
    "<seconds>] [--all-answers]\n";
const char kNotifyUsage[] =
    "kalmet: usage: kalmet notify <participant id|all> <text>\n";
// The range is inclusive: 9 and 601 are refused here, while 10 and 600 are sent in
// SendExactlyTheirArgs. The value must be plain decimal digits: a blank, a sign, a suffix or hex
// is refused, and so is anything past 64 bits, including 18446744073709551646, which is 2^64 + 30
// and would read as 30 if it wrapped. A bad value is refused before the words are counted, and
// even when a later --timeout is good.
const char kBadTimeout[] = "kalmet: --timeout takes 10 to 600 seconds\n";
// The limit counts bytes, not characters: 250 two-byte characters make 500 bytes and pass, 251
// make 502 and fail, and 499 ASCII bytes plus one two-byte character make 501 and fail.
const char kTooLong[] = "kalmet: the text is longer than 500 bytes\n";

// Builds the long texts for the byte-limit cases; a count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kE = "\xc3\xa9";  // two bytes of UTF-8

// The app expects no connection and reports any.
TEST(CardCommands, UsageErrorsNeverConnect) {
  // Every case below pairs this script with exit code 2, so each refusal must come before any
  // connection is opened.
  const Json::Value none(Json::arrayValue);
  // Each case reads as name, arguments, app script, expected stdout, expected stderr and exit
  // code. ask takes exactly a participant and a text. --timeout consumes the next argument
  // whatever it is, even --all-answers, and when nothing follows it, it counts as a plain word.
  // notify takes no options, so its option-like arguments are extra words. An empty text is a
  // usage error.
  const Case cases[] = {
      {"ask alone", {"ask"}, none, "", kAskUsage, 2},
      {"ask without text", {"ask", "p1"}, none, "", kAskUsage, 2},
      {"ask three words", {"ask", "p1", "a", "b"}, none, "", kAskUsage, 2},
      {"ask empty text", {"ask", "p1", ""}, none, "", kAskUsage, 2},
      {"ask empty text, JSON",
       {"--json", "ask", "all", "", "--all-answers"},
       none,
       "",
       kAskUsage,
       2},
      {"ask with --timeout last counts it as a word",
       {"ask", "p1", "ok?", "--timeout"},
       none,
       "",
       kAskUsage,
       2},
      {"ask with only options and one word",
       {"ask", "--timeout", "30", "--all-answers", "p1"},
       none,
       "",
       kAskUsage,
       2},
      {"notify alone", {"notify"}, none, "", kNotifyUsage, 2},
      {"notify without text", {"notify", "all"}, none, "", kNotifyUsage, 2},
      {"notify empty text", {"notify", "all", ""}, none, "", kNotifyUsage, 2},
      {"notify takes --all-answers as a third word",
       {"notify", "all", "hi", "--all-answers"},
       none,
       "",
       kNotifyUsage,
       2},
      {"notify takes --timeout and its value as words",
       {"notify", "all", "hi", "--timeout", "30"},
       none,
       "",
       kNotifyUsage,
       2},
      {"--timeout 9",
       {"ask", "p1", "ok?", "--timeout", "9"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout 601",
       {"ask", "p1", "ok?", "--timeout", "601"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout 0",
       {"ask", "--timeout", "0", "p1", "ok?"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout empty",
       {"ask", "p1", "ok?", "--timeout", ""},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout negative",
       {"ask", "p1", "ok?", "--timeout", "-30"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout with a blank and a sign",
       {"ask", "p1", "ok?", "--timeout", " -30"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout with a leading blank",
       {"ask", "p1", "ok?", "--timeout", " 30"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout +30",
       {"ask", "p1", "ok?", "--timeout", "+30"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout 30s",
       {"ask", "p1", "ok?", "--timeout", "30s"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout in hex",
       {"ask", "p1", "ok?", "--timeout", "0x1e"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout past 64 bits",
       {"ask", "p1", "ok?", "--timeout", "99999999999999999999"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout that wraps to 30 in 64 bits",
       {"ask", "p1", "ok?", "--timeout", "18446744073709551646"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout takes --all-answers as its value",
       {"ask", "--timeout", "--all-answers", "p1", "ok?"},
       none,
       "",
       kBadTimeout,
       2},
      {"a bad --timeout is refused before the word count",
       {"ask", "--timeout", "5"},
       none,
       "",
       kBadTimeout,
       2},
      {"an earlier bad --timeout is refused too",
       {"ask", "p1", "ok?", "--timeout", "5", "--timeout", "30"},
       none,
       "",
       kBadTimeout,
       2},
      {"--timeout refused, JSON",
       {"ask", "p1", "ok?", "--json", "--timeout", "1000"},
       none,
       "",
       kBadTimeout,
       2},
      {"ask 501 bytes", {"ask", "p1", Repeat("a", 501)}, none, "", kTooLong, 2},
      {"ask 499 bytes and a two-byte character",
       {"ask", "p1", Repeat("a", 499) + kE},
       none,
       "",
       kTooLong,
       2},
      {"notify 251 two-byte characters",
       {"notify", "all", Repeat(kE, 251)},
       none,
       "",
       kTooLong,
       2},
      {"notify 250 two-byte characters and one byte, JSON",
       {"notify", "--json", "all", Repeat(kE, 250) + "a"},
       none,
       "",
       kTooLong,
       2},
  };
  for (const Case& c : cases) Play(c);
}

// The expected params are written with sorted keys, and all_answers and timeout_seconds appear
// only when their options were given. Options may sit anywhere among the words. A later --timeout
// replaces an earlier one, "045" is read as decimal 45, and --all-answers given twice is sent
// once.
TEST(CardCommands, SendExactlyTheirArgs) {
  // An empty reply object: for ask, no answers and nothing unanswered prints nothing, so these
  // cases expect empty stdout.
  const std::string done = Ok("{}");
  const Case cases[] = {
      {"ask",
       {"ask", "p1", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p1"})", done),
       "",
       "",
       0},
      {"options before, between and after the words",
       {"ask", "--all-answers", "all", "--timeout", "10", "Ready?"},
       OneRequest("ask",
                  R"({"all_answers":true,"text":"Ready?","timeout_seconds":10,)"
                  R"("to":"all"})",
                  done),
       "",
       "",
       0},
      {"--timeout 600 after the words",
       {"ask", "p1", "Ready?", "--timeout", "600"},
       OneRequest("ask", R"({"text":"Ready?","timeout_seconds":600,"to":"p1"})",
                  done),
       "",
       "",
       0},
      {"a later --timeout replaces an earlier one",
       {"ask", "--timeout", "30", "p1", "--timeout", "045", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","timeout_seconds":45,"to":"p1"})",
                  done),
       "",
       "",
       0},
      {"--all-answers twice",
       {"ask", "p1", "--all-answers", "Ready?", "--all-answers"},
       OneRequest("ask", R"({"all_answers":true,"text":"Ready?","to":"p1"})",
                  done),
       "",
       "",
       0},
      {"ask 500 bytes",
       {"ask", "p1", Repeat("a", 500)},
       OneRequest("ask", R"({"text":")" + Repeat("a", 500) + R"(","to":"p1"})",
                  done),
       "",
       "",
       0},
      {"ask 250 two-byte characters",
       {"ask", "p1", Repeat(kE, 250)},
       OneRequest("ask",
                  R"({"text":")" + Repeat("\\u00e9", 250) + R"(","to":"p1"})",
                  done),
       "",
       "",
       0},
      {"notify 498 bytes and a two-byte character",
       {"notify", "all", Repeat("b", 498) + kE},
       OneRequest("notify",
                  R"({"text":")" + Repeat("b", 498) + R"(\u00e9","to":"all"})",
                  Ok(R"({"delivered":[]})")),
       "Shown to 0 participant(s)\n",
       "",
       0},
      {"notify takes option-like words as its words",
       {"notify", "--all-answers", "--timeout"},
       OneRequest("notify", R"({"text":"--timeout","to":"--all-answers"})",
                  Ok(R"({"delivered":["p1"]})")),
       "Shown to 1 participant(s)\n",
       "",
       0},
      {"the text is sent as typed",
       {"notify", "p2", " line one\nline two "},
       OneRequest("notify", R"({"text":" line one\nline two ","to":"p2"})",
                  Ok(R"({"delivered":["p2"]})")),
       "Shown to 1 participant(s)\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Renders the replies of ask and notify as lines of text on stdout.
TEST(CardCommands, AnswersAsText) {
  // Only an answer of exactly "accept" prints "accepted"; "Accept" or no answer at all prints
  // "refused". A numeric id is printed as is, and a missing name or id prints empty. "No answer in
  // time" needs an empty answers list and a non-empty unanswered list. Unreachable participants
  // add a count line, notify prints the size of delivered, and lists of the wrong JSON type count
  // as empty.
  const Case cases[] = {
      {"the first answer",
       {"ask", "all", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"all"})",
                  Ok(R"({"delivered":["p1","p2"],
                       "answers":[{"name":"Ann","id":"p1","answer":"accept"}],
                       "unanswered":["p2"],"unreachable":[]})")),
       "Ann [p1]: accepted\n",
       "",
       0},
      {"every answer, refusals of any wording",
       {"ask", "all", "Ready?", "--all-answers"},
       OneRequest("ask", R"({"all_answers":true,"text":"Ready?","to":"all"})",
                  Ok(R"({"answers":[
                       {"name":"Jos\u00e9","id":"p1","answer":"refuse"},
                       {"name":"Bo","id":7,"answer":"Accept"},
                       {"name":"Cy","id":"p3","answer":"accept"},
                       {}]})")),
       "Jos\xc3\xa9 [p1]: refused\nBo [7]: refused\nCy [p3]: accepted\n"
       " []: refused\n",
       "",
       0},
      {"no answer in time",
       {"ask", "p1", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p1"})",
                  Ok(R"({"delivered":["p1"],"answers":[],
                       "unanswered":["p1"]})")),
       "No answer in time\n",
       "",
       0},
      {"no answer and nobody unanswered prints nothing",
       {"ask", "p1", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p1"})",
                  Ok(R"({"answers":[],"unanswered":[]})")),
       "",
       "",
       0},
      {"unreachable participants",
       {"ask", "all", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"all"})",
                  Ok(R"({"answers":[],"unanswered":["p1"],
                       "unreachable":["p2","p3"]})")),
       "No answer in time\n2 participant(s) do not take cards from AI apps\n",
       "",
       0},
      {"notify: shown, answers and unreachable",
       {"notify", "all", "Break in 5"},
       OneRequest("notify", R"({"text":"Break in 5","to":"all"})",
                  Ok(R"({"delivered":["p1","p2","p3"],"unanswered":["p1"],
                       "unreachable":["p4"]})")),
       "Shown to 3 participant(s)\n"
       "1 participant(s) do not take cards from AI apps\n",
       "",
       0},
      {"notify without delivered",
       {"notify", "p1", "hi"},
       OneRequest("notify", R"({"text":"hi","to":"p1"})", Ok("{}")),
       "Shown to 0 participant(s)\n",
       "",
       0},
      {"lists of the wrong kind count as empty",
       {"ask", "p1", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p1"})",
                  Ok(R"({"answers":{"a":1},"unanswered":3,
                       "unreachable":"p2"})")),
       "",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// The app shows the card and answers only when the participant has: the tool
// waits through the heartbeats for that one reply.
TEST(CardCommands, WaitsForTheAnswerThroughHeartbeats) {
  // Heartbeats carry no result: the tool must read past each one and keep waiting rather than take
  // it as the reply.
  const std::string heartbeat = R"({"heartbeat":true})";
  const std::string reply = Ok(R"({"delivered":["p1"],
      "answers":[{"name":"Ann","id":"p1","answer":"accept"}]})");
  // One connection: the hello, the ask with timeout_seconds 10, five heartbeats 200 ms apart
  // (about a second, well inside the 10-second timeout), the one reply, then a check that the tool
  // hangs up.
  Json::Value connection = J("[]");
  connection.append(HelloStep());
  connection.append(ExpectRequest(
      "ask", R"({"text":"Ready?","timeout_seconds":10,"to":"p1"})"));
  for (int i = 0; i < 5; ++i) {
    connection.append(SendStep(heartbeat));
    connection.append(Step("sleep_ms", 200));
  }
  connection.append(SendStep(reply));
  connection.append(Step("expect_closed", true));
  // The script is a list of connections, here holding only the one built above.
  Json::Value script = J("[]");
  script.append(connection);
  Play({"text",
        {"ask", "p1", "Ready?", "--timeout", "10"},
        script,
        "Ann [p1]: accepted\n",
        "",
        0});
  // The same script serves both modes. --json after the words still switches mode, and the reply's
  // result is reprinted compactly with sorted keys, with no trace of the heartbeats.
  Play({"JSON",
        {"ask", "p1", "Ready?", "--timeout", "10", "--json"},
        script,
        R"({"answers":[{"answer":"accept","id":"p1","name":"Ann"}],)"
        R"("delivered":["p1"]})"
        "\n",
        "",
        0});
}

// In JSON mode both commands print the whole result object, unknown keys included, instead of the
// text lines.
TEST(CardCommands, JsonPrintsTheWholeResult) {
  const std::string result =
      R"({"answers":[],"delivered":[],"unanswered":["p1"],"unreachable":["p2"],"x":"\u00e9"})";
  const Case cases[] = {
      {"ask",
       {"ask", "--json", "p1", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p1"})", Ok(result)),
       result + "\n",
       "",
       0},
      {"notify",
       {"notify", "p1", "hi", "--json"},
       OneRequest("notify", R"({"text":"hi","to":"p1"})", Ok(result)),
       result + "\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Each failure maps to an exit code: not_found and a lost connection give 1, not_authorized 3, no
// app 4 and no_session 5. In text mode the app's message goes to stderr after "kalmet: ". In JSON
// mode the error object goes to stdout and stderr stays empty, with the same exit code.
TEST(CardCommands, FailuresAndTheirExitCodes) {
  // With a null script no app answers, hence exit code 4. The last case drops the connection after
  // a heartbeat, while the tool is still waiting for the answer.
  const Case cases[] = {
      {"unknown participant id",
       {"ask", "p9", "Ready?"},
       OneRequest("ask", R"({"text":"Ready?","to":"p9"})",
                  Failed("not_found", "No participant has the id p9")),
       "",
       "kalmet: No participant has the id p9\n",
       1},
      {"no session",
       {"notify", "all", "hi"},
       OneRequest("notify", R"({"text":"hi","to":"all"})",
                  Failed("no_session", "You are in no session")),
       "",
       "kalmet: You are in no session\n",
       5},
      {"refused by the user, JSON",
       {"ask", "all", "Ready?", "--json"},
       OneRequest("ask", R"({"text":"Ready?","to":"all"})",
                  Failed("not_authorized", "Refused")),
       R"({"error":{"code":"not_authorized","message":"Refused"}})"
       "\n",
       "",
       3},
      {"app not running",
       {"notify", "all", "hi"},
       Json::Value(),
       "",
       "kalmet: Kalmet is not running\n",
       4},
      {"the app goes away while the card waits",
       {"ask", "p1", "Ready?"},
       OneConnection({HelloStep(),
                      ExpectRequest("ask", R"({"text":"Ready?","to":"p1"})"),
                      SendStep(R"({"heartbeat":true})"), Step("close", true)}),
       "",
       "kalmet: The connection to Kalmet was lost\n",
       1},
  };
  for (const Case& c : cases) Play(c);
}

}  // namespace
}  // namespace kalmet::testing
