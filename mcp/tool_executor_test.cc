/*
 * Tests ToolExecutor against a scripted app instead of the real control pipe. Each test fills the
 * fixture's AppScript with the hello outcome, the reply, the binary frame and the timed reads the
 * fake connection hands back, then runs calls and checks the requests sent, the tool results and
 * the counters. The executor's factory makes one ScriptedConnection per call over that shared
 * AppScript, and its clock reads app_.clock_ns, which only ReadObjectWithin advances, so time
 * passes only while waiting for events. Results are compared as compact JSON text, where jsoncpp
 * writes object members in sorted key order, so expected strings list keys alphabetically.
 */
#include "mcp/tool_executor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace kalmet {
namespace {

// Parses test input or expected JSON; a text that fails to parse fails the test and names the
// text, and the value is still returned.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
      << text;
  return value;
}

// Empty indentation makes jsoncpp write one line with no spaces, e.g. {"a":1}, so results can be
// matched against literal strings.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// What the scripted app does, and what the executor did to it.
struct AppScript {
  // When false, Hello fails and writes hello_message, which the executor is expected to return as
  // the tool error text.
  bool hello_ok = true;
  std::string hello_message = "Kalmet is not running";
  bool request_ok = true;
  // The default reply succeeds with an empty object, so every case of the first test expects the
  // same result with "structuredContent":{}.
  Json::Value reply = Parse(R"({"id":"2","ok":true,"result":{}})");
  bool binary_ok = true;
  // Handed back by ReadBinary whatever binary_ok says.
  std::vector<std::uint8_t> binary;
  struct Read {
    bool ok;
    Json::Value value;
    std::uint64_t takes_ns;  // how far the clock moves during the read
  };
  // Answers to ReadObjectWithin, taken front first; once the queue is empty the app is silent and
  // each read times out.
  std::deque<Read> reads;
  std::uint64_t silent_read_ns = 0;  // a read with nothing scripted

  // The fake monotonic clock in nanoseconds, read by the executor through the fixture's clock
  // function.
  std::uint64_t clock_ns = 1000;
  // Count connections made and destroyed; tests compare them to show every call releases its
  // connection, even on failure.
  int opened = 0;
  int closed = 0;
  int hellos = 0;
  // Each entry is the command, a space and the compact args, e.g. chat.read {"since":41}.
  std::vector<std::string> requests;  // "command args"
  int binaries = 0;
  // The timeout_ms passed to each ReadObjectWithin, in call order, so tests can check how much of
  // the limit each read was given.
  std::vector<std::int64_t> read_timeouts;
};

class ScriptedConnection : public ToolConnection {
 public:
  // Construction and destruction are what opened and closed count, so a connection that is never
  // destroyed shows up as opened > closed.
  explicit ScriptedConnection(AppScript* s) : s_(s) { ++s_->opened; }
  ~ScriptedConnection() override { ++s_->closed; }
  bool Hello(std::string* message) override {
    ++s_->hellos;
    // The message is written only on failure, as a real Hello would explain why it failed.
    if (!s_->hello_ok) *message = s_->hello_message;
    return s_->hello_ok;
  }
  bool Request(const std::string& command, const Json::Value& args,
               Json::Value* reply) override {
    // Recorded before the outcome is chosen, so a failing request still appears in requests.
    s_->requests.push_back(command + " " + Compact(args));
    if (s_->request_ok) *reply = s_->reply;
    return s_->request_ok;
  }
  bool ReadBinary(std::vector<std::uint8_t>* bytes) override {
    ++s_->binaries;
    *bytes = s_->binary;
    return s_->binary_ok;
  }
  // Scripted reads move the clock by takes_ns no matter how large timeout_ms is, so a read can end
  // past the executor's deadline; this is how the deadline tests overrun it.
  bool ReadObjectWithin(Json::Value* value, std::int64_t timeout_ms,
                        bool* timed_out) override {
    s_->read_timeouts.push_back(timeout_ms);
    if (s_->reads.empty()) {
      // A silent app: the read waits out its time limit.
      s_->clock_ns += static_cast<std::uint64_t>(timeout_ms) * 1000000;
      *timed_out = true;
      return false;
    }
    AppScript::Read read = s_->reads.front();
    s_->reads.pop_front();
    s_->clock_ns += read.takes_ns;
    *value = read.value;
    // An entry with ok false and a null value stands for a broken pipe.
    return read.ok;
  }

