// "kalmet mcp install" on files whose permissions or links the user set:
// a file is changed only as its user could change it, in place where its
// folder takes no new file, and a link is followed only between files of
// that user. Every case asserts the bytes before and after and the line
// printed; files written are read back with Python's json and tomllib.
//
// Run as root, the cases run as an unprivileged user (uid 65534) through
// fork, setresgid and setresuid; the link cases also run as root over that
// user's profile. Cases that need root to be set up are skipped otherwise.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace kalmet::testing {
namespace {

namespace fs = std::filesystem;

// Runs the install command in a forked child, as a chosen user, over a sandboxed profile whose
// file modes, folder modes, append-only flag and links each case sets up, then compares the
// printed line, the bytes left, the inode, the mode and the owner against what the case expects.
// RunAs drops to kUser and kGroup only when the test is root and captures stdout. Profile keeps
// every path under "home"; GiveToUser must come after all files are written and before Install, so
// that the run sees the user's own files. The string helpers build the exact expected output and
// file text.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// Also checked in the child after fork, so privileges are dropped there and never in the test
// process.
bool Root() { return geteuid() == 0; }

struct Outcome {
  std::string out;
  int exit_code = -1;
};

// Runs `argv` with `env`, as `uid` when we are root (else as ourselves).
Outcome RunAs(uid_t uid, const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
  // Only stdout comes back through the pipe; stderr goes to /dev/null, so the comparisons see just
  // the printed lines.
  int out[2];
  // On failure the Outcome keeps exit_code -1 and an empty out, so any case expecting a line or 0
  // fails.
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // Groups are cleared, then the gid is set, then the uid: once setresuid drops root, the groups
    // and gid could no longer be changed. Any failure exits 126 rather than running with root's
    // rights; uid 0 keeps root.
    if (Root() && uid != 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
         setresuid(uid, uid, uid) != 0)) {
      _exit(126);
    }
    std::vector<char*> args, vars;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env)
      vars.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    // The child gets only `env`, none of the test's environment; PythonReads passes none at all.
    execve(args[0], args.data(), vars.data());
    // 127 tells a failed exec apart from the tool's own exit codes.
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file and the loop below
  // would block.
  close(out[1]);
  Outcome run;
  char buffer[4096];
  ssize_t n;
  // Output is drained before waitpid, so a child printing more than the pipe holds cannot stall.
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    run.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// True when Python reads the file back as `kind` ("json" or "toml").
bool PythonReads(const std::string& path, const std::string& kind) {
  // json.load and tomllib.load raise on malformed input, which makes python exit nonzero.
  const std::string code =
      kind == "json" ? "import json,sys; json.load(open(sys.argv[1], 'rb'))"
                     : "import tomllib,sys; tomllib.load(open(sys.argv[1], "
                       "'rb'))";
  return RunAs(0, {"/usr/bin/python3", "-c", code, path}, {}).exit_code == 0;
}

ino_t Inode(const std::string& path) {
  struct stat info {};
  // lstat gives a link's own inode; a missing path gives 0. An equal inode before and after means
  // the file was edited in place or left alone, and a different one means it was replaced.
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A profile owned by the user the run acts as.
class Profile {
 public:
  Profile() {
    // Opened so the unprivileged user can pass through the sandbox root to reach home.
    chmod(box_.root().c_str(), 0755);
    box_.MakeFolder("home");
    box_.MakeFolder("bin");
  }
  std::string Home() const { return box_.Path("home"); }
  std::string Path(const std::string& relative) const {
    return box_.Path("home/" + relative);
  }
  void Write(const std::string& relative, const std::string& bytes) const {
    box_.Write("home/" + relative, bytes);
  }
  std::string Read(const std::string& relative) const {
    return box_.Read("home/" + relative);
  }
  Sandbox& box() { return box_; }
  // Hands everything under the profile to the user (as root).
  void GiveToUser() const {
    // Not as root, every file is already the runner's own.
    if (!Root()) return;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::u8path(Home()))) {
      // lchown changes a link itself, not the file it leads to, so a planted link's target keeps
      // its owner.
      lchown(entry.path().c_str(), kUser, kGroup);
    }
    // The iterator yields only the entries below Home, so Home itself is handed over here.
    lchown(Home().c_str(), kUser, kGroup);
  }
  Outcome Install(uid_t uid) const {
    return RunAs(uid, {KALMET_BINARY, "mcp", "install"},
                 {"HOME=" + Home(), "PATH=" + box_.Path("bin"),
                  "XDG_CONFIG_HOME=" + box_.Path("roaming")});
  }

 private:
  Sandbox box_;
};

