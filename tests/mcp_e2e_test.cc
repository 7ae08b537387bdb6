// "kalmet mcp" run for real: JSON-RPC lines on its standard input, answers on
// its standard output, tool calls against the fake meeting application.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/tool_catalogue.h"
#include "tests/child_runner.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

// One running "kalmet mcp" and the answers read from it so far.
class McpProcess {
 public:
  // Starts the binary in binary output mode, so line ends come back exactly as the server writes
  // them, and keeps whether the start worked; tests must check started() before any call.
  McpProcess() {
    started_ = child_.Start({KALMET_BINARY, "mcp"}, {}, OutputMode::kBinary);
  }
  bool started() const { return started_; }

  // Sends one line and returns the next answer line ("" when none came).
  std::string Ask(const std::string& line, int timeout_ms = 20000) {
    child_.Write(line + "\n");
    return NextAnswer(timeout_ms);
  }
  // Recomputes the answer from the whole output each time: it waits for one line more than it has
  // handed out, skips the earlier answers_ lines, and returns the next one. For example, with
  // "a\nb\nc" and answers_ == 1 it returns "b". An unfinished last line gives "" without advancing
  // answers_, so the next call asks for the same line again.
  std::string NextAnswer(int timeout_ms = 20000) {
    const std::string out = child_.WaitForLines(answers_ + 1, timeout_ms);
    std::size_t start = 0;
    for (int i = 0; i < answers_; ++i) start = out.find('\n', start) + 1;
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) return "";
    ++answers_;
    return out.substr(start, end - start);
  }
  void Write(const std::string& data) { child_.Write(data); }
  void CloseInput() { child_.CloseInput(); }
  RunResult Finish() { return child_.Wait(); }

 private:
  Child child_;
  bool started_ = false;
  int answers_ = 0;
};

// Builds one tools/call request. `arguments` goes in as raw JSON text and `tool` goes in
// unescaped, so callers must pass valid JSON and a plain name.
std::string Call(int id, const std::string& tool,
                 const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// The expected answer to call `id`. The keys are in sorted order ("id", "jsonrpc", "result")
// because the tests compare the server's line byte for byte with this text.
std::string ToolAnswer(int id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" +
         result + "}";
}

// The tool result for a failed call, with `message` inserted unescaped, keys sorted, and isError
// true.
std::string ErrorResult(const std::string& message) {
  return R"({"content":[{"text":")" + message +
         R"(","type":"text"}],"isError":true})";
}

// Appends the one connection of `one` (an OneConnection script) to `script`.
void AddConnection(Json::Value* script, const Json::Value& one) {
  // OneConnection yields a one-element script, so only its first element is taken.
  script->append(one[0]);
}

// A call that asks for progress with `token` (JSON text).
std::string CallWithProgress(int id, const std::string& tool,
                             const std::string& arguments,
                             const std::string& token) {
  // `token` is spliced in as JSON text. A string token therefore needs its own quotes, as in
  // R"("ask-1")", while "7" or "12" become numbers, which the tests compare against numeric
  // values.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"_meta":{"progressToken":)" +
         token + R"(},"name":")" + tool + R"(","arguments":)" + arguments +
         "}}";
}

// A notification carries no id, so the server sends no answer; send it with Write, never Ask.
std::string Cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
         R"("params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"timed out"}})";
}

// Makes the file the fake app waits for with "wait_for_file".
void Touch(const std::string& path) { std::ofstream(path) << "go"; }

