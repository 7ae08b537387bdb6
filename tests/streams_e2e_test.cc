// chat read, chat send, transcript and events, run for real against the fake
// meeting application: options, what is sent, the lines printed, and how the
// three streams end.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
// Each table below is run case by case through Play; a case lists its name, the tool's arguments,
// the fake app's script, the expected standard output, standard error and exit status, and
// optionally the text fed on standard input.
constexpr auto Play = PlayCommand;

// Wraps an event object's JSON text as the event frame the streams read, e.g.
// EventFrame(R"({"id":9})") gives {"event":{"id":9}}; frames such as heartbeats are sent unwrapped
// instead.
std::string EventFrame(const std::string& event) {
  return R"({"event":)" + event + "}";
}

// Hello, exactly this request, this reply, then the frames (JSON texts) in
// order, then `last` (the tool hanging up, or the app closing).
Json::Value Conversation(const std::string& command, const std::string& args,
                         const std::string& reply,
                         const std::vector<std::string>& frames = {},
                         const Json::Value& last = Step("expect_closed",
                                                        true)) {
  // The outer array is the script's list of connections and this builds exactly one, so a second
  // connection from the tool would not match the script.
  Json::Value connection(Json::arrayValue);
  connection.append(HelloStep());
  connection.append(ExpectRequest(command, args));
  connection.append(SendStep(reply));
  for (const std::string& frame : frames) connection.append(SendStep(frame));
  connection.append(last);
  Json::Value script(Json::arrayValue);
  script.append(connection);
  return script;
}

// Used as `last` where the tool would otherwise never hang up, such as the events stream, which
// goes on past session_ended; the app closing drives the tool into its lost-connection path, exit
// 1 with kLost.
const Json::Value kAppCloses = Step("close", true);

// Standard error must match these texts byte for byte; a bad chat word or a chat read error prints
// both usage lines, while a chat send error prints only the send line.
const char kChatUsage[] =
    "kalmet: usage: kalmet chat read [--since <id>] [--follow]\n"
    "       kalmet chat send <text> [--code]\n";
const char kSendUsage[] = "kalmet: usage: kalmet chat send <text> [--code]\n";
const char kTranscriptUsage[] =
    "kalmet: usage: kalmet transcript [--since <id>] [--follow]\n";
const char kEventsUsage[] = "kalmet: usage: kalmet events [--since <id>]\n";
const char kMessageId[] = "kalmet: --since takes a message id\n";
const char kCaptionId[] = "kalmet: --since takes a caption id\n";
const char kEventId[] = "kalmet: --since takes an event id\n";
const char kEmpty[] = "kalmet: the message is empty\n";
// The limit counts bytes, not characters: 4097 two-byte characters make 8194 bytes and are
// refused, while 4096 make exactly 8192 and are sent.
const char kTooLong[] = "kalmet: the message is longer than 8192 bytes\n";
const char kLost[] = "kalmet: The connection to Kalmet was lost\n";
// With --json the lost-connection error goes to standard output as this line and standard error
// stays empty, as the JSON follow cases expect.
const char kLostJson[] =
    R"({"error":{"code":"connection_lost","message":"The connection to Kalmet was lost"}})"
    "\n";

