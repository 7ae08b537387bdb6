// "kalmet mcp install" run by root over the profile of user A (uid 4242),
// who tries to make it write into the files of user B (uid 4243): links
// swapped in between the read and the write, links above a client's folder,
// the environment naming B's folders. The run acts as A throughout, so B's
// files stay byte for byte, what it creates is A's, and the programs it
// starts run as A. A profile whose owner has no user entry is refused.
//
// Needs root and a private mount namespace, where made-up users are bound
// over the user database; skipped otherwise. The swap is made while the
// run's open of the file is held by a fanotify permission event, so that it
// lands between the read and the write every time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fake_users_posix.h"
#include "tests/sandbox.h"

namespace kalmet::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kA = 4242;
constexpr uid_t kB = 4243;
constexpr uid_t kNoEntry = 4244;
constexpr gid_t kShared = 4300;

// A folder of A's replaced by a link to B's the moment the run opens `file`
// in it: the read has begun, the write is still to come.
struct Swap {
  std::string file;
  std::string folder;
  std::string to;
};

struct Outcome {
  std::string out, err;
  int exit_code = -1;
};

// Homes a (A's), b (B's) and c (an owner without entry), a program folder,
// and a user database naming A (also in group "shared") and B.
class Homes {
 public:
  Homes() : users_(box_.root()) {
    chmod(box_.root().c_str(), 0755);
    for (const char* folder : {"a", "b", "c", "bin"}) box_.MakeFolder(folder);
    users_.AddUser("usera", kA, kA, A(""));
    users_.AddUser("userb", kB, kB, B(""));
    users_.AddGroup("shared", kShared, {"usera"});
    users_.Write();
  }
  Sandbox& box() { return box_; }
  std::string A(const std::string& rel) const { return box_.Path("a/" + rel); }
  std::string B(const std::string& rel) const { return box_.Path("b/" + rel); }

  // Each home to its owner; B's readable by all, as homes often are.
  void GiveAway() const {
    const std::pair<const char*, uid_t> homes[] = {
        {"a", kA}, {"b", kB}, {"c", kNoEntry}};
    for (const auto& [name, uid] : homes) {
      const std::string home = box_.Path(name);
      lchown(home.c_str(), uid, uid);
      for (const auto& e : fs::recursive_directory_iterator(home)) {
        lchown(e.path().c_str(), uid, uid);
        if (name == std::string("b") && e.is_directory() && !e.is_symlink()) {
          chmod(e.path().c_str(), 0755);
        }
      }
    }
  }

  // A link of A's at `link` (under a/) to `to`.
  void LinkOfA(const std::string& link, const std::string& to) const {
    symlink(to.c_str(), A(link).c_str());
    lchown(A(link).c_str(), kA, kA);
  }

  // Runs kalmet as root with HOME=`home` and the made-up users; `swaps` are
  // made as the run opens their files.
  Outcome Install(const std::string& home, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env,
                  const std::vector<Swap>& swaps = {}) const {
    int watch = -1;
    std::vector<ino_t> inodes;
    if (!swaps.empty()) {
      watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
      if (watch < 0) return {};
      for (const Swap& s : swaps) {
        struct stat info {};
        stat(s.file.c_str(), &info);
        inodes.push_back(info.st_ino);
        fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                      s.file.c_str());
      }
    }
    std::vector<std::string> argv = {KALMET_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home, "PATH=" + box_.Path("bin")};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> arg_ptrs, env_ptrs;
    for (std::string& a : argv) arg_ptrs.push_back(a.data());
    for (std::string& e : env) env_ptrs.push_back(e.data());
    arg_ptrs.push_back(nullptr);
    env_ptrs.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
      if (!users_.BindInChild()) _exit(125);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome run;
    std::vector<bool> swapped(swaps.size(), false);
    int open_streams = 2;
    while (open_streams > 0) {
      pollfd fds[3] = {
          {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {watch, POLLIN, 0}};
      // A run that hangs is ended, and fails on its exit code.
      if (poll(fds, watch >= 0 ? 3 : 2, 30000) <= 0) {
        kill(child, SIGKILL);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buffer, n);
        } else {
          close(i == 0 ? out[0] : err[0]);
          (i == 0 ? out[0] : err[0]) = -1;
          --open_streams;
        }
      }
      if (watch >= 0 && fds[2].revents != 0) {
        alignas(fanotify_event_metadata) char events[4096];
        ssize_t n = read(watch, events, sizeof events);
        for (auto* m = reinterpret_cast<fanotify_event_metadata*>(events);
             n > 0 && FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
          struct stat opened {};
          fstat(m->fd, &opened);
          for (std::size_t s = 0; s < swaps.size(); ++s) {
            if (swapped[s] || opened.st_ino != inodes[s]) continue;
            rename(swaps[s].folder.c_str(), (swaps[s].folder + "-old").c_str());
            symlink(swaps[s].to.c_str(), swaps[s].folder.c_str());
            lchown(swaps[s].folder.c_str(), kA, kA);
            swapped[s] = true;
          }
          fanotify_response allow = {m->fd, FAN_ALLOW};
          (void)!write(watch, &allow, sizeof allow);
          close(m->fd);
        }
      }
    }
    if (watch >= 0) close(watch);
    for (int fd : {out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (bool done : swapped) {
      if (!done) run.err += "[a swap was not made]";
    }
    return run;
  }

 private:
  Sandbox box_;
  FakeUsers users_;
};