// gtest evaluates the streamed message only when the check fails, so front() is reached only when
// there is at least one mismatch.
void ExpectScriptPlayed(FakeApp* app) {
  std::vector<std::string> mismatches = app->Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

TEST(McpE2e, ServesWithoutTheAppAndEndsWithItsInput) {
  UsePrivatePipeFolder();  // no app serves this folder
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());
  // The answer to initialize is expected to echo the protocol version the client asked for.
  Json::Value init = J(mcp.Ask(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "3.7.2");
  // The initialized notification gets no answer. Ask would wait for a line that never comes and
  // then hand the next answer to the wrong question.
  mcp.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n");
  Json::Value list =
      J(mcp.Ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(list["result"]["tools"], ToolCatalogue());
  const char* tools[] = {"get_status", "get_screen", "wait_for_events",
                         "join_session", "send_chat"};
  int id = 2;
  for (const char* tool : tools) {
    // join_session and send_chat get the arguments they require. Without them they would fail
    // their own checks instead of reporting that the app is absent (see
    // ChecksThatFailSendNothing).
    const std::string arguments = std::string(tool) == "join_session"
                                      ? R"({"link":"kalmet:meet?token=t"})"
                                  : std::string(tool) == "send_chat"
                                      ? R"({"text":"hi"})"
                                      : "{}";
    EXPECT_EQ(mcp.Ask(Call(id, tool, arguments)),
              ToolAnswer(id, ErrorResult("Kalmet is not running")))
        << tool;
    ++id;
  }
  // A string id is echoed unchanged as a string.
  EXPECT_EQ(mcp.Ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"id":"p","jsonrpc":"2.0","result":{}})");
  // After these answers the process is expected to end cleanly, with an empty standard error and
  // exit code 0.
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(McpE2e, BadLinesAreAnsweredOrDroppedAndTheLoopGoesOn) {
  UsePrivatePipeFolder();
  std::string junk;
  // 2999 values of i*37 kept to a byte. Line feeds are dropped so the junk stays a single input
  // line.
  for (int i = 1; i < 3000; ++i) {
    char c = static_cast<char>((i * 37) & 0xff);
    if (c != '\n') junk += c;
  }
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  std::string input;
  input += junk + "\n";
  // Nesting 100000 arrays deep must give a parse error, not end the process.
  input += std::string(100000, '[') + "\n";
  // A method name of 10 MiB ended by CR LF. The answer length checked for lines[2] shows the whole
  // name comes back inside an envelope of 79 more bytes.
  input += R"({"jsonrpc":"2.0","id":1,"method":")" +
           std::string(10 << 20, 'x') + "\"}\r\n";
  // Blank lines, with or without CR, produce no answer. This is why eight input lines with content
  // give eight answers.
  input += "\r\n\n";
  // An id holding bytes that are not valid UTF-8. Its answer (lines[3]) must be pure ASCII and
  // still carry the ping result.
  input += "{\"jsonrpc\":\"2.0\",\"id\":\"\xc0\xff\",\"method\":\"ping\"}\n";
  // A number too large for a double gives a parse error (lines[4]). The integer at 152 parses but
  // is refused as an id (lines[5]).
  input += R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})"
           "\n";
  input +=
      R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})"
      "\n";
  // In this batch the element with an array id gets an error, and the notification gets nothing,
  // so the answer is an array of one.
  input +=
      R"([{"jsonrpc":"2.0","id":[],"method":"ping"},{"jsonrpc":"2.0","method":"ping"}])"
      "\n";
  // A final line without a line feed is still answered when input ends.
  input += R"({"jsonrpc":"2.0","id":"end","method":"ping"})";  // no line feed
  // The input is fed in full and standard input then ends, so the run must stop by itself with
  // exit code 0.
  RunResult r = RunKalmet({"mcp"}, input, {}, OutputMode::kBinary);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only complete lines count. Any trailing text without a line feed would not be pushed.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], parse_error);
  EXPECT_EQ(lines[1], parse_error);
  EXPECT_EQ(lines[2].size(), (10u << 20) + 79);
  for (char c : lines[3]) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(J(lines[3])["result"], J("{}"));
  EXPECT_EQ(lines[4], parse_error);
  EXPECT_EQ(
      lines[5],
      R"({"error":{"code":-32600,"message":"Invalid request id"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      lines[6],
      R"([{"error":{"code":-32600,"message":"Invalid request id"},"id":null,"jsonrpc":"2.0"}])");
  EXPECT_EQ(lines[7], R"({"id":"end","jsonrpc":"2.0","result":{}})");
}