 private:
  AppScript* s_;
};

class ToolExecutorTest : public ::testing::Test {
 protected:
  // The factory and clock lambdas capture this and only touch app_ when the executor calls them,
  // so every call sees the test's current script.
  ToolExecutorTest()
      : executor_(
            [this] { return std::make_unique<ScriptedConnection>(&app_); },
            [this] { return app_.clock_ns; }) {}

  // Arguments are written as JSON text and parsed here, so non-object or odd values can be given
  // literally.
  Json::Value Call(const std::string& name, const std::string& arguments) {
    return executor_.Call(name, Parse(arguments));
  }

  AppScript app_;
  ToolExecutor executor_;
};

// Every tool sends exactly one request whose args are rebuilt from the checked arguments: unknown
// members are dropped, integral numbers such as 1 or 0.0 turn into code_block true or false,
// on:false becomes muted:true, and join_session splits a link into server and token or invite and
// uid.
TEST_F(ToolExecutorTest, EachToolSendsItsCommandAndArgs) {
  const struct {
    const char* tool;
    const char* arguments;
    const char* request;
  } cases[] = {
      {"get_status", R"({"extra":1})", "status {}"},
      {"check_device", "{}", "check {}"},
      {"get_session", "{}", "session {}"},
      {"list_participants", "{}", "participants {}"},
      {"read_chat", "{}", "chat.read {}"},
      {"read_chat", R"({"since":41})", R"(chat.read {"since":41})"},
      {"read_chat", R"({"since":5.0})", R"(chat.read {"since":5.0})"},
      {"read_chat", R"({"since":18446744073709551615})",
       R"(chat.read {"since":18446744073709551615})"},
      {"read_transcript", R"({"since":0})", R"(transcript.read {"since":0})"},
      {"send_chat", R"({"text":"hi"})",
       R"(chat.send {"code_block":false,"text":"hi"})"},
      {"send_chat", R"({"text":"","code_block":null})",
       R"(chat.send {"code_block":false,"text":""})"},
      {"send_chat", R"({"text":"x","code_block":1})",
       R"(chat.send {"code_block":true,"text":"x"})"},
      {"send_chat", R"({"text":"x","code_block":0.0})",
       R"(chat.send {"code_block":false,"text":"x"})"},
      {"send_chat", R"({"text":"x","code_block":true})",
       R"(chat.send {"code_block":true,"text":"x"})"},
      {"get_share", "{}", "share {}"},
      {"list_share_sources", "{}", "share.sources {}"},
      {"set_share", R"({"kind":"window","source":123456789012})",
       R"(share.set {"kind":"window","source":123456789012})"},
      {"set_share", R"({"kind":"tv","source":-3})",
       R"(share.set {"kind":"tv","source":-3})"},
      {"add_share", R"({"kind":"screen","source":1.0})",
       R"(share.add {"kind":"screen","source":1.0})"},
      {"stop_share", "{}", "share.stop {}"},
      {"stop_share", R"({"share":"s2"})", R"(share.stop {"share":"s2"})"},
      {"set_microphone", R"({"on":false})", R"(mic {"muted":true})"},
      {"set_microphone", R"({"on":true})", R"(mic {"muted":false})"},
      {"ask_participant", R"({"participant":"p1","text":"ok?"})",
       R"(ask {"text":"ok?","to":"p1"})"},
      {"ask_participant",
       R"({"participant":"all","text":"t","timeout_seconds":5,"wait_for_all":false})",
       R"(ask {"all_answers":false,"text":"t","timeout_seconds":5,"to":"all"})"},
      {"ask_participant",
       R"({"participant":"a","text":"t","timeout_seconds":-2147483648})",
       R"(ask {"text":"t","timeout_seconds":-2147483648,"to":"a"})"},
      {"notify_participant",
       R"({"participant":"p","text":"n","timeout_seconds":"x","wait_for_all":3})",
       R"(notify {"text":"n","to":"p"})"},
      {"create_meeting", "{}", "meeting.create {}"},
      {"get_meeting_link", "{}", "meeting.link {}"},
      {"end_meeting", "{}", "meeting.end {}"},
      {"join_session", R"({"link":"https://h.example/x/meet/Tok-1/"})",
       R"(join {"meeting_token":"Tok-1","server":"https://h.example/x"})"},
      {"join_session", R"({"link":"kalmet:join?invite=I&uid=U"})",
       R"(join {"invite":"I","uid":"U"})"},
      {"leave_session", "{}", "leave {}"},
      {"restrict_participant", R"({"participant":"p","to":"spectator"})",
       R"(participant.restrict {"participant":"p","privileges":"spectator"})"},
      {"list_contacts", "{}", "contacts {}"},
      {"list_contacts", R"({"query":""})", R"(contacts {"query":""})"},
      {"invite_contact", R"({"contact":"a@b"})",
       R"(contact.invite {"contact":"a@b"})"},
      {"request_to_join", R"({"contact":"Ann"})",
       R"(contact.join {"contact":"Ann"})"},
      {"cancel_invitation", R"({"contact":"c"})",
       R"(contact.cancel {"contact":"c"})"},
      {"accept_contact", R"({"contact":"c"})",
       R"(contact.answer {"accept":true,"contact":"c"})"},
      {"decline_contact", R"({"contact":"c"})",
       R"(contact.answer {"accept":false,"contact":"c"})"},
      {"admit_participant", R"({"participant":"e7"})",
       R"(participant.admit {"admit":true,"participant":"e7"})"},
      {"deny_participant", R"({"participant":"e7"})",
       R"(participant.admit {"admit":false,"participant":"e7"})"},
      {"add_contact", R"({"email":"x@y"})", R"(contact.add {"email":"x@y"})"},
      {"approve_contact", R"({"contact":"c"})",
       R"(contact.approve {"contact":"c"})"},
      {"remove_contact", R"({"contact":"c"})",
       R"(contact.remove {"contact":"c"})"},
      {"set_contact_group", R"({"contact":"c","group":""})",
       R"(contact.group {"contact":"c","group":""})"},
      {"set_status", R"({"status":"dancing"})",
       R"(status.set {"status":"dancing"})"},
  };
  // requests is cleared per case so that entry 0 is this call's request, and a second request
  // would fail the size check.
  for (const auto& c : cases) {
    app_.requests.clear();
    Json::Value result = Call(c.tool, c.arguments);
    ASSERT_EQ(app_.requests.size(), 1u) << c.tool;
    EXPECT_EQ(app_.requests[0], c.request) << c.tool << " " << c.arguments;
    // The default reply makes every case answer the same empty-object result.
    EXPECT_EQ(Compact(result),
              R"({"content":[{"text":"{}","type":"text"}],"isError":false,)"
              R"("structuredContent":{}})")
        << c.tool;
  }
  // Over all cases each connection was closed and said hello exactly once.
  EXPECT_EQ(app_.opened, app_.closed);
  EXPECT_EQ(app_.hellos, app_.opened);
}

// Argument checks that fail return a ToolError before any connection is made, covering wrong
// types, negative or fractional ids, an id one past 2^64-1, an int32 timeout overflow, and unknown
// tool names, which are matched case-sensitively.
TEST_F(ToolExecutorTest, FailedChecksSendNothing) {
  const std::string share_message =
      "kind (screen or window) and source (from list_share_sources) are "
      "required";
  const std::string link_message =
      "link must be <server>/meet/<token>, kalmet:meet?token=<token> or "
      "kalmet:join?uid=<uid>&invite=<token>";
  const struct {
    const char* tool;
    const char* arguments;
    std::string message;
  } cases[] = {
      {"read_chat", R"({"since":-1})", "since is a message id"},
      {"read_chat", R"({"since":1.5})", "since is a message id"},
      {"read_chat", R"({"since":"4"})", "since is a message id"},
      {"read_chat", R"({"since":null})", "since is a message id"},
      {"read_chat", R"({"since":18446744073709551616})",
       "since is a message id"},
      {"read_transcript", R"({"since":true})", "since is a caption id"},
      {"send_chat", "{}", "text is required"},
      {"send_chat", R"({"text":5})", "text is required"},
      {"send_chat", R"({"text":"x","code_block":"yes"})",
       "code_block is true or false"},
      {"send_chat", R"({"text":"x","code_block":[]})",
       "code_block is true or false"},
      {"get_screen", R"({"participant":3})", "participant is a participant id"},
      {"get_screen", R"({"share":null})",
       "share is a share id from list_participants"},
      {"get_screen", R"({"share":1,"participant":1})",
       "participant is a participant id"},
      {"set_share", R"({"kind":"screen","source":"3"})", share_message},
      {"set_share", R"({"source":3})", share_message},
      {"add_share", R"({"kind":"screen"})", share_message},
      {"add_share", R"({"kind":"screen","source":9223372036854775808})",
       share_message},
      {"add_share", R"({"kind":"screen","source":-9223372036854775808.0})",
       share_message},
      {"add_share", R"({"kind":"screen","source":0.5})", share_message},
      {"stop_share", R"({"share":7})", "share is a share id from get_share"},
      {"set_microphone", "{}", "on is required, true or false"},
      {"set_microphone", R"({"on":"true"})", "on is required, true or false"},
      {"set_microphone", R"({"on":1})", "on is required, true or false"},
      {"ask_participant", R"({"text":"t"})",
       "participant and text are required"},
      {"ask_participant",
       R"({"participant":"p","text":"t","timeout_seconds":5000000000})",
       "timeout_seconds is a number of seconds"},
      {"ask_participant",
       R"({"participant":"p","text":"t","timeout_seconds":2147483648})",
       "timeout_seconds is a number of seconds"},
      {"ask_participant",
       R"({"participant":"p","text":"t","timeout_seconds":1.5})",
       "timeout_seconds is a number of seconds"},
      {"ask_participant",
       R"({"participant":"p","text":"t","wait_for_all":"no"})",
       "wait_for_all is true or false"},
      // The first failing check decides.
      {"ask_participant", R"({"participant":1,"timeout_seconds":"x"})",
       "participant and text are required"},
      {"notify_participant", R"({"participant":"p"})",
       "participant and text are required"},
      {"join_session", "{}", link_message},
      {"join_session", R"({"link":7})", link_message},
      {"join_session", R"({"link":"https://h/meet/a b"})", link_message},
      {"restrict_participant", R"({"participant":"p"})",
       "participant and to are required"},
      {"list_contacts", R"({"query":1})", "query is text"},
      {"invite_contact", "{}", "contact is required, an email or a name"},
      {"request_to_join", R"({"contact":null})",
       "contact is required, an email or a name"},
      {"cancel_invitation", "{}", "contact is required, an email or a name"},
      {"accept_contact", "{}", "contact is required, an email or a name"},
      {"decline_contact", "{}", "contact is required, an email or a name"},
      {"approve_contact", "{}", "contact is required, an email or a name"},
      {"remove_contact", "{}", "contact is required, an email or a name"},
      {"admit_participant", "{}",
       "participant is required, an id, an email or a name"},
      {"deny_participant", R"({"participant":{}})",
       "participant is required, an id, an email or a name"},
      {"add_contact", "{}", "email is required"},
      {"set_contact_group", R"({"contact":"c"})",
       "contact and group are required"},
      {"set_status", "{}", "status is required"},
      {"wait_for_events", R"({"since":-1})", "since is an event id"},
      {"wait_for_events", R"({"timeout_seconds":"5"})",
       "timeout_seconds is a number of seconds"},
      {"wait_for_events", R"({"timeout_seconds":2.5})",
       "timeout_seconds is a number of seconds"},
      {"wait_for_events", R"({"timeout_seconds":"x","since":"x"})",
       "since is an event id"},
      {"Get_Status", "{}", "Unknown tool Get_Status"},
      {"", "{}", "Unknown tool "},
  };
  // ToolError builds the expected value, so the comparison covers the whole result and not only
  // its text.
  for (const auto& c : cases) {
    Json::Value result = Call(c.tool, c.arguments);
    Json::Value expected = ToolError(c.message);
    EXPECT_EQ(result, expected) << c.tool << " " << c.arguments;
  }
  // No case got as far as the connection factory.
  EXPECT_EQ(app_.opened, 0);
}

// Failures after the checks still come back as tool results with isError true, never as protocol
// errors.
TEST_F(ToolExecutorTest, FailuresOnTheWayBecomeToolErrors) {
  app_.hello_ok = false;
  // A failed hello puts the connection's own message in the text; the failure result has no
  // structuredContent member.
  EXPECT_EQ(Compact(Call("get_status", "{}")),
            R"({"content":[{"text":"Kalmet is not running","type":"text"}],)"
            R"("isError":true})");
  EXPECT_TRUE(app_.requests.empty());
  app_.hello_ok = true;

  app_.request_ok = false;
  // A failed request is reported with a fixed message rather than anything from the connection.
  EXPECT_EQ(Call("get_session", "{}"),
            ToolError("The connection to Kalmet was lost"));
  app_.request_ok = true;

  app_.reply = Parse(
      R"({"id":"2","ok":false,"error":{"code":"no_session","message":"No session"}})");
  // A refusal with an error object answers with error.message.
  EXPECT_EQ(Call("leave_session", "{}"), ToolError("No session"));
  app_.reply = Parse(R"({"id":"2","result":{"a":1}})");  // "ok" missing
  // A reply without "ok" counts as a failure, and with no error object the message is empty; a
  // string error is treated the same way.
  EXPECT_EQ(Call("leave_session", "{}"), ToolError(""));
  app_.reply = Parse(R"({"id":"2","ok":false,"error":"bad"})");
  EXPECT_EQ(Call("leave_session", "{}"), ToolError(""));
  // Five calls, including the one whose hello failed, each opened and closed one connection.
  EXPECT_EQ(app_.opened, 5);
  EXPECT_EQ(app_.closed, 5);
}

TEST_F(ToolExecutorTest, ResultsThatAreNotObjectsHaveNoStructuredContent) {
  const struct {
    const char* reply;
    const char* result;
  } cases[] = {
      {R"({"id":"2","ok":true})",
       R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
      {R"({"id":"2","ok":true,"result":[1,"\u00e9"]})",
       R"({"content":[{"text":"[1,\"\\u00e9\"]","type":"text"}],"isError":false})"},
      {R"({"id":"2","ok":true,"result":{"n":"Jos\u00e9","z":1,"a":2.5}})",
       R"({"content":[{"text":"{\"a\":2.5,\"n\":\"Jos\\u00e9\",\"z\":1}","type":"text"}],)"
       R"("isError":false,"structuredContent":{"a":2.5,"n":"Jos\u00e9","z":1}})"},
  };
  for (const auto& c : cases) {
    app_.reply = Parse(c.reply);
    EXPECT_EQ(Compact(Call("get_status", "{}")), c.result) << c.reply;
  }
}