// What a TOML file gets appended: "x = 1\n" becomes "x = 1\n" + Table(), with a blank line before
// the table.
std::string Table() {
  return "\n[mcp_servers.kalmet]\ncommand = \"" KALMET_BINARY
         "\"\nargs = [\"mcp\"]\n";
}

// `others` holds earlier members with their trailing comma, e.g. "  \"a\": 1,\n" for the file
// {"a": 1}.
std::string CursorJson(const std::string& others) {
  return "{\n" + others +
         "  \"mcpServers\": {\n    \"kalmet\": {\n      \"args\": [\n"
         "        \"mcp\"\n      ],\n      \"command\": \"" KALMET_BINARY
         "\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n";
}

std::string ContinueYaml() {
  return "name: Kalmet\nversion: 0.0.1\nschema: v1\nmcpServers:\n"
         "  - name: kalmet\n    type: stdio\n    command: \"" KALMET_BINARY
         "\"\n    args: [\"mcp\"]\n";
}

std::string CursorManual(const std::string& reason, const std::string& file) {
  return "Cursor: to do by hand, " + reason + ", add to \"mcpServers\" in " +
         file +
         ": \"kalmet\": {\"args\":[\"mcp\"],\"command\":\"" KALMET_BINARY
         "\",\"type\":\"stdio\"}\n";
}

// chattr is root's, and not every file system has the flag.
bool SetAppendOnly(const std::string& path, bool on) {
  const std::string command = std::string("chattr ") + (on ? "+a" : "-a") +
                              " '" + path + "' 2>/dev/null";
  // False whenever the test is not root, without running chattr.
  return Root() && std::system(command.c_str()) == 0;
}

