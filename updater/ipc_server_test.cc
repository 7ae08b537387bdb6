// The pipe server with a handler of the test's own: what runs under the
// handler lock and what after it, and whose account a client's lines are.

#include "updater/ipc_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "control/framing.h"
#include "logging/logging_utils.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"

namespace kalmet {
namespace {

constexpr char kPipe[] = "Kalmet_IPC_Server_Test";

std::uint64_t After(int milliseconds) {
  return platform::MonotonicNanos() +
         static_cast<std::uint64_t>(milliseconds) * 1000000u;
}

class IPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = platform::MakeTempFolder("kalmet-ipc-server-test");
    ASSERT_FALSE(folder_.empty());
    platform::SetEnvironmentValue("KALMET_PIPE_DIR", folder_.c_str());
  }

  platform::PipeHandle Connect() {
    platform::PipeHandle pipe = platform::kInvalidPipe;
    EXPECT_EQ(platform::PipeOpen(kPipe, &pipe), platform::PipeStatus::kOk);
    return pipe;
  }

  static Json::Value Ask(const std::string& what) {
    Json::Value message(Json::objectValue);
    message["what"] = what;
    return message;
  }

  std::string folder_;
};

// A reply goes out before the handler's follow-up runs, and that follow-up
// runs with the handler lock released: another client is answered while it
// lasts. Its result closes the connection.
TEST_F(IPCServerTest, FollowUpRunsAfterTheReplyWithoutTheHandlerLock) {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  bool follow_up_ran = false;
  IPCServer server([&](const IPCClient& client, const Json::Value& message) {
    IPCResponse response;
    response.reply = Json::Value(Json::objectValue);
    (*response.reply)["echo"] = message["what"];
    if (message["what"] == "long") {
      response.then = [&] {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return released; });
        follow_up_ran = true;
        return false;
      };
    }
    return response;
  });
  IPCServerOptions options;
  options.pipe_name = kPipe;
  server.Start(options);
  ASSERT_FALSE(server.stopped());

  const platform::PipeHandle slow = Connect();
  ASSERT_TRUE(WriteJsonFrame(slow, Ask("long")));
  Json::Value reply;
  ASSERT_TRUE(ReadJsonFrame(slow, &reply, After(5000)));
  EXPECT_EQ(reply["echo"], "long");

  const platform::PipeHandle other = Connect();
  ASSERT_TRUE(WriteJsonFrame(other, Ask("quick")));
  ASSERT_TRUE(ReadJsonFrame(other, &reply, After(5000)))
      << "held up by another client's follow-up";
  EXPECT_EQ(reply["echo"], "quick");
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_FALSE(follow_up_ran);
    released = true;
    changed.notify_all();
  }
  // The follow-up's false closes the slow client's connection.
  EXPECT_FALSE(ReadJsonFrame(slow, &reply, After(5000)));
  EXPECT_TRUE(follow_up_ran);
  platform::PipeClose(slow);
  platform::PipeClose(other);
  server.Stop();
}

// The handler learns the client's account, and the lines logged while it
// handles that client are charged to it.
TEST_F(IPCServerTest, HandlerRunsOnTheClientsAccount) {
  std::uint32_t seen = 12345;
  bool scoped = false;
  std::uint32_t scope = 0;
  IPCServer server([&](const IPCClient& client, const Json::Value& message) {
    seen = client.account;
    scoped = ScopedLogAccount::Current(&scope);
    IPCResponse response;
    response.reply = Json::Value(Json::objectValue);
    return response;
  });
  IPCServerOptions options;
  options.pipe_name = kPipe;
  server.Start(options);
  const platform::PipeHandle pipe = Connect();
  ASSERT_TRUE(WriteJsonFrame(pipe, Ask("who")));
  Json::Value reply;
  ASSERT_TRUE(ReadJsonFrame(pipe, &reply, After(5000)));
  EXPECT_EQ(seen, platform::CurrentSessionId());
  EXPECT_TRUE(scoped);
  EXPECT_EQ(scope, seen);
  platform::PipeClose(pipe);
  server.Stop();
}

}  // namespace
}  // namespace kalmet