// Four bytes per pixel, so Pixels(4) gives 16 bytes, the size of a 2x2 frame; each byte is i*7
// truncated to 8 bits.
std::vector<std::uint8_t> Pixels(std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  }
  return bytes;
}

// get_screen answers a text part describing the frame, then the frame as a PNG image.
TEST_F(ToolExecutorTest, GetScreenAnswersTextThenPng) {
  app_.reply = Parse(
      R"({"id":"2","ok":true,"result":{"width":2,"height":2.0,"extra":1}})");
  app_.binary = Pixels(4);
  Json::Value result =
      Call("get_screen", R"({"participant":"p9","share":"s"})");
  // The frame is read only after the screen request has succeeded.
  EXPECT_EQ(app_.requests[0], R"(screen {"participant":"p9","share":"s"})");
  EXPECT_EQ(app_.binaries, 1);
  EXPECT_EQ(result["isError"], false);
  ASSERT_EQ(result["content"].size(), 2u);
  // Only width and height are kept from the reply (extra is dropped) and participant is added,
  // null here, with 2.0 kept as written.
  EXPECT_EQ(Compact(result["content"][0]),
            R"({"text":"{\"height\":2.0,\"participant\":null,\"width\":2}",)"
            R"("type":"text"})");
  EXPECT_EQ(Compact(result["structuredContent"]),
            R"({"height":2.0,"participant":null,"width":2})");
  const Json::Value& image = result["content"][1];
  // The image part has exactly these three members and nothing else.
  EXPECT_EQ(image.getMemberNames(),
            (std::vector<std::string>{"data", "mimeType", "type"}));
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  // "\x89PNG\r\n\x1a\n" in Base64.
  EXPECT_EQ(image["data"].asString().substr(0, 11), "iVBORw0KGgo");
  // Request and frame read share the call's single connection.
  EXPECT_EQ(app_.opened, 1);
  EXPECT_EQ(app_.closed, 1);
}

