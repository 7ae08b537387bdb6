// The real kalmet-updater killed (SIGKILL) at random points while clients
// announce packages, each announcement writing several registry values: the
// key file is always a whole key, and a service started again beside the
// stale socket serves. Also a client that stops reading its answers holds up
// no other client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/updater_sandbox.h"

namespace kalmet::testing {
namespace {

constexpr char kKeyFile[] =
    "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Kalmet/Updater.json";

// What client `c` announces in its `n`-th message.
std::string AnnouncedPath(int c, int n) {
  return "/pkg/" + std::to_string(c) + "/" + std::to_string(n) + "/" +
         std::string(static_cast<std::size_t>(n % 200), 'p');
}
std::string AnnouncedVersion(int c, int n) {
  return std::to_string(c) + ".8." + std::to_string(n);
}
std::string AnnouncedSha(int c, int n) {
  return std::string(64, static_cast<char>('a' + (c + n) % 6));
}

// The key file must be one whole key: a strict JSON object whose values are
// all of the right form, the strings being ones some client announced.
void ExpectWholeKey(const std::string& text, int clients, int announced) {
  Json::Value values;
  ASSERT_TRUE(ParseJsonStrict(text.data(), text.data() + text.size(), &values))
      << "not JSON: " << text;
  ASSERT_TRUE(values.isObject()) << text;
  std::set<std::string> paths, versions, shas;
  for (int c = 0; c < clients; ++c) {
    for (int n = 0; n < announced; ++n) {
      paths.insert(AnnouncedPath(c, n));
      versions.insert(AnnouncedVersion(c, n));
      shas.insert(AnnouncedSha(c, n));
    }
  }
  const struct {
    const char* name;
    const std::set<std::string>* known;
  } strings[] = {{"InstallerPath", &paths},
                 {"InstallerTargetVersion", &versions},
                 {"InstallerSha256", &shas}};
  for (const auto& s : strings) {
    const Json::Value& v = values[s.name];
    if (v.isNull()) continue;  // killed before the first announcement
    EXPECT_EQ(v["type"], "REG_SZ") << text;
    ASSERT_TRUE(v["data"].isString()) << text;
    EXPECT_EQ(s.known->count(v["data"].asString()), 1u) << text;
  }
  const Json::Value& pending = values["PendingUpdate"];
  if (!pending.isNull()) {
    EXPECT_EQ(pending["type"], "REG_DWORD") << text;
    EXPECT_TRUE(pending["data"] == 0 || pending["data"] == 1) << text;
  }
}

// Asks whether an update is needed; true when an answer came.
bool Answers(FrameClient* client) {
  Json::Value reply;
  return client->Send(
             Message("is_update_needed", {{"current_version", "1.0"}})) &&
         client->Read(&reply) && reply.isObject() &&
         reply["update_needed"].isBool();
}

TEST(UpdaterKilledPosix, KeyFileStaysWholeAndTheServiceRestarts) {
  UpdaterSandbox sandbox;
  const std::string key_file = sandbox.root() + kKeyFile;
  const std::string socket_file = sandbox.pipe_dir() + "/" + kUpdaterPipe;
  constexpr int kClients = 3;
  constexpr int kAnnouncements = 400;
  std::mt19937 random(1216);
  const int kRuns = 8;
  for (int run = 0; run < kRuns; ++run) {
    const int delay_ms = static_cast<int>(random() % 120);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed " +
                 std::to_string(delay_ms) + " ms into the announcements");
    Child service;
    ASSERT_TRUE(
        service.Start({KALMET_UPDATER_BINARY, "--no-service"}, sandbox.Env()));
    {
      // From the second run on this start found the killed one's socket.
      FrameClient probe;
      ASSERT_TRUE(probe.Connect());
      ASSERT_TRUE(Answers(&probe)) << "a restarted service does not answer";
    }
    // Connected before the clock starts, so that no client is still
    // trying to connect when the service dies.
    std::vector<std::unique_ptr<FrameClient>> connected;
    for (int c = 0; c < kClients; ++c) {
      connected.push_back(std::make_unique<FrameClient>());
      ASSERT_TRUE(connected.back()->Connect());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        FrameClient& client = *connected[c];
        for (int n = 0; n < kAnnouncements && !stop; ++n) {
          if (!client.Send(
                  Message("new_install_package",
                          {{"package_full_path", AnnouncedPath(c, n)},
                           {"package_target_version", AnnouncedVersion(c, n)},
                           {"package_sha256", AnnouncedSha(c, n)}}))) {
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_EQ(kill(static_cast<pid_t>(service.process_id()), SIGKILL), 0);
    service.Wait();
    stop = true;
    for (std::thread& t : clients) t.join();

    std::string text;
    ASSERT_EQ(platform::ReadWholeFile(key_file, &text),
              platform::ReadStatus::kOk);
    ExpectWholeKey(text, kClients, kAnnouncements);
    struct stat info {};
    EXPECT_EQ(lstat(socket_file.c_str(), &info), 0)
        << "the killed service's socket should be left behind";
  }
  // The last start after a kill: it serves and stops cleanly.
  ASSERT_TRUE(sandbox.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(Answers(&client));
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

// A raw connection to the service's socket, without blocking.
int ConnectNonBlocking(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A client asks and asks without reading an answer until the service, its
// answers to it piling up unread, stops taking its questions. Others are
// served meanwhile, and once it goes the service stops cleanly.
TEST(UpdaterKilledPosix, AClientThatStopsReadingHoldsUpNoOther) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const int greedy =
      ConnectNonBlocking(sandbox.pipe_dir() + "/" + kUpdaterPipe);
  ASSERT_GE(greedy, 0);
  const std::vector<std::uint8_t> question = EncodeJsonFrame(
      Message("is_update_needed", {{"current_version", "1.0"}}));
  std::size_t offset = 0;
  long sent = 0;
  for (;;) {
    const ssize_t n = send(greedy, question.data() + offset,
                           question.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset = (offset + static_cast<std::size_t>(n)) % question.size();
      if (offset == 0) ++sent;
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        << std::strerror(errno);
    // Full: once it stays full for a while the service no longer reads.
    pollfd p = {greedy, POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) break;
  }
  ASSERT_GT(sent, 100);

  FrameClient other;
  ASSERT_TRUE(other.Connect());
  EXPECT_TRUE(Answers(&other));
  close(greedy);
  EXPECT_TRUE(Answers(&other)) << sandbox.LogText();
  EXPECT_EQ(sandbox.StopService().exit_code, 0);
}

}  // namespace
}  // namespace kalmet::testing