TEST(McpE2e, ToolCallsReachTheAppOneConnectionEach) {
  UsePrivatePipeFolder();
  // Each scripted connection ends by checking that the client closed it, so the test proves one
  // connection per call.
  const Json::Value closed = Step("expect_closed", true);
  Json::Value script(Json::arrayValue);
  // 0: a plain command; arguments the tool does not take are ignored.
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(R"({"access":"unset"})"), ExpectRequest("status"),
           SendStep(R"({"heartbeat":true})"),
           SendStep(R"({"id":"2","ok":true,"result":{"name":"Jos\u00e9"}})"),
           closed}));
  // 1: send_chat with its default code block.
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(),
           ExpectRequest("chat.send", R"({"code_block":false,"text":"hi"})"),
           SendStep(R"({"id":2,"ok":true})"), closed}));
  // 2: a join the app refuses.
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(),
           ExpectRequest("join",
                         R"({"meeting_token":"Ab","server":"https://h"})"),
           SendStep(
               R"({"id":"2","ok":false,"error":{"code":"bad_server","message":"Not our server"}})"),
           closed}));
  // 3: an event where the reply was due.
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("chat.read", R"({"since":4})"),
                     SendStep(R"({"event":{"id":1}})"), closed}));
  // 4: a frame of 2x1 pixels.
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(), ExpectRequest("screen", R"({"participant":"p1"})"),
           SendStep(
               R"({"id":"2","ok":true,"result":{"width":2,"height":1,"participant":"p1"}})"),
           Step("frame_hex", "0000ff00ff000000"), closed}));
  // 5: events grouped until the next heartbeat.
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("events", R"({"since":3})"),
                     SendStep(R"({"id":"2","ok":true,"result":{"since":3}})"),
                     SendStep(R"({"heartbeat":true})"),
                     SendStep(R"({"event":{"id":4,"type":"chat"}})"),
                     SendStep(R"({"event":{"id":5,"type":"caption"}})"),
                     SendStep(R"({"heartbeat":true})"),
                     SendStep(R"({"event":{"id":6,"type":"chat"}})"), closed}));
  // 6: an app that says nothing after its reply.
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("events"),
                     SendStep(R"({"id":"2","ok":true,"result":{"since":9}})"),
                     closed}));
  // 7: the pipe closes while events are collected.
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("events"),
                     SendStep(R"({"id":"2","ok":true,"result":{"since":7}})"),
                     SendStep(R"({"event":{"id":8}})"), Step("close", true)}));
  FakeApp app;
  // The app serves the script's connections in order. Calls 1 to 8 below line up with entries 0 to
  // 7.
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());

  // "verbose" is not passed on, and the heartbeat before the reply is skipped. The reply's result
  // becomes both compact escaped text and structuredContent.
  EXPECT_EQ(mcp.Ask(Call(1, "get_status", R"({"verbose":true})")),
            ToolAnswer(1, R"({"content":[{"text":"{\"name\":\"Jos\\u00e9\"}",)"
                          R"("type":"text"}],"isError":false,)"
                          R"("structuredContent":{"name":"Jos\u00e9"}})"));
  // The reply carries no result, so the text is "null" and no structuredContent appears.
  EXPECT_EQ(mcp.Ask(Call(2, "send_chat", R"({"text":"hi"})")),
            ToolAnswer(2, R"({"content":[{"text":"null","type":"text"}],)"
                          R"("isError":false})"));
  EXPECT_EQ(
      mcp.Ask(Call(3, "join_session", R"({"link":"https://h/meet/Ab#x"})")),
      ToolAnswer(3, ErrorResult("Not our server")));
  // An event arriving where the reply was due is treated as a lost connection.
  EXPECT_EQ(mcp.Ask(Call(4, "read_chat", R"({"since":4})")),
            ToolAnswer(4, ErrorResult("The connection to Kalmet was lost")));

  // Two pixels of four bytes each match the eight bytes of frame_hex. The frame comes back as a
  // second content item, PNG encoded, whose base64 begins with the PNG signature.
  Json::Value screen =
      J(mcp.Ask(Call(5, "get_screen", R"({"participant":"p1"})")))["result"];
  EXPECT_EQ(CompactJson(screen["structuredContent"]),
            R"({"height":1,"participant":"p1","width":2})");
  ASSERT_EQ(screen["content"].size(), 2u);
  EXPECT_EQ(screen["content"][1]["mimeType"], "image/png");
  EXPECT_EQ(screen["content"][1]["data"].asString().substr(0, 11),
            "iVBORw0KGgo");

  // Events are collected until the heartbeat after them. Event 6, which comes after that
  // heartbeat, is left out, and last_id is the largest id returned, 5.
  EXPECT_EQ(
      J(mcp.Ask(Call(6, "wait_for_events",
                     R"({"since":3})")))["result"]["structuredContent"],
      J(R"({"events":[{"id":4,"type":"chat"},{"id":5,"type":"caption"}],"last_id":5})"));

  const auto before = std::chrono::steady_clock::now();
  // With no events, last_id falls back to the "since" of the app's reply, 9.
  EXPECT_EQ(J(mcp.Ask(Call(
                7, "wait_for_events",
                R"({"timeout_seconds":1})")))["result"]["structuredContent"],
            J(R"({"events":[],"last_id":9})"));
  // A silent app cannot hold the call much past its one second.
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::seconds(10));

  // When the pipe closes mid-collection, the events gathered so far (here id 8) are still returned
  // as a success.
  EXPECT_EQ(
      J(mcp.Ask(Call(8, "wait_for_events")))["result"]["structuredContent"],
      J(R"({"events":[{"id":8}],"last_id":8})"));

  RunResult r = mcp.Finish();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  ExpectScriptPlayed(&app);
  // Each of the eight calls opened its own connection.
  EXPECT_EQ(app.connections(), 8);
}