// Bad frame descriptions fail as encoding errors: width 0, width missing, 12 bytes for a 2x2 frame
// that needs 16, width given as text, width 2^32, and a null result; a failed frame read is a lost
// connection instead.
TEST_F(ToolExecutorTest, GetScreenFailures) {
  const struct {
    const char* result;
    std::size_t pixels;
    bool binary_ok;
    const char* message;
  } cases[] = {
      {R"({"width":0,"height":2})", 4, true, "The frame could not be encoded"},
      {R"({"height":2})", 4, true, "The frame could not be encoded"},
      {R"({"width":2,"height":2})", 3, true, "The frame could not be encoded"},
      {R"({"width":"2","height":2})", 4, true,
       "The frame could not be encoded"},
      {R"({"width":4294967296,"height":1})", 4, true,
       "The frame could not be encoded"},
      {R"(null)", 4, true, "The frame could not be encoded"},
      {R"({"width":2,"height":2})", 4, false,
       "The connection to Kalmet was lost"},
  };
  // Each case wraps its result in a successful reply, so only the frame description and bytes
  // differ.
  for (const auto& c : cases) {
    app_.reply =
        Parse(std::string(R"({"id":"2","ok":true,"result":)") + c.result + "}");
    app_.binary = Pixels(c.pixels);
    app_.binary_ok = c.binary_ok;
    EXPECT_EQ(Call("get_screen", "{}"), ToolError(c.message)) << c.result;
  }
  // No frame is read after a refusal.
  app_.binaries = 0;
  // A refused screen request must not try to read the frame that would follow a success.
  app_.reply =
      Parse(R"({"id":"2","ok":false,"error":{"message":"No AI access"}})");
  EXPECT_EQ(Call("get_screen", "{}"), ToolError("No AI access"));
  EXPECT_EQ(app_.binaries, 0);
  EXPECT_EQ(app_.opened, app_.closed);
}