// Builds the oversized and exact-limit inputs; a count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The app expects no connection and reports any.
TEST(StreamCommands, UsageErrorsNeverConnect) {
  // An empty script: the app accepts no connection, so every case here proves the error is found
  // before the tool connects.
  const Json::Value none(Json::arrayValue);
  // All of these exit with 2. The first problem met from left to right picks the message: a bad
  // --since value before a stray word gives the id message, a stray word first gives usage. A
  // --since with nothing after it is a usage error, but a following option such as --follow is
  // taken as its value and refused as an id; --json is not taken that way, so with it set aside
  // --since is last. Ids are plain decimal digits, no sign or blank, and must fit 64 bits:
  // 18446744073709551616 is one past the largest.
  const Case cases[] = {
      {"chat alone", {"chat"}, none, "", kChatUsage, 2},
      {"chat alone, JSON", {"chat", "--json"}, none, "", kChatUsage, 2},
      {"chat write", {"chat", "write"}, none, "", kChatUsage, 2},
      {"chat Read", {"chat", "Read"}, none, "", kChatUsage, 2},
      {"chat read extra", {"chat", "read", "extra"}, none, "", kChatUsage, 2},
      {"--since last", {"chat", "read", "--since"}, none, "", kChatUsage, 2},
      {"--since last after --follow",
       {"chat", "read", "--follow", "--since", "--json"},
       none,
       "",
       kChatUsage,
       2},
      {"--since empty",
       {"chat", "read", "--since", ""},
       none,
       "",
       kMessageId,
       2},
      {"--since -1",
       {"chat", "read", "--since", "-1"},
       none,
       "",
       kMessageId,
       2},
      {"--since letters",
       {"chat", "read", "--since", "abc"},
       none,
       "",
       kMessageId,
       2},
      {"--since trailing characters",
       {"chat", "read", "--since", "12x"},
       none,
       "",
       kMessageId,
       2},
      {"--since past 64 bits",
       {"chat", "read", "--since", "18446744073709551616"},
       none,
       "",
       kMessageId,
       2},
      {"--since with a blank and a sign",
       {"chat", "read", "--since", " -5"},
       none,
       "",
       kMessageId,
       2},
      {"--since +5",
       {"chat", "read", "--since", "+5"},
       none,
       "",
       kMessageId,
       2},
      {"--since takes --follow as its value",
       {"chat", "read", "--since", "--follow"},
       none,
       "",
       kMessageId,
       2},
      {"the later --since is checked too",
       {"chat", "read", "--since", "5", "--since", "x"},
       none,
       "",
       kMessageId,
       2},
      {"bad value before a stray word",
       {"chat", "read", "--since", "x", "extra"},
       none,
       "",
       kMessageId,
       2},
      {"stray word before a bad value",
       {"chat", "read", "extra", "--since", "x"},
       none,
       "",
       kChatUsage,
       2},
      {"chat read --follow twice and a stray word",
       {"chat", "read", "--follow", "--follow", "-f"},
       none,
       "",
       kChatUsage,
       2},
      {"chat send alone", {"chat", "send"}, none, "", kSendUsage, 2},
      {"chat send --code only",
       {"chat", "send", "--code", "--code"},
       none,
       "",
       kSendUsage,
       2},
      {"chat send two texts",
       {"chat", "send", "a", "--code", "b"},
       none,
       "",
       kSendUsage,
       2},
      {"chat send empty text", {"chat", "send", ""}, none, "", kEmpty, 2},
      {"chat send empty text, JSON",
       {"--json", "chat", "send", "", "--code"},
       none,
       "",
       kEmpty,
       2},
      {"chat send 8193 bytes",
       {"chat", "send", Repeat("a", 8193)},
       none,
       "",
       kTooLong,
       2},
      {"chat send 4097 two-byte characters",
       {"chat", "send", Repeat("\xc3\xa9", 4097)},
       none,
       "",
       kTooLong,
       2},
      {"chat send - with nothing",
       {"chat", "send", "-"},
       none,
       "",
       kEmpty,
       2,
       ""},
      {"chat send - with line ends only",
       {"chat", "send", "-"},
       none,
       "",
       kEmpty,
       2,
       "\r\n\n\r\r\n"},
      {"chat send - with 8193 bytes",
       {"chat", "send", "-"},
       none,
       "",
       kTooLong,
       2,
       Repeat("a", 8193)},
      {"chat send - with a line end inside past the limit",
       {"chat", "send", "-", "--code"},
       none,
       "",
       kTooLong,
       2,
       Repeat("a", 8190) + "\n\nb\n"},
      {"chat send - far past the limit",
       {"chat", "send", "-"},
       none,
       "",
       kTooLong,
       2,
       Repeat("0123456789abcdef", 20000)},
      {"transcript extra",
       {"transcript", "extra"},
       none,
       "",
       kTranscriptUsage,
       2},
      {"transcript --since last",
       {"transcript", "--since"},
       none,
       "",
       kTranscriptUsage,
       2},
      {"transcript --since -1",
       {"transcript", "--since", "-1"},
       none,
       "",
       kCaptionId,
       2},
      {"transcript --since 1x, JSON",
       {"transcript", "--follow", "--json", "--since", "1x"},
       none,
       "",
       kCaptionId,
       2},
      {"events one word", {"events", "now"}, none, "", kEventsUsage, 2},
      {"events --since alone",
       {"events", "--since"},
       none,
       "",
       kEventsUsage,
       2},
      {"events --follow", {"events", "--follow"}, none, "", kEventsUsage, 2},
      {"events three words",
       {"events", "--since", "1", "2"},
       none,
       "",
       kEventsUsage,
       2},
      {"events --since then --follow",
       {"events", "--since", "1", "--follow"},
       none,
       "",
       kEventsUsage,
       2},
      {"events other first option",
       {"events", "--from", "1"},
       none,
       "",
       kEventsUsage,
       2},
      {"events --since letters",
       {"events", "--since", "abc"},
       none,
       "",
       kEventId,
       2},
      {"events --since empty, JSON",
       {"events", "--json", "--since", ""},
       none,
       "",
       kEventId,
       2},
      {"events --since past 64 bits",
       {"events", "--since", "18446744073709551616"},
       none,
       "",
       kEventId,
       2},
  };
  // Cases run one after another in the same test, each with its own fake app script.
  for (const Case& c : cases) Play(c);
}