TEST(McpE2e, ChecksThatFailSendNothing) {
  UsePrivatePipeFolder();
  FakeApp app;
  // An empty script: any connection would be a mismatch, so each failed check must be answered
  // without contacting the app.
  ASSERT_TRUE(app.Start(Json::Value(Json::arrayValue)));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());
  EXPECT_EQ(
      mcp.Ask(Call(1, "set_share", R"({"kind":"screen","source":"3"})")),
      ToolAnswer(1, ErrorResult("kind (screen or window) and source "
                                "(from list_share_sources) are required")));
  // Without a link, join_session fails its own check and lists the accepted link forms.
  EXPECT_EQ(mcp.Ask(Call(2, "join_session")),
            ToolAnswer(2, ErrorResult("link must be <server>/meet/<token>, "
                                      "kalmet:meet?token=<token> or "
                                      "kalmet:join?uid=<uid>&invite=<token>")));
  // An unknown tool is a tool error result, not a JSON-RPC error.
  EXPECT_EQ(mcp.Ask(Call(3, "nope")),
            ToolAnswer(3, ErrorResult("Unknown tool nope")));
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.err, "");
  ExpectScriptPlayed(&app);
  EXPECT_EQ(app.connections(), 0);
}

TEST(McpE2e, EverythingElseIsAnsweredWhileACallWaits) {
  // The "go" file is created only by Touch below; until then the app holds the check_device reply.
  const std::string go = UsePrivatePipeFolder() + "/go";
  const Json::Value closed = Step("expect_closed", true);
  Json::Value script(Json::arrayValue);
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("check"),
                     Step("wait_for_file", go),
                     SendStep(R"({"id":"2","ok":true,"result":{}})"), closed}));
  AddConnection(&script, OneRequest("status", "{}", R"({"id":"2","ok":true})"));
  FakeApp app;
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());

  // The check is held by the app until the file exists; the rest is
  // answered meanwhile, in input order, a batch calling a tool included
  // (it waits for the app, which serves one connection at a time).
  mcp.Write(Call(1, "check_device") + "\n");
  // Waits up to 20 seconds for the app to accept the check's connection, so the requests that
  // follow really overlap a running call.
  for (int waited = 0; app.connections() == 0 && waited < 20000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mcp.Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // This batch holds a tool call. Its whole answer waits for the app, which is busy with the
  // check, so even the ping inside it is answered only later.
  mcp.Write("[" + Call(3, "get_status") +
            R"(,{"jsonrpc":"2.0","id":4,"method":)"
            R"("ping"}])"
            "\n");
  // The parse error for "{nope" and the invalid params for id 5 are written now but read after
  // 353, because answers come out in input order.
  mcp.Write("{nope\n");
  mcp.Write(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[]})"
            "\n");
  // Ask returns the next unread line, which is the parse error for "{nope". The answer for ping 6
  // is read two lines later.
  EXPECT_EQ(mcp.Ask(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(mcp.NextAnswer(),
            R"({"error":{"code":-32602,"message":"Invalid params"},"id":5,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(mcp.NextAnswer(), R"({"id":6,"jsonrpc":"2.0","result":{}})");
  // The batch's get_status has not connected yet; the app is still serving the check.
  EXPECT_EQ(app.connections(), 1);

  Touch(go);
  // The batch and the check finish in no set order. Sorting puts the batch, which starts with "[",
  // before the object answer, which starts with "{".
  std::vector<std::string> last = {mcp.NextAnswer(), mcp.NextAnswer()};
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last[0],
            "[" +
                ToolAnswer(3, R"({"content":[{"text":"null","type":"text"}],)"
                              R"("isError":false})") +
                R"(,{"id":4,"jsonrpc":"2.0","result":{}}])");
  EXPECT_EQ(last[1],
            ToolAnswer(1, R"({"content":[{"text":"{}","type":"text"}],)"
                          R"("isError":false,"structuredContent":{}})"));
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ExpectScriptPlayed(&app);
}

TEST(McpE2e, CancelledCallsCloseTheirConnectionUnanswered) {
  UsePrivatePipeFolder();
  const Json::Value closed = Step("expect_closed", true);
  Json::Value script(Json::arrayValue);
  // The question the host gives up on: the app sees its client go.
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(),
           ExpectRequest("ask",
                         R"({"text":"Ready?","timeout_seconds":90,"to":"p2"})"),
           closed}));
  // Served only once the first connection is closed.
  AddConnection(&script,
                OneRequest("status", "{}",
                           R"({"id":"2","ok":true,"result":{"name":"A"}})"));
  FakeApp app;
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());

  // A timeout of 90 seconds is scripted to reach the app as "timeout_seconds":90, and it sets the
  // "total" of the progress notes.
  mcp.Write(CallWithProgress(
                1, "ask_participant",
                R"({"participant":"p2","text":"Ready?","timeout_seconds":90})",
                R"("ask-1")") +
            "\n");
  // The first progress shows the call running.
  Json::Value progress = J(mcp.NextAnswer());
  // Waiting for this first progress note ensures the call is running before it is cancelled.
  EXPECT_EQ(progress, J(R"({"jsonrpc":"2.0","method":"notifications/progress",)"
                        R"("params":{"message":"waiting for the answer of the )"
                        R"(participant","progress":1,"progressToken":"ask-1",)"
                        R"("total":90}})"));
  // Unknown and finished ids are ignored.
  mcp.Write(Cancel(99) + "\n" + Cancel(1) + "\n" + Cancel(1) + "\n");
  mcp.Write(CallWithProgress(2, "get_status", "{}", "7") + "\n");
  // Nothing about the cancelled call, and no progress for a quick one.
  std::string line;
  // Reads until the answer to call 2. Any note for token 7 or any answer for id 1 fails the test,
  // and an empty line (a timeout) ends the loop.
  do {
    line = mcp.NextAnswer();
    if (line.empty()) break;
    Json::Value got = J(line);
    EXPECT_FALSE(got.isMember("id") && got["id"] == 1) << line;
    EXPECT_NE(got["params"]["progressToken"], 7) << line;
  } while (line.find(R"("id":2)") == std::string::npos);
  EXPECT_EQ(line, ToolAnswer(2, R"({"content":[{"text":"{\"name\":\"A\"}",)"
                                R"("type":"text"}],"isError":false,)"
                                R"("structuredContent":{"name":"A"}})"));
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
  // The full output is checked too, so a late answer to the cancelled call would be caught.
  EXPECT_EQ(r.out.find(R"("id":1,)"), std::string::npos) << r.out;
  ExpectScriptPlayed(&app);
  // The second connection is served only after the first is closed, so a count of two shows the
  // cancel closed it.
  EXPECT_EQ(app.connections(), 2);
}