std::string Manual(const std::string& name, const std::string& file,
                   const std::string& entry) {
  return name + ": to do by hand, cannot write it, add to \"mcpServers\" in " +
         file +
         ": \"kalmet\": {\"args\":[\"mcp\"],\"command\":\"" KALMET_BINARY "\"" +
         entry + "}\n";
}

// The paths under b/ that differ: none may.
std::vector<std::string> ChangedUnderB(
    const std::map<std::string, SandboxEntry>& before,
    const std::map<std::string, SandboxEntry>& after) {
  std::vector<std::string> changed;
  for (const std::string& path : UnexpectedChanges(before, after, {})) {
    if (path.rfind("b/", 0) == 0) changed.push_back(path);
  }
  return changed;
}

bool Ready() { return FakeUsers::Available(); }

// Holding an open until a swap is made needs fanotify's permission events.
bool CanHoldOpens() {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

#define SKIP_UNLESS_READY() \
  if (!Ready()) GTEST_SKIP() << "needs root and a private mount namespace"

TEST(McpInstallAsRoot, ASwapBetweenTheReadAndTheWriteLeavesTheOtherUserAlone) {
  SKIP_UNLESS_READY();
  if (!CanHoldOpens()) GTEST_SKIP() << "needs fanotify permission events";
  Homes h;
  const std::string a_cursor =
      "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}";
  const std::string a_codex = "[mcp_servers.a]\ncommand = \"x\"\n";
  h.box().Write("a/.cursor/mcp.json", a_cursor);
  h.box().Write("a/.codex/config.toml", a_codex);
  h.box().Write("b/.cursor/mcp.json", "{\"b\": 1}\n");
  h.box().Write("b/.codex/config.toml", "b = 1\n");
  h.GiveAway();
  const auto before = h.box().Snapshot();
  const Outcome run =
      h.Install(h.box().Path("a"), {"mcp", "install"}, {},
                {{h.A(".cursor/mcp.json"), h.A(".cursor"), h.B(".cursor")},
                 {h.A(".codex/config.toml"), h.A(".codex"), h.B(".codex")}});
  EXPECT_EQ(run.out,
            Manual("Cursor", h.A(".cursor/mcp.json"), ",\"type\":\"stdio\"") +
                "Codex: failed, cannot write " + h.A(".codex/config.toml") +
                "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(ChangedUnderB(before, h.box().Snapshot()),
            std::vector<std::string>{});
  EXPECT_EQ(h.box().Read("a/.cursor-old/mcp.json"), a_cursor);
  EXPECT_EQ(h.box().Read("a/.codex-old/config.toml"), a_codex);
}

TEST(McpInstallAsRoot, LinksAndTheEnvironmentNamingTheOtherUsersFolders) {
  SKIP_UNLESS_READY();
  struct Case {
    const char* name;
    bool links;  // else the environment names B's folders
  };
  for (const Case c :
       {Case{"links in the profile", true}, Case{"environment", false}}) {
    SCOPED_TRACE(c.name);
    Homes h;
    for (const char* file :
         {"b/.config/devin/mcp_config.json",
          "b/.codeium/windsurf/mcp_config.json", "b/.aws/amazonq/mcp.json"}) {
      h.box().Write(file, "{}\n");
    }
    h.box().Write("b/.codex/config.toml", "b = 1\n");
    std::vector<std::string> env = {"CODEX_HOME=" + h.B(".codex")};
    std::string expected;
    const std::string roaming = c.links ? h.A(".config") : h.B(".config");
    if (c.links) {
      for (const char* folder : {".config", ".codeium", ".aws"}) {
        h.LinkOfA(folder, h.B(folder));
      }
    } else {
      env.push_back("XDG_CONFIG_HOME=" + h.B(".config"));
    }
    h.GiveAway();
    expected = Manual("Devin Desktop", roaming + "/devin/mcp_config.json", "");
    if (c.links) {
      expected +=
          Manual("Windsurf", h.A(".codeium/windsurf/mcp_config.json"), "");
    }
    expected +=
        "Codex: failed, cannot write " + h.B(".codex/config.toml") + "\n";
    if (c.links) {
      expected +=
          Manual("Amazon Q Developer", h.A(".aws/amazonq/mcp.json"), "");
    }
    const auto before = h.box().Snapshot();
    const Outcome run = h.Install(h.box().Path("a"), {"mcp", "install"}, env);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ChangedUnderB(before, h.box().Snapshot()),
              std::vector<std::string>{});
  }
}