// Nanoseconds per millisecond, the unit of the fake clock.
constexpr std::uint64_t kMs = 1000000;

// A chat event message carrying id, e.g. Event(4) is {"event":{"id":4,"type":"chat"}}.
Json::Value Event(int id) {
  return Parse("{\"event\":{\"id\":" + std::to_string(id) +
               ",\"type\":\"chat\"}}");
}

// The wait is clamped to between 1 and 30 seconds: no timeout gives 30000 ms, 0 and -5 give 1000,
// 100 and 2147483647 give 30000, and 7.0 counts as the integer 7.
TEST_F(ToolExecutorTest, WaitForEventsClampsItsLimit) {
  const struct {
    const char* arguments;
    std::int64_t limit_ms;
  } cases[] = {
      {"{}", 30000},
      {R"({"timeout_seconds":0})", 1000},
      {R"({"timeout_seconds":-5})", 1000},
      {R"({"timeout_seconds":100})", 30000},
      {R"({"timeout_seconds":7.0})", 7000},
      {R"({"timeout_seconds":2147483647})", 30000},
  };
  for (const auto& c : cases) {
    app_.read_timeouts.clear();
    // With no events, the since in the events reply becomes last_id, here 12.
    app_.reply = Parse(R"({"id":"2","ok":true,"result":{"since":12}})");
    // The start time is taken per case because the clock keeps advancing across calls.
    const std::uint64_t start = app_.clock_ns;
    Json::Value result = Call("wait_for_events", c.arguments);
    EXPECT_EQ(Compact(result["structuredContent"]),
              R"({"events":[],"last_id":12})")
        << c.arguments;
    ASSERT_FALSE(app_.read_timeouts.empty());
    // The app stays silent: one read waits out the whole limit, no more.
    EXPECT_EQ(app_.read_timeouts[0], c.limit_ms) << c.arguments;
    // Exactly the limit passed, so the executor made one read and did not read again after it
    // timed out.
    EXPECT_EQ(app_.clock_ns - start,
              static_cast<std::uint64_t>(c.limit_ms) * kMs);
  }
  // timeout_seconds is not passed on, so the events request carries no args.
  EXPECT_EQ(app_.requests.back(), "events {}");
}

