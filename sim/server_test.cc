// The simulator's pipe server with real pipes: protocol, many clients at
// once, the access dialog, and clients that misbehave.

#include "sim/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/control_client.h"
#include "control/framing.h"
#include "json/json_util.h"
#include "sim/story.h"
#include "tests/fake_app.h"

namespace kalmet::sim {
namespace {

using platform::PipeHandle;

// A raw client end, for what ControlClient would never send.
class RawClient {
 public:
  // Waits for a free instance when all are busy, as every client of the
  // pipe does: on Windows the server's next instance may not exist yet right
  // after the last client was dropped.
  RawClient() {
    // Retries after each busy answer, up to 50 times, calling PipeWaitAvailable with 100 ms in
    // between; any other status ends the loop and is checked below.
    platform::PipeStatus status = platform::PipeStatus::kBusy;
    for (int tries = 0; tries < 50 && status == platform::PipeStatus::kBusy;
         ++tries) {
      status = platform::PipeOpen(ControlPipeName(), &pipe_);
      if (status == platform::PipeStatus::kBusy) {
        platform::PipeWaitAvailable(ControlPipeName(), 100);
      }
    }
    EXPECT_EQ(status, platform::PipeStatus::kOk);
  }
  ~RawClient() { Close(); }
  void Close() {
    if (pipe_ != platform::kInvalidPipe) platform::PipeClose(pipe_);
    pipe_ = platform::kInvalidPipe;
  }
  // Writes the bytes as given, with no length header, so tests can send broken or partial frames.
  bool Send(const std::string& bytes) {
    std::size_t written = 0;
    return platform::PipeWrite(pipe_, bytes.data(), bytes.size(), &written) ==
               platform::PipeStatus::kOk &&
           written == bytes.size();
  }
  // Sends a well-formed request frame through WriteJsonFrame, the same framing the server uses for
  // its replies; args default to an empty object.
  bool Request(const std::string& id, const std::string& cmd,
               const Json::Value& args = Json::Value(Json::objectValue)) {
    Json::Value r(Json::objectValue);
    r["v"] = 1;
    r["id"] = id;
    r["cmd"] = cmd;
    r["args"] = args;
    return WriteJsonFrame(pipe_, r);
  }
  // The next message that is not a heartbeat; counts the heartbeats seen.
  bool Next(Json::Value* message, int* heartbeats = nullptr) {
    for (;;) {
      // The deadline is absolute, in monotonic nanoseconds: now plus 20 seconds. Heartbeats are
      // skipped and counted, so callers see only the reply or event.
      if (!ReadJsonFrame(pipe_, message,
                         platform::MonotonicNanos() + 20000000000ull)) {
        return false;
      }
      if (!JsonBool(*message, "heartbeat")) return true;
      if (heartbeats) ++*heartbeats;
    }
  }
  // True when the server ended the connection within a few seconds.
  bool ClosedByServer() {
    std::vector<std::uint8_t> sink;
    bool timed_out = false;
    for (;;) {
      // Drains and discards frames until a read fails; a failure that is not the 5-second timeout
      // means the server closed the pipe.
      if (!ReadFrame(pipe_, &sink, platform::MonotonicNanos() + 5000000000ull,
                     &timed_out)) {
        return !timed_out;
      }
    }
  }
  PipeHandle pipe() const { return pipe_; }

