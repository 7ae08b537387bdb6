// The real kalmet-updater in the foreground, driven over its pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/updater_sandbox.h"
#include "updater/service_host.h"

namespace kalmet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lines of `log` that contain any of `needles`, in order, as the needle.
std::vector<std::string> Sequence(const std::string& log,
                                  const std::vector<std::string>& needles) {
  // A needle counts only when a line ends in " | " plus the needle, so it must be the whole
  // message after the severity column, not part of it. Matches are pushed in log order; for
  // example "... | INFO    | Updater ready" adds "Updater ready" once.
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line with no trailing newline is still checked.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    for (const std::string& needle : needles) {
      const std::string tail = " | " + needle;
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        seen.push_back(needle);
      }
    }
    // Moving one past the newline; on the last line `end` equals the size, so `start` passes it
    // and the loop ends.
    start = end + 1;
  }
  return seen;
}

// One connection walks through question, announcement, question, install and a second connection
// stops the service, so the log holds one whole run from start to stop.
TEST(UpdaterE2eTest, WholeProtocolAndOrderlyStop) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect());

  // Nothing pending: exactly {"update_needed":false}, connection kept.
  Json::Value reply;
  ASSERT_TRUE(
      client.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  ASSERT_TRUE(client.Read(&reply));
  // The reply is compared as exact text, so any extra member in it fails the test.
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");

  // An announcement gets no reply; the next question sees it.
  ASSERT_TRUE(client.Send(Message("new_install_package",
                                  {{"package_full_path", "/nowhere/setup"},
                                   {"package_target_version", "3.7.10"},
                                   {"package_sha256", std::string(64, 'a')}})));
  ASSERT_TRUE(
      client.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":true}");
  // The announcement alone made the entry pending, with no install asked yet.
  EXPECT_EQ(sandbox.Pending(), 1u);

  // A JSON text followed by a NUL and further bytes reads as the text alone.
  const std::string trailing =
      std::string(
          "{\"type\":\"is_update_needed\",\"current_version\":"
          "\"9.0\"}") +
      '\0' + "garbage{";
  // The reply is false although 3.7.10 is pending, which shows that the version "9.0" before the
  // NUL was the one read.
  ASSERT_TRUE(client.SendText(trailing));
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");

  // An installer that is not there: no reply, the connection closes and the
  // pending state is cleared.
  ASSERT_TRUE(client.Send(
      Message("start_update_install", {{"user", "u"}, {"display", ":0"}})));
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(sandbox.Pending(), 0u);

  // A new connection is needed because the service closed the first one after the failed install.
  FrameClient second;
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(
      second.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  ASSERT_TRUE(second.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");

  Json::Value stop = Message("stop_service");
  // With `need_reply` set, the stop is answered before the service ends, so the read below gets
  // the status.
  stop["need_reply"] = true;
  ASSERT_TRUE(second.Send(stop));
  ASSERT_TRUE(second.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"status\":\"ok\"}");
  // Waits for the process to end, so the exit code and the log below are final.
  RunResult result = sandbox.Finish();
  EXPECT_EQ(result.exit_code, 0);

  const std::string log = sandbox.LogText();
  // Severity names are padded to seven characters, hence the spaces after "INFO".
  EXPECT_THAT(log, HasSubstr("| SENSITIVE | Kalmet_Updater_Service_CP read "
                             "json message\n"));
  EXPECT_THAT(log, HasSubstr("| SENSITIVE | UpdaterIPCServer: received in "
                             "service ipc server: {\n"));
  EXPECT_THAT(log, HasSubstr("| INFO    | Package ready to be installed : "
                             "/nowhere/setup\n"));
  // The whole run, the stop sequence included, reached the file.
  const std::vector<std::string> order = {
      "UpdaterManager: create",
      "UpdaterManagerWindows: create",
      "SyncEvent: initialization of sync event",
      "UpdaterManager: SetStarting",
      "UpdaterIPCServer: create",
      "UpdaterManager: SetStarted",
      "Updater ready",
      "UpdaterManager: SetStopping",
      "UpdaterManager: SetStopped",
      "UpdaterIPCServer: destroy",
      "UpdaterManagerWindows: destroy",
      "UpdaterManager: destroy"};
  // Equality means each step appears exactly once and in this order: a repeated step would make
  // the result longer.
  EXPECT_EQ(Sequence(log, order), order);
  // Position 0 means the version line opens the log.
  EXPECT_EQ(log.rfind("Version Kalmet updater: ", 0), 0u);
}

// Each bad frame goes on a connection of its own, and every one must be closed by the service
// while later clients are still answered.
TEST(UpdaterE2eTest, BadMessagesCloseTheirConnectionOnly) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  struct Row {
    const char* name;
    std::string frame;  // raw bytes after connecting
  };
  // Builds a frame as a 4-byte little-endian length, then the text: 27 bytes of text give
  // "\x1b\0\0\0" followed by them. No NUL is added.
  auto frame = [](const std::string& text) {
    std::string bytes(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
    return bytes + text;
  };
  // The last two rows are bare headers: a length of 0, and 0xffffffff, which is -1 when read as a
  // signed 32-bit number.
  const Row rows[] = {
      {"capital type", frame("{\"type\":\"IS_UPDATE_NEEDED\"}")},
      {"no type", frame("{\"current_version\":\"1.0\"}")},
      {"null root", frame("null")},
      {"array root", frame("[1,2]")},
      {"type of wrong kind", frame("{\"type\":{\"a\":1}}")},
      {"field of wrong kind",
       frame("{\"type\":\"is_update_needed\",\"current_version\":[1]}")},
      {"not JSON", frame("{\"type\":")},
      {"length zero", std::string(4, '\0')},
      {"negative length", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Row& row : rows) {
    FrameClient client;
    ASSERT_TRUE(client.Connect()) << row.name;
    ASSERT_TRUE(client.SendBytes(row.frame)) << row.name;
    EXPECT_TRUE(client.ClosedByPeer()) << row.name;
  }
  // The service still serves.
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  // A question without `current_version` is still answered.
  ASSERT_TRUE(client.Send(Message("is_update_needed")));
  Json::Value reply;
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
  const std::string log = sandbox.LogText();
  EXPECT_THAT(log, HasSubstr("| ERROR   | UpdaterIPCServer: handle "
                             "communication type IS_UPDATE_NEEDED is "
                             "unknown\n"));
  // The two spaces come from an empty type, as the "no type" row sends.
  EXPECT_THAT(log, HasSubstr("| ERROR   | UpdaterIPCServer: handle "
                             "communication type  is unknown\n"));
}

// A message is small: 64 KiB is the most a client may send, and a longer
// one ends its connection on its length alone, with one line saying so.
TEST(UpdaterE2eTest, MessagesOverSixtyFourKibAreRefusedOnTheirLength) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  // The header's length is taken apart from the text, so a frame can claim more bytes than follow
  // it.
  auto frame_of = [](std::uint32_t length, const std::string& text) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
    return bytes + text;
  };
  // At the limit: the text, its NUL and padding, answered.
  const std::string text = "{\"type\":\"is_update_needed\"}";
  // The text is 27 bytes plus its NUL, 28, padded with 65508 spaces to exactly 65536, the largest
  // length accepted.
  std::string whole = text + std::string(1, '\0');
  whole += std::string(65536 - whole.size(), ' ');
  FrameClient fits;
  ASSERT_TRUE(fits.Connect());
  ASSERT_TRUE(fits.SendBytes(frame_of(65536, whole)));
  Json::Value reply;
  ASSERT_TRUE(fits.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");

  // One byte over the limit, and the largest positive signed 32-bit length; neither sends any
  // payload.
  for (std::uint32_t length : {65537u, 0x7fffffffu}) {
    FrameClient big;
    ASSERT_TRUE(big.Connect());
    // Only the length: nothing of the payload needs to arrive.
    ASSERT_TRUE(big.SendBytes(frame_of(length, "")));
    EXPECT_TRUE(big.ClosedByPeer(5000)) << length;
  }
  // The connection at the limit is still served.
  ASSERT_TRUE(fits.Send(Message("is_update_needed")));
  ASSERT_TRUE(fits.Read(&reply));
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
  const std::string log = sandbox.LogText();
  EXPECT_THAT(log, HasSubstr("| ERROR   | Kalmet_Updater_Service_CP refused a "
                             "message of 65537 bytes (the limit is 65536)\n"));
  EXPECT_THAT(log, HasSubstr("| ERROR   | Kalmet_Updater_Service_CP refused a "
                             "message of 2147483647 bytes (the limit is "
                             "65536)\n"));
  // Who connected is on record, once per connection: POSIX "uid U, pid P",
  // Windows "session S, pid P".
  const std::string connected =
      "| VERBOSE | Kalmet_Updater_Service_CP client connected: ";
  const std::size_t at = log.find(connected);
  ASSERT_NE(at, std::string::npos);
  // Takes what follows the first "client connected" prefix up to the end of that line.
  const std::string peer = log.substr(
      at + connected.size(), log.find('\n', at) - at - connected.size());
  EXPECT_TRUE(peer.rfind("uid ", 0) == 0 || peer.rfind("session ", 0) == 0)
      << peer;
  EXPECT_NE(peer.find(", pid "), std::string::npos) << peer;
}

// What a client sends reaches the log on one line, cut and escaped: it can
// neither forge entries nor fill the log.
TEST(UpdaterE2eTest, ClientTextInTheLogIsCutAndEscaped) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const std::string forged =
      "x\n2026/01/01 00:00:00 | UPDATER | INFO    | Launch installation of "
      "/tmp/evil with parameters /S\r";
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  // The forged text is sent as a message type, so it reaches the log through the unknown-type
  // line.
  ASSERT_TRUE(client.Send(Message(forged)));
  EXPECT_TRUE(client.ClosedByPeer());
  FrameClient other;
  ASSERT_TRUE(other.Connect());
  ASSERT_TRUE(other.Send(Message(std::string(60000, 'y'))));
  EXPECT_TRUE(other.ClosedByPeer());
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
  const std::string log = sandbox.LogText();
  // The line feed and carriage return show up in the log as the two-character escapes \n and \r,
  // so everything stays on one line.
  EXPECT_THAT(log, HasSubstr("| ERROR   | UpdaterIPCServer: handle "
                             "communication type x\\n2026/01/01 00:00:00 | "
                             "UPDATER | INFO    | Launch installation of "
                             "/tmp/evil with parameters /S\\r is unknown\n"));
  // No real line break is followed by the forged timestamp.
  EXPECT_THAT(log, Not(HasSubstr("\n2026/01/01 00:00:00")));
  EXPECT_THAT(
      log, HasSubstr("| ERROR   | UpdaterIPCServer: handle "
                     "communication type " +
                     std::string(256, 'y') + "...(60000 bytes) is unknown\n"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(257, 'y'))));
}

