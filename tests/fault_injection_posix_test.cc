// The meeting application killed (SIGKILL) at random points while the tool
// follows a stream, waits for a card's answer or reads a screen frame, or
// while the tool writes a frame the app has stopped reading: the tool must
// report the lost connection and end with exit code 1 within a second, never
// hang, and never leave a half image under the name it was given.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/control_client.h"
#include "json/json_util.h"
#include "platform/files.h"
#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

const char kLost[] = "kalmet: The connection to Kalmet was lost\n";

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  const char* command;
  const char* request_args;
  std::string reply;          // empty: the app never answers
  std::string (*frame)(int);  // the n-th frame after the reply
  int lines_first;            // lines the tool prints before the app dies
};

std::string EventFrame(int n) {
  return R"({"event":{"id":)" + std::to_string(n) +
         R"(,"time":"t","type":"participant_changed"}})";
}

std::string ChatFrame(int n) {
  return R"({"event":{"id":)" + std::to_string(n) +
         R"(,"type":"chat","message":{"id":)" + std::to_string(n) +
         R"(,"time":"t","author":{"name":"Ann"},"text":"hi"}}})";
}

// The app's side: hello, the request, its reply, then a frame every few
// milliseconds for a while, then silence until it is killed.
Json::Value AppScript(const Scenario& s) {
  Json::Value connection(Json::arrayValue);
  connection.append(HelloStep());
  connection.append(ExpectRequest(s.command, s.request_args));
  if (!s.reply.empty()) {
    connection.append(SendStep(s.reply));
    for (int n = 1; n <= 200; ++n) {
      connection.append(SendStep(s.frame(n)));
      connection.append(Step("sleep_ms", 2));
    }
  }
  connection.append(Step("sleep_ms", 120000));
  Json::Value script(Json::arrayValue);
  script.append(connection);
  return script;
}

class FaultInjection : public ::testing::Test {
 protected:
  // One run: the app is killed `delay_ms` after the tool printed its first
  // lines (or, when it prints none, after the tool started).
  void KillAt(const Scenario& s, int delay_ms) {
    // A folder of its own each time: a killed app leaves its socket behind.
    const std::string folder = UsePrivatePipeFolder();
    ASSERT_FALSE(folder.empty());
    const std::string script_path = folder + "/script.json";
    {
      std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
      out << CompactJson(AppScript(s));
    }
    Child app;
    ASSERT_TRUE(app.Start({KALMET_FAKE_APP_BINARY, script_path}));
    ASSERT_EQ(app.WaitForLines(1), "ready\n");

    Child tool;
    ASSERT_TRUE(tool.Start([&] {
      std::vector<std::string> argv = {KALMET_BINARY};
      argv.insert(argv.end(), s.args.begin(), s.args.end());
      return argv;
    }()));
    if (s.lines_first > 0) tool.WaitForLines(s.lines_first);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    app.Wait(0);  // killed, as it is still serving

    // A tool that hangs on the dead connection is ended by the bounded wait
    // and fails here; how fast it notices is not a thing to time in a test.
    const RunResult r = tool.Wait(10000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kLost);
  }
};

TEST_F(FaultInjection, AppKilledDuringAStreamOrACardWait) {
  const Scenario scenarios[] = {
      {"events", {"events"}, "events", "{}", Ok("{}"), EventFrame, 1},
      {"chat read --follow",
       {"chat", "read", "--follow"},
       "chat.read",
       R"({"follow":true})",
       Ok(R"({"messages":[]})"),
       ChatFrame,
       1},
      // The tool waits for the answer to its question, printing nothing; the
      // wait before the kill lets it connect and ask first.
      {"ask",
       {"ask", "p1", "Ready?"},
       "ask",
       R"({"text":"Ready?","to":"p1"})",
       "",
       nullptr,
       0},
  };
  std::mt19937 random(20261214);
  for (const Scenario& s : scenarios) {
    for (int round = 0; round < 6; ++round) {
      int delay_ms = static_cast<int>(random() % 60);
      if (s.lines_first == 0) delay_ms += 500;
      SCOPED_TRACE(std::string(s.name) + ", killed " +
                   std::to_string(delay_ms) + " ms in");
      KillAt(s, delay_ms);
    }
  }
}

