// A root service opening the files a client names with that client's ids:
// the client's permissions and the kernel's link rules decide, on the
// opening thread only, and the thread is root again afterwards.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/peer_identity.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr uid_t kClient = 4242;
constexpr gid_t kShared = 4300;  // a group the client may be given
constexpr char kPipe[] = "kalmet-peer-identity-test";
constexpr char kAbc[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(
      getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// The thread is the service again: root's file ids and its own groups.
void ExpectOwnIdentity(const std::vector<gid_t>& groups) {
  EXPECT_EQ(setfsuid(-1), 0);
  EXPECT_EQ(setfsgid(-1), 0);
  EXPECT_EQ(Groups(), groups);
}

// A client of uid 4242 with `groups`, connected to the service's pipe; its
// identity as the service takes it. The client stays connected until the
// fixture goes.
class PeerClient {
 public:
  PeerClient(const std::string& folder, const std::vector<gid_t>& groups) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = folder + "/" + kPipe;
    std::strncpy(address.sun_path, socket_path.c_str(),
                 sizeof(address.sun_path) - 1);
    pid_ = fork();
    if (pid_ == 0) {
      // System calls only: this process has other threads' locks.
      const bool changed =
          syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
          syscall(SYS_setgid, kClient) == 0 &&
          syscall(SYS_setuid, kClient) == 0;
      // Connected whatever happened, so that the accept never waits in vain.
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
              0 ||
          !changed) {
        _exit(4);
      }
      char byte = 0;
      if (write(fd, &byte, 1) != 1) _exit(5);
      while (read(fd, &byte, 1) > 0) {
      }
      _exit(0);
    }
  }
  ~PeerClient() {
    if (server_ != kInvalidPipe) PipeServerClose(server_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }

  // Accepts the client on `listener` and takes its identity.
  std::unique_ptr<PeerIdentity> Take(PipeListener* listener) {
    if (pid_ < 0 || listener->Accept(&server_) != PipeStatus::kOk) {
      return nullptr;
    }
    char byte = 0;
    std::size_t got = 0;
    if (PipeRead(server_, &byte, 1, &got) != PipeStatus::kOk) return nullptr;
    std::string why;
    auto identity = TakePipePeerIdentity(server_, &why);
    EXPECT_NE(identity, nullptr) << why;
    return identity;
  }

 private:
  pid_t pid_ = -1;
  PipeHandle server_ = kInvalidPipe;
};

class PeerIdentityPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
    // Folders the client may reach: the pipe's and the files'.
    pipes_ = MakeTempFolder("kalmet-peer-pipes");
    files_ = MakeTempFolder("kalmet-peer-files");
    ASSERT_EQ(chmod(pipes_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
    SetEnvironmentValue("KALMET_PIPE_DIR", pipes_.c_str());
    ASSERT_EQ(listener_.Listen(kPipe, PipeListenOptions()), PipeStatus::kOk);
    // The client's own folder, where it may make links.
    own_ = files_ + "/own";
    ASSERT_EQ(mkdir(own_.c_str(), 0755), 0);
    ASSERT_EQ(chown(own_.c_str(), kClient, kClient), 0);
    Make("public", 0644, 0);
    Make("secret", 0600, 0);
    Make("shared", 0640, kShared);
    ASSERT_EQ(symlink((files_ + "/secret").c_str(), (own_ + "/link").c_str()),
              0);
    ASSERT_EQ(lchown((own_ + "/link").c_str(), kClient, kClient), 0);
    copies_.copy_folder = MakeTempFolder("kalmet-peer-copies") + "/Installers";
    groups_ = Groups();
  }
  void TearDown() override { listener_.Close(); }

  void Make(const std::string& name, mode_t mode, gid_t group) {
    const std::string path = files_ + "/" + name;
    ASSERT_TRUE(WriteWholeFile(path, "abc"));
    ASSERT_EQ(chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::string pipes_, files_, own_;
  PipeListener listener_;
  HoldOptions copies_;
  std::vector<gid_t> groups_;
};

// More groups than the first ask for them holds.
std::vector<gid_t> ManyGroups() {
  std::vector<gid_t> groups;
  for (gid_t group = kShared + 99; group >= kShared; --group) {
    groups.push_back(group);
  }
  return groups;
}

TEST_F(PeerIdentityPosixTest, AClientsFilesAreOpenedWithItsRightsOnly) {
  const struct {
    const char* name;
    std::vector<gid_t> groups;
    const char* file;
    bool taken;
  } rows[] = {
      {"a file all may read", {}, "public", true},
      {"root's own file", {}, "secret", false},
      {"the client's link to root's file", {}, "own/link", false},
      {"a group file, not in the group", {}, "shared", false},
      {"a group file, in the group", {kShared}, "shared", true},
      {"root's own file, in another group", {kShared}, "secret", false},
      {"a group file, among 100 groups", ManyGroups(), "shared", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PeerClient client(pipes_, row.groups);
    auto identity = client.Take(&listener_);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(
        identity->description(),
        "uid 4242, gid 4242, " + std::to_string(row.groups.size()) + " groups");
    HoldOptions options = copies_;
    options.identity = identity.get();
    std::string why, digest;
    auto held = HoldInstaller(files_ + "/" + row.file, options, &why);
    ExpectOwnIdentity(groups_);
    if (!row.taken) {
      EXPECT_EQ(held, nullptr);
      EXPECT_EQ(why, "cannot open the installer: Permission denied");
      // The service itself could: only the client's rights refused it.
      EXPECT_NE(HoldInstaller(files_ + "/" + row.file, copies_, &why), nullptr)
          << why;
      continue;
    }
    ASSERT_NE(held, nullptr) << why;
    ASSERT_TRUE(held->ComputeSha256(&digest, &why));
    EXPECT_EQ(digest, kAbc);
  }
}

TEST_F(PeerIdentityPosixTest, ASignatureTheClientMayNotReadIsNotRead) {
  // Root's own signature file beside an installer the client may read.
  ASSERT_TRUE(WriteWholeFile(files_ + "/public.p7s", "not a signature"));
  ASSERT_EQ(chmod((files_ + "/public.p7s").c_str(), 0600), 0);
  PeerClient client(pipes_, {});
  auto identity = client.Take(&listener_);
  ASSERT_NE(identity, nullptr);
  HoldOptions options = copies_;
  options.identity = identity.get();
  std::string why;
  auto held = HoldInstaller(files_ + "/public", options, &why);
  ASSERT_NE(held, nullptr) << why;
  ExpectOwnIdentity(groups_);
  // Made readable later: it was read, as the client, when the installer was
  // taken.
  ASSERT_EQ(chmod((files_ + "/public.p7s").c_str(), 0644), 0);
  EXPECT_FALSE(held->VerifySignature(TrustPolicy{"Kalmet", "", ""}, &why));
  EXPECT_EQ(why, "cannot open the signature: Permission denied");
}

TEST_F(PeerIdentityPosixTest, OnlyTheActingThreadTakesOnTheClientsRights) {
  PeerClient client(pipes_, {});
  auto identity = client.Take(&listener_);
  ASSERT_NE(identity, nullptr);
  const std::string secret = files_ + "/secret";
  std::mutex lock;
  std::condition_variable changed;
  int step = 0;  // 1: the thread acts as the client; 2: the main thread read
  int as_client = -1, after = -1;
  std::thread acting([&] {
    ActAsPeer peer(*identity);
    EXPECT_TRUE(peer.ok()) << peer.why();
    EXPECT_EQ(setfsuid(-1), static_cast<int>(kClient));
    as_client = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    if (as_client < 0) as_client = -errno;
    {
      std::unique_lock<std::mutex> hold(lock);
      step = 1;
      changed.notify_all();
      changed.wait(hold, [&] { return step == 2; });
    }
    std::string why;
    EXPECT_TRUE(peer.Return(&why)) << why;
    after = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return step == 1; });
    // Meanwhile this thread is still root.
    const int fd = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    ExpectOwnIdentity(groups_);
    step = 2;
    changed.notify_all();
  }
  acting.join();
  EXPECT_EQ(as_client, -EACCES);
  EXPECT_GE(after, 0) << "the thread is root again";
  if (after >= 0) close(after);
}

// Without the rights to change its ids (a service that is not root), a
// thread does not open a client's file with its own rights instead.
TEST_F(PeerIdentityPosixTest, RightsThatCannotBeTakenOnRefuseTheOpen) {
  PeerClient client(pipes_, {kShared});
  auto identity = client.Take(&listener_);
  ASSERT_NE(identity, nullptr);
  std::string why;
  std::unique_ptr<HeldInstaller> held;
  uid_t fsuid = 0;
  std::thread limited([&] {
    // Capabilities belong to a thread: this one alone loses them.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    HoldOptions options = copies_;
    options.identity = identity.get();
    held = HoldInstaller(files_ + "/public", options, &why);
    fsuid = static_cast<uid_t>(setfsuid(-1));
  });
  limited.join();
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(why.find("cannot open the installer as the client: cannot take "
                     "on the client's groups"),
            0u)
      << why;
  EXPECT_EQ(fsuid, 0u);
}

}  // namespace
}  // namespace kalmet::platform