// Checks the request arguments the tool sends for each accepted command line, against an app that
// answers with an empty success.
TEST(StreamCommands, SendExactlyTheirArgs) {
  // An empty message list, so these cases print nothing and only the request is checked.
  const std::string no_messages = Ok(R"({"messages":[]})");
  const std::string sent = Ok("{}");
  const Case cases[] = {
      {"chat read",
       {"chat", "read"},
       Conversation("chat.read", "{}", no_messages),
       "",
       "",
       0},
      {"chat read --since 41",
       {"chat", "read", "--since", "41"},
       Conversation("chat.read", R"({"since":41})", no_messages),
       "",
       "",
       0},
      {"leading zeros",
       {"chat", "read", "--since", "007"},
       Conversation("chat.read", R"({"since":7})", no_messages),
       "",
       "",
       0},
      {"the largest id",
       {"chat", "read", "--since", "18446744073709551615"},
       Conversation("chat.read", R"({"since":18446744073709551615})",
                    no_messages),
       "",
       "",
       0},
      {"the later --since wins",
       {"chat", "read", "--since", "1", "--since", "2"},
       Conversation("chat.read", R"({"since":2})", no_messages),
       "",
       "",
       0},
      {"--follow twice around --since",
       {"chat", "read", "--follow", "--since", "3", "--follow"},
       Conversation("chat.read", R"({"follow":true,"since":3})", no_messages,
                    {EventFrame(R"({"id":9,"type":"session_ended"})")}),
       "",
       "",
       0},
      {"chat send",
       {"chat", "send", "hi there"},
       Conversation("chat.send", R"({"code_block":false,"text":"hi there"})",
                    sent),
       "",
       "",
       0},
      {"chat send --code before the text",
       {"chat", "send", "--code", "x = 1", "--code"},
       Conversation("chat.send", R"({"code_block":true,"text":"x = 1"})", sent),
       "",
       "",
       0},
      {"a command-line text is not trimmed",
       {"chat", "send", " line\r\n"},
       Conversation("chat.send", R"({"code_block":false,"text":" line\r\n"})",
                    sent),
       "",
       "",
       0},
      {"8192 bytes",
       {"chat", "send", Repeat("a", 8192)},
       Conversation(
           "chat.send",
           R"({"code_block":false,"text":")" + Repeat("a", 8192) + "\"}", sent),
       "",
       "",
       0},
      {"4096 two-byte characters",
       {"chat", "send", Repeat("\xc3\xa9", 4096)},
       Conversation(
           "chat.send",
           R"({"code_block":false,"text":")" + Repeat("\\u00e9", 4096) + "\"}",
           sent),
       "",
       "",
       0},
      {"stdin less its line ends",
       {"chat", "send", "-"},
       Conversation("chat.send", R"({"code_block":false,"text":"word"})", sent),
       "",
       "",
       0,
       "word\r\n\r\n"},
      {"stdin keeps inner line ends and trailing blanks",
       {"chat", "send", "-", "--code"},
       Conversation("chat.send", R"({"code_block":true,"text":"a\r\n\nb \t"})",
                    sent),
       "",
       "",
       0,
       "a\r\n\nb \t\n\r"},
      {"stdin is binary-safe",
       {"chat", "send", "-"},
       Conversation("chat.send",
                    R"({"code_block":false,"text":"x\u0000y\u0001\u001az"})",
                    sent),
       "",
       "",
       0,
       std::string("x\0y\x01\x1a"
                   "z\n",
                   7)},
      {"stdin holding a dash",
       {"chat", "send", "-"},
       Conversation("chat.send", R"({"code_block":false,"text":"-"})", sent),
       "",
       "",
       0,
       "-\n"},
      {"stdin of 8192 bytes and many line ends",
       {"chat", "send", "-"},
       Conversation(
           "chat.send",
           R"({"code_block":false,"text":")" + Repeat("a", 8192) + "\"}", sent),
       "",
       "",
       0,
       Repeat("a", 8192) + Repeat("\r\n", 50000)},
      {"transcript",
       {"transcript"},
       Conversation("transcript.read", "{}",
                    Ok(R"({"captions_on":true,"captions":[]})")),
       "",
       "",
       0},
      {"transcript --since and --follow",
       {"transcript", "--since", "0", "--follow"},
       Conversation("transcript.read", R"({"follow":true,"since":0})",
                    Ok(R"({"captions_on":true})"),
                    {EventFrame(R"({"type":"session_ended"})")}),
       "",
       "",
       0},
      {"events --since",
       {"events", "--since", "12"},
       Conversation("events", R"({"since":12})", Ok("{}"), {}, kAppCloses),
       "",
       kLost,
       1},
      {"events",
       {"events"},
       Conversation("events", "{}", Ok("{}"), {}, kAppCloses),
       "",
       kLost,
       1},
  };
  // Each case passes only if the app saw exactly the scripted request and the tool printed and
  // exited as listed.
  for (const Case& c : cases) Play(c);
}