TEST(McpE2e, LongCallsReportProgressOncePerSecond) {
  UsePrivatePipeFolder();
  Json::Value script(Json::arrayValue);
  // The app replies and then says nothing: the call lasts its 3 seconds.
  AddConnection(
      &script,
      OneConnection({HelloStep(R"({"access":"granted"})"),
                     ExpectRequest("events"),
                     SendStep(R"({"id":"2","ok":true,"result":{"since":4}})"),
                     Step("expect_closed", true)}));
  FakeApp app;
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());
  // The app stays silent after its reply, so the call lasts its whole 3 seconds and must send
  // progress notes meanwhile.
  mcp.Write(
      CallWithProgress(1, "wait_for_events", R"({"timeout_seconds":3})", "12") +
      "\n");
  std::vector<Json::Value> notes;
  Json::Value answer;
  for (;;) {
    const std::string line = mcp.NextAnswer();
    // An empty line means a timeout before the answer arrived, which ends the test.
    ASSERT_FALSE(line.empty());
    Json::Value got = J(line);
    if (got.isMember("id")) {
      answer = got;
      break;
    }
    notes.push_back(got);
  }
  EXPECT_EQ(answer["result"]["structuredContent"],
            J(R"({"events":[],"last_id":4})"));
  // Three seconds allow at least two notes. They count up from 1, one per note, with a total of 3.
  ASSERT_GE(notes.size(), 2u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i]["method"], "notifications/progress");
    const Json::Value& params = notes[i]["params"];
    EXPECT_EQ(params["progressToken"], 12);
    EXPECT_EQ(params["progress"], static_cast<int>(i + 1));
    EXPECT_EQ(params["total"], 3);
    EXPECT_EQ(params["message"], "waiting for events");
  }
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
  ExpectScriptPlayed(&app);
}