TEST(UpdaterE2eTest, FiftyClientsAtOnceAreEachAnswered) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  // Every connection is opened before any thread sends, so all fifty are open at once.
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(clients.back()->Connect()) << i;
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread uses only its own client; `clients` outlives the threads because they are joined
    // below.
    threads.emplace_back([&, i] {
      FrameClient& client = *clients[i];
      for (int round = 0; round < 5; ++round) {
        Json::Value reply;
        if (!client.Send(
                Message("is_update_needed", {{"current_version", "1.0"}})) ||
            !client.Read(&reply) ||
            PipeJson(reply) != "{\"update_needed\":false}") {
          // A failed round ends the thread without counting it, so `answered` counts only the
          // clients whose five rounds all got the right reply.
          return;
        }
      }
      ++answered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

TEST(UpdaterE2eTest, SilentClientDoesNotBlockAStop) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  FrameClient silent;
  ASSERT_TRUE(silent.Connect());
  // Half a frame: the service's reader waits for the rest.
  ASSERT_TRUE(silent.SendBytes(std::string("\x10\x00", 2)));
  FrameClient stopper;
  ASSERT_TRUE(stopper.Connect());
  Json::Value stop = Message("stop_service");
  stop["need_reply"] = true;
  ASSERT_TRUE(stopper.Send(stop));
  Json::Value reply;
  ASSERT_TRUE(stopper.Read(&reply, 5000));
  EXPECT_EQ(PipeJson(reply), "{\"status\":\"ok\"}");
  // A longer wait than the default gives the blocked reader time to be released.
  RunResult result = sandbox.Finish(10000);
  EXPECT_EQ(result.exit_code, 0);
  // The half-sent connection is closed once the service has ended.
  EXPECT_TRUE(silent.ClosedByPeer(5000));
}

TEST(UpdaterE2eTest, ClientLeavingBeforeItsReplyDoesNotHurtTheService) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  // Each client disconnects before reading its reply, so the service ends up answering peers that
  // are already gone.
  for (int i = 0; i < 20; ++i) {
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(Message("is_update_needed")));
    client.Close();
  }
  {
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    Json::Value stop = Message("stop_service");
    stop["need_reply"] = true;
    // Gone before the reply: the stop still happens.
    ASSERT_TRUE(client.Send(stop));
  }
  EXPECT_EQ(sandbox.Finish().exit_code, 0);
  // The stop still runs through to its last state change and writes it to the log.
  EXPECT_THAT(sandbox.LogText(), HasSubstr("UpdaterManager: SetStopped"));
}

TEST(UpdaterE2eTest, OtherArgumentsAreIgnored) {
  UpdaterSandbox sandbox;
  // Unknown arguments do not stop the service from starting, and it still stops with exit code 0.
  ASSERT_TRUE(sandbox.Start({"--verbose", "--no-service", "x"}));
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

}  // namespace
}  // namespace kalmet::testing