// Two messages: the first has me and from_cli set, the second an empty author name and an unknown
// "extra" field, plus a "more" flag outside the list; together they exercise every text decoration
// and show unknown fields surviving JSON output.
const char kTwoMessages[] = R"({"messages":[
    {"id":41,"time":"10:00","author":{"name":"Ann","id":"p1"},"me":true,
     "from_cli":true,"text":"hello"},
    {"id":42,"time":"10:01","author":{"name":""},"text":"bye","extra":[1]}],
    "more":true})";

// Checks what is printed from each reply. In text mode a message line is "[id] time author: text",
// with " (you)" for me and " via CLI" for from_cli, and an empty author name shown as "Someone who
// left". In JSON mode the whole result is printed on one line, keys sorted, unknown fields kept. A
// failed reply prints its message to standard error, or the error object to standard output with
// --json, and the exit status follows the error: 5 for no_session, 3 for not_authorized, 4 when
// the app is not running.
TEST(StreamCommands, ChatAndTranscriptOutput) {
  // A "messages" value that is not a list prints nothing and still exits 0. For the transcript,
  // captions_on false or absent adds a notice on standard error but the captions are still
  // printed, and an empty speaker name with me set shows as "You"; --json drops the notice.
  const Case cases[] = {
      {"chat read, text",
       {"chat", "read"},
       Conversation("chat.read", "{}", Ok(kTwoMessages)),
       "[41] 10:00 Ann (you) via CLI: hello\n"
       "[42] 10:01 Someone who left: bye\n",
       "",
       0},
      {"chat read, JSON: the whole result",
       {"chat", "read", "--json"},
       Conversation("chat.read", "{}", Ok(kTwoMessages)),
       R"({"messages":[{"author":{"id":"p1","name":"Ann"},"from_cli":true,)"
       R"("id":41,"me":true,"text":"hello","time":"10:00"},{"author":)"
       R"({"name":""},"extra":[1],"id":42,"text":"bye","time":"10:01"}],)"
       R"("more":true})"
       "\n",
       "",
       0},
      {"chat read without messages",
       {"chat", "read"},
       Conversation("chat.read", "{}", Ok(R"({"messages":"none"})")),
       "",
       "",
       0},
      {"chat send, JSON: the whole result",
       {"chat", "send", "hi", "--json"},
       Conversation("chat.send", R"({"code_block":false,"text":"hi"})",
                    Ok(R"({"id":43,"sent":true})")),
       "{\"id\":43,\"sent\":true}\n",
       "",
       0},
      {"transcript with captions off: a notice, not a failure",
       {"transcript"},
       Conversation("transcript.read", "{}",
                    Ok(R"({"captions_on":false,"captions":[
                        {"id":3,"time":"10:00","speaker":{"name":"Bo"},
                         "me":false,"text":"hello","language":"en"}]})")),
       "[3] 10:00 Bo: hello\n",
       "kalmet: the host has not turned the captions on\n",
       0},
      {"transcript without captions_on",
       {"transcript"},
       Conversation("transcript.read", "{}", Ok("{}")),
       "",
       "kalmet: the host has not turned the captions on\n",
       0},
      {"transcript with captions on",
       {"transcript"},
       Conversation("transcript.read", "{}",
                    Ok(R"({"captions_on":true,"captions":[
                        {"id":4,"time":"t","speaker":{"name":""},"me":true,
                         "from_cli":true,"text":"mine"}]})")),
       "[4] t You: mine\n",
       "",
       0},
      {"transcript, JSON: no notice, the whole result",
       {"--json", "transcript"},
       Conversation("transcript.read", "{}",
                    Ok(R"({"captions_on":false,"captions":[],"x":1})")),
       "{\"captions\":[],\"captions_on\":false,\"x\":1}\n",
       "",
       0},
      {"no session",
       {"chat", "read", "--follow"},
       Conversation("chat.read", R"({"follow":true})",
                    Failed("no_session", "Not in a session")),
       "",
       "kalmet: Not in a session\n",
       5},
      {"refused, JSON",
       {"events", "--json"},
       Conversation("events", "{}", Failed("not_authorized", "Refused")),
       R"({"error":{"code":"not_authorized","message":"Refused"}})"
       "\n",
       "",
       3},
      {"app not running",
       {"chat", "send", "hi"},
       Json::Value(),
       "",
       "kalmet: Kalmet is not running\n",
       4},
  };
  // The null script in the last case starts no app, which the tool reports as Kalmet not running.
  for (const Case& c : cases) Play(c);
}