// A heartbeat before any event does not end the wait, but one after events does, so events
// arriving back to back are returned together.
TEST_F(ToolExecutorTest, WaitForEventsGroupsEventsThatFollowEachOther) {
  app_.reply = Parse(R"({"id":"2","ok":true,"result":{"since":3}})");
  // The first heartbeat takes 900 ms of the 30000 ms limit, which is why the second read is given
  // 29100 ms.
  app_.reads = {
      {true, Parse(R"({"heartbeat":true})"), 900 * kMs},
      {true, Event(4), 10 * kMs},
      {true, Parse(R"({"event":{"type":"caption"}})"), 0},
      {true, Event(6), 0},
      {true, Parse(R"({"heartbeat":true})"), 0},
      {true, Event(7), 0},  // never read: the heartbeat ended the call
  };
  Json::Value result = Call("wait_for_events", R"({"since":3.0})");
  EXPECT_EQ(app_.requests[0], R"(events {"since":3.0})");
  EXPECT_EQ(Compact(result["structuredContent"]),
            R"({"events":[{"id":4,"type":"chat"},{"type":"caption"},)"
            R"({"id":6,"type":"chat"}],"last_id":6})");
  // Event 7 remains unread in the queue.
  EXPECT_EQ(app_.reads.size(), 1u);
  // Each read waits at most for the time left.
  EXPECT_EQ(app_.read_timeouts[0], 30000);
  EXPECT_EQ(app_.read_timeouts[1], 29100);
  EXPECT_EQ(app_.opened, 1);
  EXPECT_EQ(app_.closed, 1);

  // The last event decides the last id, even when it carries none.
  app_.reads = {{true, Event(4), 0},
                {true, Parse(R"({"event":{"type":"caption"}})"), 0},
                {true, Parse(R"({"heartbeat":true})"), 0}};
  result = Call("wait_for_events", "{}");
  EXPECT_EQ(result["structuredContent"]["last_id"], Json::UInt64{0});
  EXPECT_EQ(result["structuredContent"]["events"].size(), 2u);
}