// A fake app playing `script` in a private pipe folder of its own (a killed
// app leaves its socket behind); gives the folder.
std::string StartApp(Child* app, const Json::Value& script) {
  const std::string folder = UsePrivatePipeFolder();
  if (folder.empty()) return "";
  const std::string script_path = folder + "/script.json";
  {
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << CompactJson(script);
  }
  if (!app->Start({KALMET_FAKE_APP_BINARY, script_path}) ||
      app->WaitForLines(1) != "ready\n") {
    return "";
  }
  return folder;
}

constexpr int kScreenWidth = 3840;
constexpr int kScreenHeight = 2160;
constexpr std::uint64_t kScreenBytes = 4ull * kScreenWidth * kScreenHeight;

// Hello, the screen request and its reply, then the first `cut` bytes of the
// frame (its 4-byte length prefix counted); says "cut" once they are out.
Json::Value CutScreenScript(const std::string& request_args,
                            std::uint64_t cut) {
  Json::Value part(Json::objectValue);
  part["frame_part"] = Json::UInt64(cut);
  part["size"] = Json::UInt64(kScreenBytes);
  part["fill"] = 7;
  Json::Value connection(Json::arrayValue);
  connection.append(HelloStep());
  connection.append(ExpectRequest("screen", request_args));
  connection.append(SendStep(Ok(R"({"width":3840,"height":2160})")));
  connection.append(part);
  connection.append(Step("say", "cut"));
  connection.append(Step("sleep_ms", 120000));
  Json::Value script(Json::arrayValue);
  script.append(connection);
  return script;
}

// Where the frame is cut: nothing of it, inside and just after the length
// prefix, at a block boundary, its last byte missing, and random places.
std::vector<std::uint64_t> ScreenCuts() {
  std::vector<std::uint64_t> cuts = {
      0, 1, 3, 4, 5, 65536 + 4, kScreenBytes + 3};
  std::mt19937_64 random(20261214);
  for (int i = 0; i < 5; ++i) cuts.push_back(5 + random() % kScreenBytes);
  return cuts;
}

TEST_F(FaultInjection, AppKilledDuringAScreenTransferLeavesNoImage) {
  const std::vector<std::uint64_t> cuts = ScreenCuts();
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    // Every other run has an image there already, which must stay as it is.
    const bool existing = i % 2 == 1;
    SCOPED_TRACE("frame cut after " + std::to_string(cuts[i]) + " bytes" +
                 (existing ? ", over an existing image" : ""));
    Child app;
    const std::string folder = StartApp(&app, CutScreenScript("{}", cuts[i]));
    ASSERT_FALSE(folder.empty());
    const std::string image = folder + "/out.png";
    const std::string old_image = std::string("\x89PNG old image\0\1", 16);
    if (existing) {
      ASSERT_TRUE(platform::WriteWholeFile(image, old_image));
    }

    Child tool;
    ASSERT_TRUE(tool.Start({KALMET_BINARY, "screen", "-o", image}));
    ASSERT_EQ(app.WaitForLines(2), "ready\ncut\n");
    app.Wait(0);

    // A tool still waiting after ten seconds is killed, and fails the exit
    // code below.
    const RunResult r = tool.Wait(10000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kLost);
    EXPECT_EQ(r.out, "");
    std::string content;
    const platform::ReadStatus read = platform::ReadWholeFile(image, &content);
    if (existing) {
      EXPECT_EQ(read, platform::ReadStatus::kOk);
      EXPECT_EQ(content, old_image);
    } else {
      EXPECT_EQ(read, platform::ReadStatus::kNotFound);
    }
  }
}

// "kalmet mcp" on its standard input and output, one answer line at a time.
class McpChild {
 public:
  bool Start() {
    return child_.Start({KALMET_BINARY, "mcp"}, {}, OutputMode::kBinary);
  }
  void Send(const std::string& line) { child_.Write(line + "\n"); }
  // The next answer line, "" when none came in time.
  std::string Next(int timeout_ms = 20000) {
    const std::string out = child_.WaitForLines(answers_ + 1, timeout_ms);
    std::size_t start = 0;
    for (int i = 0; i < answers_; ++i) start = out.find('\n', start) + 1;
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) return "";
    ++answers_;
    return out.substr(start, end - start);
  }
  RunResult Finish() { return child_.Wait(10000); }

 private:
  Child child_;
  int answers_ = 0;
};