// Follow mode prints the first reply's items, then one item per matching event, skipping
// heartbeats, and ends with exit 0 and nothing on standard error at session_ended.
TEST(StreamCommands, FollowEndsQuietlyAtSessionEnd) {
  // Anything after "session_ended" must go unread and unprinted.
  const std::vector<std::string> chat_events = {
      R"({"heartbeat":true})",
      EventFrame(R"({"id":7,"type":"chat","message":{"id":43,"time":"10:02",
                    "author":{"name":"Bo"},"text":"new","x":"y"}})"),
      R"({"heartbeat":true})",
      EventFrame(R"({"id":8,"time":"10:03","type":"session_ended"})"),
      EventFrame(R"({"id":9,"type":"chat","message":{"id":44}})"),
  };
  // A caption event and then session_ended, so the transcript follows print exactly one caption
  // beyond the first reply.
  const std::vector<std::string> caption_events = {
      EventFrame(R"({"id":7,"type":"caption","caption":{"id":5,"time":"t",
                    "speaker":{"name":"Bo"},"text":"said","language":"en"}})"),
      EventFrame(R"({"id":8,"type":"session_ended"})"),
  };
  // Unlike a plain read, JSON follow prints one item per line, not the whole result: the two
  // listed messages, then the event's message with its unknown "x" field kept. The captions-off
  // notice shows only in text mode, here because captions_on is absent.
  const Case cases[] = {
      {"chat, text",
       {"chat", "read", "--follow"},
       Conversation("chat.read", R"({"follow":true})", Ok(kTwoMessages),
                    chat_events),
       "[41] 10:00 Ann (you) via CLI: hello\n"
       "[42] 10:01 Someone who left: bye\n"
       "[43] 10:02 Bo: new\n",
       "",
       0},
      {"chat, JSON lines of messages",
       {"chat", "read", "--follow", "--json"},
       Conversation("chat.read", R"({"follow":true})", Ok(kTwoMessages),
                    chat_events),
       R"({"author":{"id":"p1","name":"Ann"},"from_cli":true,"id":41,)"
       R"("me":true,"text":"hello","time":"10:00"})"
       "\n"
       R"({"author":{"name":""},"extra":[1],"id":42,"text":"bye",)"
       R"("time":"10:01"})"
       "\n"
       R"({"author":{"name":"Bo"},"id":43,"text":"new","time":"10:02",)"
       R"("x":"y"})"
       "\n",
       "",
       0},
      {"transcript, text, captions off",
       {"transcript", "--follow"},
       Conversation("transcript.read", R"({"follow":true})",
                    Ok(R"({"captions":[]})"), caption_events),
       "[5] t Bo: said\n",
       "kalmet: the host has not turned the captions on\n",
       0},
      {"transcript, JSON lines of captions",
       {"transcript", "--follow", "--json"},
       Conversation("transcript.read", R"({"follow":true})",
                    Ok(R"({"captions_on":false,"captions":[{"id":4}]})"),
                    caption_events),
       "{\"id\":4}\n"
       R"({"id":5,"language":"en","speaker":{"name":"Bo"},"text":"said",)"
       R"("time":"t"})"
       "\n",
       "",
       0},
  };
  // The message with id 44, sent after session_ended, never appears in any expected output.
  for (const Case& c : cases) Play(c);
}

