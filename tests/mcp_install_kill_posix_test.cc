// "kalmet mcp install" killed (SIGKILL) at random points of a run that edits
// many clients' files, or ended at a chosen byte of a write: each file is
// afterwards byte for byte what it was or what a complete run makes of it,
// and a following run ends exactly where a complete run does, taking no
// leftover temporary file for a configuration.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_runner.h"
#include "tests/sandbox.h"

namespace kalmet::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Files = std::map<std::string, std::string>;

// A JSON object of `count` servers, big enough that reading, merging and
// writing it takes a while, so that kills land inside the work.
std::string ManyServers(const std::string& key, int count) {
  std::string text = "{\n  \"theme\": \"dark\",\n  \"" + key + "\": {";
  for (int i = 0; i < count; ++i) {
    text += std::string(i ? "," : "") + "\n    \"s" + std::to_string(i) +
            "\": {\"command\": \"/opt/s" + std::to_string(i) +
            "\", \"args\": [\"--port\", \"" + std::to_string(9000 + i) + "\"]}";
  }
  return text + "\n  }\n}\n";
}

// A profile where many clients are found: JSON files large and small, one
// folder without its file yet, TOML files with and without a final line
// feed, and a Continue folder.
std::vector<std::string> Populate(const Sandbox& box) {
  for (const char* folder :
       {"home", "roaming", "programs", "bin", "home/.copilot", "home/.junie",
        "home/.continue", "home/.grok"}) {
    box.MakeFolder(folder);
  }
  box.Write("roaming/Claude/claude_desktop_config.json",
            ManyServers("mcpServers", 2000));
  box.Write("home/.cursor/mcp.json",
            "{\"mcpServers\":{\"other\":{\"command\":\"x\"}}}");
  box.Write("roaming/Code/User/mcp.json", ManyServers("servers", 1000));
  box.Write("roaming/devin/mcp_config.json", "{}");
  box.Write("home/.codeium/windsurf/mcp_config.json",
            ManyServers("mcpServers", 1000));
  box.Write("home/.codex/config.toml",
            "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"");
  box.Write("home/.gemini/settings.json", "{\"theme\": \"Dracula\"}\n");
  box.Write("home/.lmstudio/mcp.json", "  \n");
  box.Write("home/.cline/data/settings/cline_mcp_settings.json",
            ManyServers("mcpServers", 700));
  box.Write("home/.kiro/settings/mcp.json",
            "{\"mcpServers\":{\"kalmet\":{\"command\":\"/old/kalmet\"}}}\n");
  box.Write("home/.aws/amazonq/mcp.json", "{\"mcpServers\":{}}");
  box.Write("home/.warp/.mcp.json", ManyServers("mcpServers", 300));
  return {"PATH=" + box.Path("bin"), "ProgramFiles=" + box.Path("programs"),
          "CODEX_HOME=", "HOME=" + box.Path("home"),
          "XDG_CONFIG_HOME=" + box.Path("roaming")};
}

// The regular files under the sandbox, by relative path.
Files FilesOf(const Sandbox& box) {
  Files files;
  for (const auto& [path, entry] : box.Snapshot()) {
    if (entry.kind == 'f') files[path] = entry.bytes;
  }
  return files;
}

bool IsTemporary(const std::string& path) {
  return path.find(".kalmet-tmp") != std::string::npos;
}

TEST(McpInstallKilled, EveryFileIsOldOrNewAndTheNextRunCompletes) {
  // What a complete run makes of the profile, in a twin sandbox; the run is
  // timed so that the kills below spread over the whole of one.
  Sandbox twin;
  const std::vector<std::string> twin_env = Populate(twin);
  const Files old_files = FilesOf(twin);
  const Clock::time_point start = Clock::now();
  const RunResult complete = RunKalmet({"mcp", "install"}, "", twin_env);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          Clock::now() - start)
                          .count();
  ASSERT_EQ(complete.exit_code, 0) << complete.out << complete.err;
  const Files new_files = FilesOf(twin);
  int changed = 0;
  for (const auto& [path, bytes] : new_files) {
    auto old = old_files.find(path);
    if (old == old_files.end() || old->second != bytes) ++changed;
  }
  ASSERT_GE(changed, 12) << "the run should edit many files";

  std::mt19937 random(16);
  // How the kills fell: before any file changed, after all, or between.
  int before = 0, mixed = 0, after_all = 0;
  // Kills are drawn from [low, high), which closes in on where the files
  // change: the start of a process varies too much on a loaded machine for
  // one timed run to tell.
  long low = 0, high = static_cast<long>(run_us) * 5 / 4 + 1;
  const int kRuns = 32;
  for (int run = 0; run < kRuns; ++run) {
    const long delay_us =
        low + static_cast<long>(random() % static_cast<unsigned>(high - low));
    SCOPED_TRACE("killed " + std::to_string(delay_us) + " us in");
    Sandbox box;
    const std::vector<std::string> env = Populate(box);
    Child install;
    ASSERT_TRUE(install.Start({KALMET_BINARY, "mcp", "install"}, env));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(static_cast<pid_t>(install.process_id()), SIGKILL);
    install.Wait();

    int old_count = 0, new_count = 0;
    for (const auto& [path, bytes] : FilesOf(box)) {
      if (IsTemporary(path)) continue;
      auto old = old_files.find(path);
      auto made = new_files.find(path);
      const bool is_old = old != old_files.end() && old->second == bytes;
      const bool is_new = made != new_files.end() && made->second == bytes;
      EXPECT_TRUE(is_old || is_new) << path << " is neither old nor new";
      old_count += is_old && !is_new;
      new_count += is_new && !is_old;
    }
    if (new_count == 0) {
      ++before;
      if (high - (low + delay_us) / 2 > 2000) low = (low + delay_us) / 2;
    } else if (old_count == 0) {
      ++after_all;
      if ((high + delay_us) / 2 - low > 2000) high = (high + delay_us) / 2;
    } else {
      ++mixed;
    }

    const RunResult next = RunKalmet({"mcp", "install"}, "", env);
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    Files after = FilesOf(box);
    EXPECT_EQ(after, new_files);
    for (const auto& [path, bytes] : after) {
      EXPECT_FALSE(IsTemporary(path)) << path << " was left behind";
    }
  }
  std::printf(
      "a complete run took %lld us; of %d kills %d came before any file "
      "changed, %d after all had, %d between\n",
      static_cast<long long>(run_us), kRuns, before, after_all, mixed);
}