// Time and failure end the wait too, and what was gathered until then is still a success.
TEST_F(ToolExecutorTest, WaitForEventsStopsAtTheDeadlineAndOnABrokenPipe) {
  // Heartbeats every 400 ms past a 1-second limit: the frame that crosses
  // the deadline ends the call.
  app_.reads = {
      {true, Parse(R"({"heartbeat":true})"), 400 * kMs},
      {true, Parse(R"({"heartbeat":true})"), 400 * kMs},
      {true, Parse(R"({"heartbeat":true})"), 400 * kMs},
      {true, Parse(R"({"heartbeat":true})"), 400 * kMs},
  };
  Json::Value result = Call("wait_for_events", R"({"timeout_seconds":1})");
  EXPECT_EQ(app_.reads.size(), 1u);
  EXPECT_EQ(Compact(result["structuredContent"]),
            R"({"events":[],"last_id":0})");

  // An event, then the pipe breaks: what was collected is the answer.
  app_.reads = {{true, Event(9), 0}, {false, Json::Value(), 0}};
  result = Call("wait_for_events", "{}");
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(Compact(result["structuredContent"]),
            R"({"events":[{"id":9,"type":"chat"}],"last_id":9})");

  // A last event past the deadline still counts; the call ends right after.
  app_.reads = {{true, Event(10), 2000 * kMs}, {true, Event(11), 0}};
  result = Call("wait_for_events", R"({"timeout_seconds":1})");
  EXPECT_EQ(result["structuredContent"]["last_id"].asUInt64(), 10u);
  EXPECT_EQ(app_.reads.size(), 1u);
  EXPECT_EQ(app_.opened, app_.closed);
}

// Failures before waiting begins are tool errors, and no read is attempted in any of them.
TEST_F(ToolExecutorTest, WaitForEventsFailures) {
  app_.hello_ok = false;
  EXPECT_EQ(Call("wait_for_events", "{}"), ToolError("Kalmet is not running"));
  app_.hello_ok = true;
  app_.request_ok = false;
  EXPECT_EQ(Call("wait_for_events", "{}"),
            ToolError("The connection to Kalmet was lost"));
  app_.request_ok = true;
  app_.reply = Parse(
      R"({"id":"2","ok":false,"error":{"code":"x","message":"Too old"}})");
  EXPECT_EQ(Call("wait_for_events", "{}"), ToolError("Too old"));
  EXPECT_TRUE(app_.read_timeouts.empty());
  // Each failing call still opened and closed its own connection.
  EXPECT_EQ(app_.opened, 3);
  EXPECT_EQ(app_.closed, 3);
}

}  // namespace
}  // namespace kalmet