// However the connection breaks (the app closing, a frame cut short, or a frame that is not JSON),
// lines already printed stay on standard output and the tool exits 1 with the lost-connection
// error.
TEST(StreamCommands, BrokenConnectionEndsAnyStreamKeepingItsLines) {
  // One chat event printed before the break, so each case shows that earlier output is kept.
  const std::string chat = EventFrame(
      R"({"id":7,"type":"chat","message":{"id":43,"time":"t",
          "author":{"name":"Bo"},"text":"new"}})");
  // A frame announcing 16 bytes, of which only 3 come.
  const Json::Value cut_frame = Step("raw_hex", "10000000414243");
  // The cut frame is passed as `last`, so the app closing has to be appended after it.
  Json::Value cut = Conversation("chat.read", R"({"follow":true})",
                                 Ok(R"({"messages":[]})"), {chat}, cut_frame);
  // The script holds a single connection, so its steps are at index 0.
  cut[0].append(kAppCloses);
  // The app sends a frame whose body is not JSON where the next event would be, then closes.
  Json::Value not_json = Conversation("events", "{}", Ok("{}"), {chat},
                                      Step("frame_hex", "7b6e6f7065"));
  not_json[0].append(kAppCloses);
  // In the events case the chat event has no time of its own, so its line shows an empty time
  // field: "[7]  chat Bo: new", with two spaces.
  const Case cases[] = {
      {"chat follow, app closes",
       {"chat", "read", "--follow"},
       Conversation("chat.read", R"({"follow":true})", Ok(R"({"messages":[]})"),
                    {chat}, kAppCloses),
       "[43] t Bo: new\n",
       kLost,
       1},
      {"chat follow, frame cut short",
       {"chat", "read", "--follow"},
       cut,
       "[43] t Bo: new\n",
       kLost,
       1},
      {"transcript follow, JSON",
       {"transcript", "--follow", "--json"},
       Conversation("transcript.read", R"({"follow":true})",
                    Ok(R"({"captions_on":true,"captions":[{"id":1}]})"), {},
                    kAppCloses),
       std::string("{\"id\":1}\n") + kLostJson,
       "",
       1},
      {"events, frame that is not JSON",
       {"events"},
       not_json,
       "[7]  chat Bo: new\n",
       kLost,
       1},
  };
  // The JSON follow case puts the error line on standard output after the caption, leaving
  // standard error empty.
  for (const Case& c : cases) Play(c);
}

// The events stream does not stop at session_ended: it reads on until the connection is lost, so
// every case exits 1 and all five events print.
TEST(StreamCommands, EventsGoOnAcrossSessions) {
  // The heartbeat and the frame with no "event" key print nothing. The event types not shown in
  // the text format, such as brand_new, print only id, time and type.
  const std::vector<std::string> events = {
      EventFrame(R"({"id":1,"time":"10:00","type":"session_started",
                    "role":"host","participant":{"id":"p1"}})"),
      R"({"heartbeat":true})",
      R"({"something":"else"})",
      EventFrame(R"({"id":2,"time":"10:01","type":"participant_joined",
                    "participant":{"id":"p2","name":"Bo","mic":"on",
                                   "ai_screen_access":false}})"),
      EventFrame(R"({"id":3,"time":"10:02","type":"session_ended"})"),
      EventFrame(R"({"id":4,"time":"10:03","type":"contact_online",
                    "contact":{"email":"bo@example.com","status":"available",
                               "name":"Bo"}})"),
      EventFrame(R"({"id":5,"time":"10:04","type":"brand_new","z":[1]})"),
  };
  // The reply to the events request, here {"ignored":true}, is not printed. Each event type has
  // its own text fields: session_started adds "as" and the role, participant_joined the
  // participant id then name, mic and ai_screen_access, contact_online the email then name and
  // status.
  const Case cases[] = {
      {"text",
       {"events"},
       Conversation("events", "{}", Ok(R"({"ignored":true})"), events,
                    kAppCloses),
       "[1] 10:00 session_started as host\n"
       "[2] 10:01 participant_joined p2 name=Bo mic=on "
       "ai_screen_access=false\n"
       "[3] 10:02 session_ended\n"
       "[4] 10:03 contact_online bo@example.com name=Bo status=available\n"
       "[5] 10:04 brand_new\n",
       kLost,
       1},
      {"JSON lines of whole events",
       {"events", "--json", "--since", "0"},
       Conversation("events", R"({"since":0})", Ok("{}"), events, kAppCloses),
       R"({"id":1,"participant":{"id":"p1"},"role":"host",)"
       R"("time":"10:00","type":"session_started"})"
       "\n"
       R"({"id":2,"participant":{"ai_screen_access":false,"id":"p2",)"
       R"("mic":"on","name":"Bo"},"time":"10:01","type":"participant_joined"})"
       "\n"
       R"({"id":3,"time":"10:02","type":"session_ended"})"
       "\n"
       R"({"contact":{"email":"bo@example.com","name":"Bo",)"
       R"("status":"available"},"id":4,"time":"10:03",)"
       R"("type":"contact_online"})"
       "\n"
       R"({"id":5,"time":"10:04","type":"brand_new","z":[1]})"
       "\n" +
           std::string(kLostJson),
       "",
       1},
  };
  // The JSON case prints each whole event on its own line with keys sorted, then the error line.
  for (const Case& c : cases) Play(c);
}