 private:
  PipeHandle pipe_ = platform::kInvalidPipe;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Access access = Access::kAllowed, int access_wait_ms = 60000) {
    testing::UsePrivatePipeFolder();
    Json::Value scenario;
    std::string err;
    ASSERT_TRUE(ParseScenario(DefaultScenarioText(), &scenario, &err));
    scenario["steps"] = Json::Value(Json::arrayValue);
    scenario.removeMember("repeat_from");
    SimSettings settings;
    // A 32 x 24 screen keeps frames at 3072 bytes; check_ms 300 is the delay the check test relies
    // on.
    settings.width = 32;
    settings.height = 24;
    settings.check_ms = 300;
    sim_ = std::make_unique<Simulator>(settings, nullptr);
    ASSERT_TRUE(sim_->LoadScenario(scenario, &err));
    ServerSettings server_settings;
    // 50 ms heartbeats let the tests count several beats within a few hundred milliseconds.
    server_settings.heartbeat_ms = 50;
    server_settings.access = access;
    server_settings.access_wait_ms = access_wait_ms;
    // No protocol log; dialog prompts are collected in prompts_ for the access tests.
    server_ = std::make_unique<Server>(
        sim_.get(), server_settings, nullptr,
        [this](const std::string& line) { prompts_ += line + "\n"; });
    ASSERT_TRUE(server_->Start(ControlPipeName(), &err)) << err;
    sim_->Start();
  }
  // The server stops first, since its client threads call into the simulator it points at.
  void TearDown() override {
    if (server_) server_->Stop();
    if (sim_) sim_->Stop();
  }
  // One command through the tool's own client.
  Json::Value Command(const std::string& cmd,
                      const Json::Value& args = Json::Value()) {
    // A fresh ControlClient per call, so each command also proves a new connection is accepted and
    // greeted.
    ControlClient client;
    std::string code, message;
    EXPECT_TRUE(client.Hello(nullptr, &code, &message)) << message;
    Json::Value reply;
    EXPECT_TRUE(client.Request(cmd, args, &reply)) << cmd;
    return reply;
  }
  // Proof that the server still serves: a fresh client gets its status.
  void ExpectServing() {
    Json::Value reply = Command("status");
    EXPECT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
    EXPECT_EQ(reply["result"]["email"].asString(), "ada@example.com");
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Server> server_;
  std::string prompts_;
};

TEST_F(ServerTest, AnswersHelloThenRequestsWithTheirIds) {
  Start();
  RawClient c;
  // Sent before hello, the request is answered with hello_first and the connection stays open for
  // the hello that follows.
  ASSERT_TRUE(c.Request("1", "status"));
  Json::Value reply;
  ASSERT_TRUE(c.Next(&reply));
  EXPECT_EQ(reply["error"]["code"].asString(), "hello_first");
  Json::Value hello(Json::objectValue);
  hello["client_version"] = kToolVersion;
  hello["protocol"] = 1;
  ASSERT_TRUE(c.Request("1", "hello", hello));
  ASSERT_TRUE(c.Next(&reply));
  // jsoncpp keeps object members sorted by key, so the compact text is stable.
  EXPECT_EQ(CompactJson(reply),
            R"({"id":"1","ok":true,"result":{"access":"allowed",)"
            R"("app_version":"3.7.2-sim","protocol":1}})");
  // Before meeting.create there is no session, which comes back as a failed outcome with its own
  // code.
  ASSERT_TRUE(c.Request("2", "participants"));
  ASSERT_TRUE(c.Next(&reply));
  EXPECT_EQ(CompactJson(reply),
            R"({"error":{"code":"no_session","message":"You are not in a )"
            R"(session"},"id":"2","ok":false})");
  ASSERT_TRUE(c.Request("3", "meeting.create"));
  ASSERT_TRUE(c.Next(&reply));
  EXPECT_EQ(reply["id"].asString(), "3");
  EXPECT_TRUE(reply["ok"].asBool());
}

TEST_F(ServerTest, ScreenReplyIsFollowedByTheFrame) {
  Start();
  Command("meeting.create");
  ControlClient client;
  std::string code, message;
  ASSERT_TRUE(client.Hello(nullptr, &code, &message));
  Json::Value args(Json::objectValue), reply;
  args["participant"] = "p2";
  ASSERT_TRUE(client.Request("screen", args, &reply));
  ASSERT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(client.ReadBinary(&frame));
  // 32 x 24 pixels at 4 bytes each, from the fixture's screen settings.
  EXPECT_EQ(frame.size(), 32u * 24u * 4u);
}