// Runs kalmet with `args` and `env` added to ours, its files limited to
// `limit` bytes: a write past the limit is cut short there and the next one
// raises SIGXFSZ, which ends the run part-way through a write, at a byte
// chosen by the test. Gives the wait status.
int RunWithFileSizeLimit(const std::vector<std::string>& args,
                         const std::vector<std::string>& env, rlim_t limit) {
  std::vector<std::string> words = {KALMET_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (const std::string& entry : env) {
      const std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    const rlimit size = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &size);
    signal(SIGXFSZ, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// A TOML file gets its table appended; a run ended part-way through that
// write must leave the file as it was, not holding half a table that no
// later run would mend.
TEST(McpInstallKilled, ARunEndedInsideTheTomlWriteLeavesTheFileAsItWas) {
  Sandbox box;
  for (const char* folder : {"home", "roaming", "programs", "bin"}) {
    box.MakeFolder(folder);
  }
  const std::string old =
      "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  const std::vector<std::string> env = {
      "PATH=" + box.Path("bin"), "ProgramFiles=" + box.Path("programs"),
      "CODEX_HOME=", "HOME=" + box.Path("home"),
      "XDG_CONFIG_HOME=" + box.Path("roaming")};
  for (const rlim_t past_end : {0, 1, 7, 30}) {
    SCOPED_TRACE("writes cut " + std::to_string(past_end) +
                 " bytes past the old end");
    box.Write("home/.codex/config.toml", old);
    const int status =
        RunWithFileSizeLimit({"mcp", "install"}, env, old.size() + past_end);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        << "status " << status;
    EXPECT_EQ(box.Read("home/.codex/config.toml"), old);
  }
  const RunResult next = RunKalmet({"mcp", "install"}, "", env);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(box.Read("home/.codex/config.toml"),
            old + "\n[mcp_servers.kalmet]\ncommand = \"" KALMET_BINARY
                  "\"\nargs = [\"mcp\"]\n");
  for (const std::string& path : TemporaryFiles(box.Snapshot())) {
    ADD_FAILURE() << path << " was left behind";
  }
}

}  // namespace
}  // namespace kalmet::testing