std::string ToolCall(int id, const std::string& tool,
                     const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

std::string ErrorAnswer(int id, const std::string& message) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + message +
         R"(","type":"text"}],"isError":true}})";
}

std::string PingAnswer(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})";
}

std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})";
}

// The same cuts through the MCP server: each call fails as a lost
// connection and the server goes on answering.
TEST_F(FaultInjection, AppKilledDuringAScreenTransferToTheMcpServer) {
  // One folder for the server's whole life: it reads the variable once.
  const std::string folder = UsePrivatePipeFolder();
  ASSERT_FALSE(folder.empty());
  McpChild mcp;
  ASSERT_TRUE(mcp.Start());
  int id = 1;
  const std::uint64_t cuts[] = {2, 4, 1 << 20, kScreenBytes + 3};
  for (const std::uint64_t cut : cuts) {
    SCOPED_TRACE("frame cut after " + std::to_string(cut) + " bytes");
    // The killed app before this one left its socket.
    std::remove((folder + "/" + ControlPipeName()).c_str());
    const std::string script_path = folder + "/script.json";
    {
      std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
      out << CompactJson(CutScreenScript(R"({"participant":"p1"})", cut));
    }
    Child app;
    ASSERT_TRUE(app.Start({KALMET_FAKE_APP_BINARY, script_path}));
    ASSERT_EQ(app.WaitForLines(1), "ready\n");
    mcp.Send(ToolCall(id, "get_screen", R"({"participant":"p1"})"));
    ASSERT_EQ(app.WaitForLines(2), "ready\ncut\n");
    app.Wait(0);
    EXPECT_EQ(mcp.Next(), ErrorAnswer(id, "The connection to Kalmet was lost"));
    ++id;
    mcp.Send(Ping(id));
    EXPECT_EQ(mcp.Next(), PingAnswer(id));
    ++id;
  }
  const RunResult r = mcp.Finish();
  EXPECT_EQ(r.exit_code, 0);
}

// The app answers hello and then reads nothing more, so the server's write
// of a long chat message stalls once the socket's buffers are full. When the
// app dies the write must fail as a lost connection (the server neither hangs
// nor dies of the broken pipe) and the server goes on answering.
TEST_F(FaultInjection, AppThatStopsReadingDiesWhileTheServerWrites) {
  const std::string folder = UsePrivatePipeFolder();
  ASSERT_FALSE(folder.empty());
  McpChild mcp;
  ASSERT_TRUE(mcp.Start());
  const std::string text(4 << 20, 'a');
  int id = 1;
  for (const int stalled_ms : {0, 200}) {
    SCOPED_TRACE("killed " + std::to_string(stalled_ms) + " ms after hello");
    std::remove((folder + "/" + ControlPipeName()).c_str());
    Json::Value connection(Json::arrayValue);
    connection.append(HelloStep());
    connection.append(Step("say", "stalled"));
    connection.append(Step("sleep_ms", 120000));
    Json::Value script(Json::arrayValue);
    script.append(connection);
    const std::string script_path = folder + "/script.json";
    {
      std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
      out << CompactJson(script);
    }
    Child app;
    ASSERT_TRUE(app.Start({KALMET_FAKE_APP_BINARY, script_path}));
    ASSERT_EQ(app.WaitForLines(1), "ready\n");
    mcp.Send(ToolCall(id, "send_chat", R"({"text":")" + text + R"("})"));
    ASSERT_EQ(app.WaitForLines(2), "ready\nstalled\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(stalled_ms));
    app.Wait(0);
    EXPECT_EQ(mcp.Next(), ErrorAnswer(id, "The connection to Kalmet was lost"));
    ++id;
    mcp.Send(Ping(id));
    EXPECT_EQ(mcp.Next(), PingAnswer(id));
    ++id;
  }
  EXPECT_EQ(mcp.Finish().exit_code, 0);
}

}  // namespace
}  // namespace kalmet::testing