TEST(McpInstallPermissions, TheUsersRightToWriteDecides) {
  // Not as root, the test's own uid stands in for the user, including in the owner check.
  const uid_t user = Root() ? kUser : geteuid();
  struct Case {
    const char* name;
    const char* file;  // under the profile
    std::string before;
    mode_t file_mode;
    mode_t folder_mode;
    bool append_only;
    // What the run prints and leaves; `after` empty: the file as it was.
    std::function<std::string(const Profile&)> line;
    // Empty means the file must still equal `before`.
    std::string after;
    // True: edited in place or untouched; false: replaced by a new file.
    bool same_inode;
  };
  const Case cases[] = {
      {"read-only TOML", ".grok/config.toml", "x = 1\n", 0444, 0755, false,
       [](const Profile& p) {
         return "Grok Build: failed, cannot write " +
                p.Path(".grok/config.toml") + "\n";
       },
       "", true},
      {"read-only JSON", ".cursor/mcp.json", "{\"a\": 1}", 0444, 0755, false,
       [](const Profile& p) {
         return CursorManual("cannot write it", p.Path(".cursor/mcp.json"));
       },
       "", true},
      {"read-only Continue file", ".continue/mcpServers/kalmet.yaml", "mine\n",
       0444, 0755, false,
       [](const Profile& p) {
         return "Continue: failed, cannot write " +
                p.Path(".continue/mcpServers/kalmet.yaml") + "\n";
       },
       "", true},
      {"TOML in a read-only folder", ".grok/config.toml", "x = 1\n", 0644, 0555,
       false,
       [](const Profile& p) {
         return "Grok Build: added, " + p.Path(".grok/config.toml") + "\n";
       },
       "x = 1\n" + Table(), true},
      {"JSON in a read-only folder", ".cursor/mcp.json", "{\"a\": 1}", 0644,
       0555, false,
       [](const Profile& p) {
         return "Cursor: added, " + p.Path(".cursor/mcp.json") + "\n";
       },
       CursorJson("  \"a\": 1,\n"), true},
      {"Continue file in a read-only folder",
       ".continue/mcpServers/kalmet.yaml",
       "old and longer than the new text " + std::string(400, 'x'), 0644, 0555,
       false,
       [](const Profile& p) {
         return "Continue: added, " +
                p.Path(".continue/mcpServers/kalmet.yaml") + "\n";
       },
       ContinueYaml(), true},
      {"append-only TOML", ".codex/config.toml", "y = 2\n", 0644, 0755, true,
       [](const Profile& p) {
         return "Codex: added, " + p.Path(".codex/config.toml") +
                ", also read by ChatGPT desktop\n";
       },
       "y = 2\n" + Table(), true},
      {"append-only JSON", ".cursor/mcp.json", "{}", 0644, 0755, true,
       [](const Profile& p) {
         return CursorManual("cannot write it", p.Path(".cursor/mcp.json"));
       },
       "", true},
      {"both writable: replaced whole, mode kept", ".grok/config.toml", "x = 1",
       0640, 0755, false,
       [](const Profile& p) {
         return "Grok Build: added, " + p.Path(".grok/config.toml") + "\n";
       },
       "x = 1\n" + Table(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.Write(c.file, c.before);
    const std::string path = p.Path(c.file);
    // The parent folder, whose mode decides whether a new file can be made beside the target.
    const std::string folder = path.substr(0, path.rfind('/'));
    p.GiveToUser();
    chmod(path.c_str(), c.file_mode);
    chmod(folder.c_str(), c.folder_mode);
    // Without root or flag support the case is skipped, with the folder reopened first.
    if (c.append_only && !SetAppendOnly(path, true)) {
      chmod(folder.c_str(), 0755);
      continue;
    }
    // Taken after setup, so a difference can only come from the run.
    const ino_t inode = Inode(path);
    const Outcome run = p.Install(user);
    // Flag and folder mode are undone before any assertion, so a failing ASSERT cannot leave them
    // set.
    SetAppendOnly(path, false);
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(run.out, c.line(p));
    const std::string after = p.Read(c.file);
    EXPECT_EQ(after, c.after.empty() ? c.before : c.after);
    EXPECT_EQ(Inode(path) == inode, c.same_inode);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mode the case set must survive whether the file was edited or replaced.
    EXPECT_EQ(info.st_mode & 07777, c.file_mode);
    EXPECT_EQ(info.st_uid, user);
    // Parsed only when the run was expected to write.
    if (!c.after.empty() && path.find(".json") != std::string::npos) {
      EXPECT_TRUE(PythonReads(path, "json"));
    }
    if (!c.after.empty() && path.find(".toml") != std::string::npos) {
      EXPECT_TRUE(PythonReads(path, "toml"));
    }
  }
}

// Links planted in the user's profile: followed only when the link and the
// file it leads to are the user's. Run by root over the profile (HOME) and
// by the user.
TEST(McpInstallPermissions, LinksAreFollowedOnlyBetweenTheUsersFiles) {
  if (!Root()) GTEST_SKIP() << "files of another user need root to be made";
  struct Case {
    const char* name;
    const char* link;  // under the profile
    const char* target_text;
    mode_t target_mode;
    bool target_is_users;
    std::function<std::string(const Profile&)> line;
    bool followed;
  };
  const Case cases[] = {
      {"JSON to root's file", ".cursor/mcp.json", "{\"root\": 1}\n", 0644,
       false,
       [](const Profile& p) {
         return CursorManual("a link to another user's file, left as is",
                             p.Path(".cursor/mcp.json"));
       },
       false},
      {"TOML to root's 0440 file", ".codex/config.toml", "root = 1\n", 0440,
       false,
       [](const Profile& p) {
         return "Codex: to do by hand, a link to another user's file, left as "
                "is, add to " +
                p.Path(".codex/config.toml") +
                ": [mcp_servers.kalmet] command = \"" KALMET_BINARY
                "\", args = [\"mcp\"]\n";
       },
       false},
      {"Continue file to root's 0640 file", ".continue/mcpServers/kalmet.yaml",
       "secret\n", 0640, false,
       [](const Profile& p) {
         return "Continue: to do by hand, a link to another user's file, left "
                "as is, write " +
                p.Path(".continue/mcpServers/kalmet.yaml") +
                " for the server: " KALMET_BINARY " mcp\n";
       },
       false},
      {"JSON to the user's own file", ".cursor/mcp.json", "{}", 0644, true,
       [](const Profile& p) {
         return "Cursor: added, " + p.Path(".cursor/mcp.json") + "\n";
       },
       true},
  };
  // Each case runs as root over the user's HOME and as the user.
  for (const uid_t runner : {uid_t{0}, kUser}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (runner == 0 ? " as root" : " as user"));
      Profile p;
      // The target lies outside home, so GiveToUser leaves it root's unless the case hands it over
      // below.
      p.box().Write("elsewhere/target", c.target_text);
      const std::string target = p.box().Path("elsewhere/target");
      // Opened so the user can reach the target through the link.
      chmod(p.box().Path("elsewhere").c_str(), 0755);
      chmod(target.c_str(), c.target_mode);
      const std::string link = p.Path(c.link);
      p.box().MakeFolder("home/" + std::string(c.link).substr(
                                       0, std::string(c.link).rfind('/')));
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      p.GiveToUser();
      // Only this owner change separates a followed link from an unfollowed one.
      if (c.target_is_users) chown(target.c_str(), kUser, kGroup);
      const Outcome run = p.Install(runner);
      EXPECT_EQ(run.out, c.line(p));
      // Leaving a link alone is not a failure.
      EXPECT_EQ(run.exit_code, 0);
      struct stat info {};
      // The link must still be a link, not swapped for a regular file.
      ASSERT_EQ(lstat(link.c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode));
      const std::string after = p.box().Read("elsewhere/target");
      if (c.followed) {
        // The target held "{}", so it gets Cursor's entry with no other members.
        EXPECT_EQ(after, CursorJson(""));
        EXPECT_TRUE(PythonReads(target, "json"));
      } else {
        EXPECT_EQ(after, c.target_text);
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.target_mode);
      }
    }
  }
}