TEST(McpE2e, EndOfInputStillAnswersRunningCalls) {
  const std::string go = UsePrivatePipeFolder() + "/go";
  Json::Value script(Json::arrayValue);
  AddConnection(
      &script,
      OneConnection({HelloStep(), ExpectRequest("check"),
                     Step("wait_for_file", go),
                     SendStep(R"({"id":"2","ok":true,"result":{"code":"X"}})"),
                     Step("expect_closed", true)}));
  FakeApp app;
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());
  // This call stays open until the "go" file exists, so it is still running when input closes.
  mcp.Write(Call(1, "check_device") + "\n");
  EXPECT_EQ(mcp.Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // Input closes first, and only then may the app reply. The process must still send that answer
  // before it exits.
  mcp.CloseInput();
  Touch(go);
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
  // The output is exactly the ping answer followed by the check answer, with nothing else between
  // them.
  EXPECT_EQ(r.out,
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n" +
                ToolAnswer(1, R"({"content":[{"text":"{\"code\":\"X\"}",)"
                              R"("type":"text"}],"isError":false,)"
                              R"("structuredContent":{"code":"X"}})") +
                "\n");
  ExpectScriptPlayed(&app);
}

TEST(McpE2e, ModernRequestsAreServedStatelesslyBesideLegacyOnes) {
  UsePrivatePipeFolder();
  Json::Value script(Json::arrayValue);
  AddConnection(
      &script,
      OneConnection(
          {HelloStep(), ExpectRequest("status"),
           SendStep(R"({"id":"2","ok":true,"result":{"email":"a@b"}})"),
           Step("expect_closed", true)}));
  FakeApp app;
  ASSERT_TRUE(app.Start(script));
  McpProcess mcp;
  ASSERT_TRUE(mcp.started());
  // Every modern request carries its protocol version and capabilities in _meta, and there is no
  // initialize step.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{},"progressToken":"t"})";
  const std::string server_info =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kalmet","title":"Kalmet","version":"3.7.2"}})";
  // No initialize: the discovery, then a call, each carrying its version.
  Json::Value discover = J(mcp.Ask(
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" +
      meta + "}}"));
  EXPECT_EQ(discover["result"]["supportedVersions"][0], "2026-07-28");
  // A modern answer starts with the server's info in _meta and adds resultType "complete".
  EXPECT_EQ(
      mcp.Ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)"
              R"("name":"get_status",)" +
              meta + "}}"),
      R"({"id":2,"jsonrpc":"2.0","result":{)" + server_info +
          R"(,"content":[{"text":"{\"email\":\"a@b\"}","type":"text"}],)"
          R"("isError":false,"resultType":"complete",)"
          R"("structuredContent":{"email":"a@b"}}})");
  // In the modern era ping is expected to be refused as an unknown method (-32601).
  EXPECT_EQ(J(mcp.Ask(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{)" +
                      meta + "}}"))["error"]["code"],
            -32601);
  // The same process still speaks the legacy era, byte for byte.
  EXPECT_EQ(mcp.Ask(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"),
            R"({"id":4,"jsonrpc":"2.0","result":{}})");
  RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ExpectScriptPlayed(&app);
}

}  // namespace
}  // namespace kalmet::testing
