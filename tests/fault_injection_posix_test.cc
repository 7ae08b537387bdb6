// The meeting application killed (SIGKILL) at random points while the tool
// follows a stream or waits for a card's answer: the tool must report the
// lost connection and end with exit code 1 within a second, never hang.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/json_util.h"
#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Clock = std::chrono::steady_clock;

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
    const Clock::time_point killed = Clock::now();

    const RunResult r = tool.Wait(10000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - killed);
    EXPECT_LT(took.count(), 1000) << "the tool outlived the app by that much";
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

}  // namespace
}  // namespace kalmet::testing