TEST(McpInstallAsRoot, WhatTheRunCreatesAndStartsIsTheUsers) {
  SKIP_UNLESS_READY();
  Homes h;
  for (const char* folder :
       {".cursor", ".codex", ".junie", ".continue", ".kiro", ".grok"}) {
    h.box().MakeFolder(std::string("a/") + folder);
  }
  // Writable through the group A is a member of, not A's own.
  h.box().Write("a/.grok/config.toml", "x = 1\n");
  // A client program: records whom it runs as.
  h.box().Write("bin/claude",
                "#!/bin/sh\necho \"$(/usr/bin/id -u) $(/usr/bin/id -g) "
                "$(/usr/bin/id -G)\" >> \"$HOME/ran\"\n");
  chmod(h.box().Path("bin/claude").c_str(), 0755);
  h.GiveAway();
  const std::string grok = h.A(".grok/config.toml");
  chown(grok.c_str(), kB, kShared);
  chmod(grok.c_str(), 0664);

  const Outcome run = h.Install(h.box().Path("a"), {"mcp", "install"}, {});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Grok Build: added, " + grok + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(h.box().Read("a/ran"),
            "4242 4242 4242 4300\n4242 4242 4242 4300\n");
  for (const char* made :
       {".cursor/mcp.json", ".codex/config.toml", ".junie/mcp",
        ".junie/mcp/mcp.json", ".continue/mcpServers",
        ".continue/mcpServers/kalmet.yaml", ".kiro/settings",
        ".kiro/settings/mcp.json", "ran"}) {
    SCOPED_TRACE(made);
    struct stat info {};
    ASSERT_EQ(lstat(h.A(made).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kA);
    EXPECT_EQ(info.st_gid, kA);
  }
  struct stat info {};
  ASSERT_EQ(stat(grok.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kB);
  EXPECT_EQ(info.st_gid, kShared);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
}

TEST(McpInstallAsRoot, AProfileWhoseOwnerHasNoEntryIsRefusedUntouched) {
  SKIP_UNLESS_READY();
  Homes h;
  h.box().MakeFolder("c/.cursor");
  h.box().Write("c/.codex/config.toml", "c = 1\n");
  h.box().Write("bin/claude", "#!/bin/sh\n/usr/bin/touch \"$HOME/ran\"\n");
  chmod(h.box().Path("bin/claude").c_str(), 0755);
  h.GiveAway();
  const std::string message =
      "cannot act as the owner of the profile " + h.box().Path("c") +
      ": it belongs to uid 4244, which has no entry in /etc/passwd, nothing "
      "was changed";
  const auto before = h.box().Snapshot();
  const Outcome text = h.Install(h.box().Path("c"), {"mcp", "install"}, {});
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "kalmet: " + message + "\n");
  EXPECT_EQ(text.exit_code, 1);
  const Outcome json =
      h.Install(h.box().Path("c"), {"--json", "mcp", "install"}, {});
  EXPECT_EQ(json.out, "{\"error\":{\"code\":\"install_failed\",\"message\":\"" +
                          message + "\"}}\n");
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(UnexpectedChanges(before, h.box().Snapshot(), {}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace kalmet::testing
