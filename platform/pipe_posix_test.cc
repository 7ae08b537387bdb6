// POSIX stand-ins for Windows pipe behaviour: the socket folder rules and a
// full backlog reported as busy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/pipe.h"
#include "tests/pipe_pair.h"

namespace kalmet::platform {
namespace {

// KALMET_PIPE_DIR takes precedence over XDG_RUNTIME_DIR, so the socket must appear only in pipes.
// Default options chmod the socket to 0666.
TEST(PipeFolder, PipeDirWinsOverRuntimeDirAndServedSocketsAreOpenToAll) {
  const std::string runtime = MakeTempFolder("kalmet-runtime-");
  const std::string pipes = MakeTempFolder("kalmet-pipes-");
  SetEnvironmentValue("XDG_RUNTIME_DIR", runtime.c_str());
  SetEnvironmentValue("KALMET_PIPE_DIR", pipes.c_str());
  PipeListener listener;
  ASSERT_EQ(listener.Listen("Kalmet_Folder", PipeListenOptions()),
            PipeStatus::kOk);
  struct stat st;
  ASSERT_EQ(stat((pipes + "/Kalmet_Folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_NE(stat((runtime + "/Kalmet_Folder").c_str(), &st), 0);

  // An empty KALMET_PIPE_DIR falls back to XDG_RUNTIME_DIR.
  SetEnvironmentValue("KALMET_PIPE_DIR", "");
  // The second listener can reuse the name because it now resolves to the runtime folder.
  // system_only then gives mode 0600.
  PipeListenOptions system_only;
  system_only.system_only = true;
  PipeListener second;
  ASSERT_EQ(second.Listen("Kalmet_Folder", system_only), PipeStatus::kOk);
  ASSERT_EQ(stat((runtime + "/Kalmet_Folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only XDG_RUNTIME_DIR is unset here; KALMET_PIPE_DIR is left as the empty string.
  SetEnvironmentValue("XDG_RUNTIME_DIR", nullptr);
}

TEST(PipeFolder, StaleSocketIsReplacedButOtherFilesAreNot) {
  const std::string pipes = MakeTempFolder("kalmet-pipes-");
  SetEnvironmentValue("KALMET_PIPE_DIR", pipes.c_str());
  {
    // This listener closes in order on destruction, which unlinks its socket.
    PipeListener gone;
    ASSERT_EQ(gone.Listen("Stale", PipeListenOptions()), PipeStatus::kOk);
  }
  // A socket left behind by a server that died (not closed in order).
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = pipes + "/Stale";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket that is bound but never listened on refuses connections. Listen's probe therefore
  // gets kNotFound and replaces the file.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  PipeListener fresh;
  EXPECT_EQ(fresh.Listen("Stale", PipeListenOptions()), PipeStatus::kOk);

  FILE* f = std::fopen((pipes + "/Plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  PipeListener refused;
  // A regular file is never unlinked: Listen reports kDenied, and the next line checks that the
  // file survives.
  EXPECT_EQ(refused.Listen("Plain", PipeListenOptions()), PipeStatus::kDenied);
  EXPECT_EQ(access((pipes + "/Plain").c_str(), F_OK), 0);
}

TEST(PipeFolder, NamesCannotLeaveTheFolder) {
  SetEnvironmentValue("KALMET_PIPE_DIR",
                      MakeTempFolder("kalmet-pipes-").c_str());
  // "" and ".." are rejected by exact match, and the other two by their slash. Both Listen and
  // PipeOpen go through the same check.
  for (const char* name : {"../escape", "a/b", "..", ""}) {
    PipeListener listener;
    EXPECT_NE(listener.Listen(name, PipeListenOptions()), PipeStatus::kOk)
        << name;
    PipeHandle handle;
    EXPECT_NE(PipeOpen(name, &handle), PipeStatus::kOk) << name;
  }
}

TEST(PipeBusy, FullBacklogIsBusyNotAHang) {
  const std::string pipes = MakeTempFolder("kalmet-pipes-");
  SetEnvironmentValue("KALMET_PIPE_DIR", pipes.c_str());
  // A server that never accepts, with the smallest backlog.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = pipes + "/Busy";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 admits very few pending connections. The handles are kept open so the queue
  // stays full until a non-blocking connect gets EAGAIN, which maps to kBusy.
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<PipeHandle> held;
  PipeStatus status = PipeStatus::kOk;
  for (int i = 0; i < 16 && status == PipeStatus::kOk; ++i) {
    PipeHandle handle;
    status = PipeOpen("Busy", &handle);
    if (status == PipeStatus::kOk) held.push_back(handle);
  }
  EXPECT_EQ(status, PipeStatus::kBusy);
  for (PipeHandle h : held) PipeClose(h);
  close(fd);
}

TEST(SessionId, IsTheRealUserId) {
  // Compares against getuid, the real id, matching CurrentSessionId.
  EXPECT_EQ(CurrentSessionId(), static_cast<std::uint32_t>(getuid()));
}

}  // namespace
}  // namespace kalmet::platform