// A reader that goes away (kalmet events | head -1) ends the stream: the
// tool stops at its next line instead of reading events that go nowhere.
TEST(StreamCommands, EndWhenTheReaderGoesAway) {
  // Run once for events and once for a JSON chat follow, the two streams expected to notice a
  // closed standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"events"},
        std::vector<std::string>{"chat", "read", "--follow", "--json"}}) {
    // Tags any failure with the command, since both runs share the same checks.
    SCOPED_TRACE(args.front());
    // The go file is created in this folder, where the app script can wait for it.
    const std::string dir = UsePrivatePipeFolder();
    const std::string go = dir + "/go";
    // The chat run needs chat.read with follow and an empty message list; the events run needs an
    // events request.
    const bool chat = args.front() == "chat";
    // Makes a chat event whose event id and message id are both `id`, so the same frames serve
    // both commands.
    auto event = [](int id) {
      return EventFrame(R"({"id":)" + std::to_string(id) +
                        R"(,"time":"t","type":"chat","message":{"id":)" +
                        std::to_string(id) +
                        R"(,"time":"t","author":{"name":"A"},"text":"x"}})");
    };
    Json::Value connection(Json::arrayValue);
    connection.append(HelloStep());
    connection.append(chat ? ExpectRequest("chat.read", R"({"follow":true})")
                           : ExpectRequest("events"));
    connection.append(SendStep(Ok(chat ? R"({"messages":[]})" : "{}")));
    connection.append(SendStep(event(1)));
    // The app holds events 2 and 3 until the test creates the go file, which it does only after
    // the first line is read and output is closed, so the tool's next write meets the closed
    // output.
    connection.append(Step("wait_for_file", go));
    connection.append(SendStep(event(2)));
    connection.append(SendStep(event(3)));
    // The script ends expecting the tool to hang up, so a tool that kept reading would leave the
    // app with a mismatch.
    connection.append(Step("expect_closed", true));
    Json::Value script(Json::arrayValue);
    script.append(connection);
    FakeApp app;
    ASSERT_TRUE(app.Start(script));

    std::vector<std::string> argv = {KALMET_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child;
    // The output is closed after one line, as `head -1` would; after that, writing event 2's line
    // fails.
    child.CloseOutputAfter(1);
    ASSERT_TRUE(child.Start(argv));
    // Waits until the first event's line has come through before releasing the others.
    child.WaitForLines(1);
    { std::ofstream(go) << "go"; }
    RunResult r = child.Wait();
    // Exactly one line got out: the one written before the output was closed.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "kalmet: the standard output was closed\n");
    EXPECT_EQ(r.exit_code, 1);
    // Lists every place where the tool's traffic differed from the script; it is empty when the
    // connection went as scripted.
    std::vector<std::string> mismatches = app.Finish();
    // The streamed message, and so front(), is evaluated only when the check fails, that is only
    // when the list is not empty.
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  }
}