TEST_F(ServerTest, HeartbeatsFlowWhileALongReplyIsDue) {
  Start();
  RawClient c;
  Json::Value hello(Json::objectValue), reply;
  hello["protocol"] = 1;
  ASSERT_TRUE(c.Request("1", "hello", hello));
  ASSERT_TRUE(c.Next(&reply));
  ASSERT_TRUE(c.Request("2", "check"));  // takes 300 ms here
  int heartbeats = 0;
  ASSERT_TRUE(c.Next(&reply, &heartbeats));
  EXPECT_EQ(reply["id"].asString(), "2");
  EXPECT_EQ(reply["result"]["points"].size(), 6u);
  // A 300 ms delay with 50 ms beats allows about five; three leaves room for scheduling.
  EXPECT_GE(heartbeats, 3);
}

TEST_F(ServerTest, EveryStreamSeesAChangeMadeByAnotherClient) {
  Start();
  Command("meeting.create");
  std::vector<std::unique_ptr<ControlClient>> followers;
  // Two plain event streams and one chat stream, opened by chat.read with follow set.
  const char* const kStreams[] = {"events", "events", "chat.read"};
  for (const char* command : kStreams) {
    auto client = std::make_unique<ControlClient>();
    std::string code, message;
    ASSERT_TRUE(client->Hello(nullptr, &code, &message));
    Json::Value args(Json::objectValue), reply;
    if (std::string(command) == "chat.read") args["follow"] = true;
    ASSERT_TRUE(client->Request(command, args, &reply));
    ASSERT_TRUE(reply["ok"].asBool());
    followers.push_back(std::move(client));
  }
  Json::Value text(Json::objectValue);
  text["text"] = "seen by all";
  text["code_block"] = false;
  // Sent from a fourth connection, so every follower sees a change it did not make.
  ASSERT_TRUE(Command("chat.send", text)["ok"].asBool());
  for (auto& follower : followers) {
    Json::Value event;
    ASSERT_TRUE(follower->NextEvent(&event));
    EXPECT_EQ(event["type"].asString(), "chat");
    EXPECT_EQ(event["message"]["text"].asString(), "seen by all");
  }
  // The chat stream gets only chat and the end of the session.
  ASSERT_TRUE(Command("meeting.end")["ok"].asBool());
  Json::Value event;
  // followers[2] is the chat.read stream.
  ASSERT_TRUE(followers[2]->NextEvent(&event));
  EXPECT_EQ(event["type"].asString(), "session_ended");
}

TEST_F(ServerTest, HostileClientsLoseOnlyTheirOwnConnection) {
  Start();
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Length 6 covering "hello" plus a NUL: not JSON at all.
  const std::string not_json = std::string("\x06\0\0\0hello\0", 10);
  // Length 3: "42" then a NUL, valid JSON that is no object.
  const std::string not_object = std::string(
      "\x03\0\0\0"
      "42\0",
      7);
  // Length 11: a ten-byte object without cmd, plus a NUL.
  const std::string no_command =
      std::string("\x0b\0\0\0", 4) + R"({"id":"1"})" + std::string(1, '\0');
  // 0x7fffffff and 0x80000000 both exceed kMaxRequestBytes as unsigned lengths, and zero is
  // refused outright; none of these gets a payload read.
  const Case kCases[] = {
      {"garbage", not_json},
      {"a JSON value that is no object", not_object},
      {"an object that is no request", no_command},
      {"a 2 GiB announcement", std::string("\xff\xff\xff\x7f", 4)},
      {"a zero length", std::string(4, '\0')},
      {"a negative length", std::string("\0\0\0\x80", 4)},
  };
  for (const Case& c : kCases) {
    RawClient hostile;
    ASSERT_TRUE(hostile.Send(c.bytes)) << c.what;
    // Each case must close only the hostile connection; a fresh client right after must still be
    // served.
    EXPECT_TRUE(hostile.ClosedByServer()) << c.what;
    ExpectServing();
  }
  // One that vanishes in the middle of a frame, and one in a stream.
  {
    // Announces 64 bytes, sends five, then closes, so the server sees the end mid-frame.
    RawClient vanishing;
    ASSERT_TRUE(vanishing.Send(std::string("\x40\0\0\0{\"id\"", 9)));
  }
  {
    RawClient streaming;
    Json::Value hello(Json::objectValue), reply;
    hello["protocol"] = 1;
    ASSERT_TRUE(streaming.Request("1", "hello", hello));
    ASSERT_TRUE(streaming.Next(&reply));
    // After the events reply this client closes while its stream is open.
    ASSERT_TRUE(streaming.Request("2", "events"));
    ASSERT_TRUE(streaming.Next(&reply));
  }
  platform::SleepMillis(200);  // the stream notices at its next heartbeat
  ExpectServing();
}