// A folder on the way that is a link to root's folder: nothing is created
// in it.
TEST(McpInstallPermissions, FoldersOnTheWayFollowTheLinkRule) {
  if (!Root()) GTEST_SKIP() << "a folder of another user needs root";
  for (const uid_t runner : {uid_t{0}, kUser}) {
    SCOPED_TRACE(runner == 0 ? "as root" : "as user");
    Profile p;
    p.box().MakeFolder("rootdir");
    // World-writable, so only the link rule, not the folder's mode, keeps the run from creating
    // files in it.
    chmod(p.box().Path("rootdir").c_str(), 0777);
    p.box().MakeFolder("home/.continue");
    // .cursor is a link as a whole, while .continue/mcpServers is a link inside a real folder.
    ASSERT_EQ(
        symlink(p.box().Path("rootdir").c_str(), p.Path(".cursor").c_str()), 0);
    ASSERT_EQ(symlink(p.box().Path("rootdir").c_str(),
                      p.Path(".continue/mcpServers").c_str()),
              0);
    p.GiveToUser();
    const Outcome run = p.Install(runner);
    const std::string reason =
        "a link to another user's folder on the way, left as is";
    EXPECT_EQ(run.out, CursorManual(reason, p.Path(".cursor/mcp.json")) +
                           "Continue: to do by hand, " + reason + ", write " +
                           p.Path(".continue/mcpServers/kalmet.yaml") +
                           " for the server: " KALMET_BINARY " mcp\n");
    // Neither link led to a file or folder being created in root's folder.
    EXPECT_TRUE(fs::is_empty(fs::u8path(p.box().Path("rootdir"))));
  }
}

}  // namespace
}  // namespace kalmet::testing