// Each line is out as soon as its frame arrives: the app sends the second
// event only once the test has seen the first line.
TEST(StreamCommands, EachLineIsOutBeforeTheNextEvent) {
  // One case per stream: the command line, the request name and arguments the app expects, its
  // reply, and the exact first and second lines, both empty for JSON events, which are checked
  // more loosely.
  struct StreamCase {
    const char* name;
    std::vector<std::string> args;
    const char* command;
    const char* sent_args;
    const char* reply;
    std::string first;
    std::string second;
  };
  // Each event carries both a message and a caption, so the same two frames serve the events, chat
  // follow and transcript follow cases.
  const std::string event1 = EventFrame(
      R"({"id":1,"time":"t","type":"chat","message":{"id":1,"time":"t",
          "author":{"name":"A"},"text":"one"},
          "caption":{"id":1,"time":"t","speaker":{"name":"A"},"text":"one"}})");
  const std::string event2 = EventFrame(
      R"({"id":2,"time":"t","type":"chat","message":{"id":2,"time":"t",
          "author":{"name":"B"},"text":"two"},
          "caption":{"id":2,"time":"t","speaker":{"name":"B"},"text":"two"}})");
  // The events cases print event lines, the chat case the message and the transcript case the
  // caption; the transcript JSON case prints captions without the language field, as these events
  // have none.
  const StreamCase cases[] = {
      {"events, text",
       {"events"},
       "events",
       "{}",
       "{}",
       "[1] t chat A: one\n",
       "[2] t chat B: two\n"},
      {"events, JSON", {"events", "--json"}, "events", "{}", "{}", "", ""},
      {"chat follow, text",
       {"chat", "read", "--follow"},
       "chat.read",
       R"({"follow":true})",
       R"({"messages":[]})",
       "[1] t A: one\n",
       "[2] t B: two\n"},
      {"transcript follow, JSON",
       {"transcript", "--json", "--follow"},
       "transcript.read",
       R"({"follow":true})",
       R"({"captions_on":true})",
       R"({"id":1,"speaker":{"name":"A"},"text":"one","time":"t"})"
       "\n",
       R"({"id":2,"speaker":{"name":"B"},"text":"two","time":"t"})"
       "\n"},
  };
  // Each case gets its own fake app, go file and child process, so one case's leftover state
  // cannot reach the next.
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = UsePrivatePipeFolder();
    const std::string go = dir + "/go";
    Json::Value connection(Json::arrayValue);
    connection.append(HelloStep());
    connection.append(ExpectRequest(c.command, c.sent_args));
    connection.append(SendStep(Ok(c.reply)));
    connection.append(SendStep(event1));
    // The app sends event 2 only after the go file exists, and the test creates it only after
    // seeing the first line, so a tool that held output back would stall here.
    connection.append(Step("wait_for_file", go));
    connection.append(SendStep(event2));
    // session_ended ends the follow streams with exit 0; events prints it and keeps reading until
    // the app closes, then ends lost with exit 1.
    connection.append(
        SendStep(EventFrame(R"({"id":3,"type":"session_ended"})")));
    connection.append(kAppCloses);
    Json::Value script(Json::arrayValue);
    script.append(connection);
    FakeApp app;
    ASSERT_TRUE(app.Start(script));

    std::vector<std::string> argv = {KALMET_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child;
    ASSERT_TRUE(child.Start(argv));
    // Returns the output read so far once one full line has come.
    const std::string first = child.WaitForLines(1);
    { std::ofstream(go) << "go"; }
    // Returns the output once two lines have come; more may already be there, such as the events
    // session_ended line.
    const std::string both = child.WaitForLines(2);
    RunResult r = child.Wait();
    if (c.first.empty()) {
      // JSON events: whole events, checked by line count only.
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
      EXPECT_NE(first.find("\"one\""), std::string::npos) << first;
      EXPECT_NE(both.find("\"two\""), std::string::npos) << both;
    } else {
      EXPECT_EQ(first, c.first);
      // Only the start is compared, since output after two lines may already hold more.
      EXPECT_EQ(both.substr(0, c.first.size() + c.second.size()),
                c.first + c.second);
      // "events" prints "session_ended" too; follow mode stops at it.
      EXPECT_EQ(r.out,
                c.first + c.second +
                    (std::string(c.command) == "events" ? "[3]  session_ended\n"
                                                        : ""));
    }
    const bool events = std::string(c.command) == "events";
    // Events ends only when the app closes, giving the lost-connection exit 1; the follow streams
    // end cleanly at session_ended.
    EXPECT_EQ(r.exit_code, events ? 1 : 0);
    std::vector<std::string> mismatches = app.Finish();
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  }
}

}  // namespace
}  // namespace kalmet::testing