TEST_F(ServerTest, DeniedAccessRefusesEveryCommandButHello) {
  Start(Access::kDenied);
  ControlClient client;
  Json::Value hello, reply;
  std::string code, message;
  ASSERT_TRUE(client.Hello(&hello, &code, &message));
  // hello is answered even when access is denied.
  EXPECT_EQ(hello["result"]["access"].asString(), "denied");
  ASSERT_TRUE(client.Request("status", Json::Value(), &reply));
  EXPECT_EQ(reply["error"]["code"].asString(), "not_authorized");
}

TEST_F(ServerTest, AskedAccessWaitsForTheTerminalWithHeartbeats) {
  Start(Access::kAsk);
  RawClient c;
  Json::Value hello(Json::objectValue), reply;
  hello["protocol"] = 1;
  ASSERT_TRUE(c.Request("1", "hello", hello));
  ASSERT_TRUE(c.Next(&reply));
  // hello does not open the dialog; the next command does.
  EXPECT_EQ(reply["result"]["access"].asString(), "unset");
  ASSERT_TRUE(c.Request("2", "status"));
  // Answers the dialog 300 ms later, while the status request waits with heartbeats.
  std::thread answer([this] {
    platform::SleepMillis(300);
    server_->TerminalLine("y");
  });
  int heartbeats = 0;
  ASSERT_TRUE(c.Next(&reply, &heartbeats));
  answer.join();
  EXPECT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
  // 300 ms of waiting at 50 ms beats; two leaves room for scheduling.
  EXPECT_GE(heartbeats, 2);
  EXPECT_NE(prompts_.find("Allow it?"), std::string::npos);
  // Decided once for every later client.
  ControlClient later;
  Json::Value later_hello;
  std::string code, message;
  // The answer is kept in decision_, so a later client is allowed without a dialog.
  ASSERT_TRUE(later.Hello(&later_hello, &code, &message));
  EXPECT_EQ(later_hello["result"]["access"].asString(), "allowed");
}

TEST_F(ServerTest, AnUnansweredDialogRefusesAndAsksAgainNextTime) {
  // A 200 ms dialog wait makes the first status time out unanswered.
  Start(Access::kAsk, 200);
  Json::Value reply = Command("status");
  // The timeout refuses only this request; decision_ stays unset, so the next command opens the
  // dialog again.
  EXPECT_EQ(reply["error"]["code"].asString(), "not_authorized");
  // Answered within the second dialog's 200 ms, so this refusal is kept for later clients.
  std::thread answer([this] {
    platform::SleepMillis(100);
    server_->TerminalLine("no");
  });
  reply = Command("status");
  answer.join();
  EXPECT_EQ(reply["error"]["code"].asString(), "not_authorized");
  ControlClient later;
  Json::Value hello;
  std::string code, message;
  ASSERT_TRUE(later.Hello(&hello, &code, &message));
  EXPECT_EQ(hello["result"]["access"].asString(), "denied");
}

TEST_F(ServerTest, StopEndsEveryConnection) {
  Start();
  RawClient idle;  // connected, never says anything
  ControlClient stream;
  std::string code, message;
  ASSERT_TRUE(stream.Hello(nullptr, &code, &message));
  Json::Value reply;
  ASSERT_TRUE(stream.Request("events", Json::Value(), &reply));
  // Gives the server time to enter the stream before it is stopped.
  platform::SleepMillis(50);
  server_->Stop();
  Json::Value event;
  EXPECT_FALSE(stream.NextEvent(&event));
  // The idle client's blocked read is released by Stop's cancel and sees the pipe closed, not a
  // timeout.
  EXPECT_TRUE(idle.ClosedByServer());
  ControlClient after;
  // The listener is closed, so a new connection fails.
  EXPECT_FALSE(after.Connect());
}

}  // namespace
}  // namespace kalmet::sim
