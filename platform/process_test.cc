// The child-process seam's contract, the same on both systems: a child's
// standard streams are ours through pipes, or left alone, or its output sent
// to our standard error; it gets our environment with additions; it is the
// file named when one is; its exit code comes back, a killed child's as
// 128 + 9; a start that fails says why and leaves nothing behind.
//
// The children are this test program itself, started with a filter that
// selects ProcessChild.Acts and KALMET_PROCESS_CHILD saying what to do.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr char kChildFilter[] = "--gtest_filter=ProcessChild.Acts";

// Everything from `pipe` until the writer is gone, less carriage returns (a
// Windows child's standard streams are in text mode).
std::string ReadAll(PipeHandle pipe) {
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while (PipeRead(pipe, buffer, sizeof buffer, &got) == PipeStatus::kOk) {
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != '\r') all += buffer[i];
    }
  }
  return all;
}

std::string ReadStdin() {
  std::string all;
  int c;
  while ((c = std::getchar()) != EOF) all += static_cast<char>(c);
  return all;
}

// What a child does, by KALMET_PROCESS_CHILD:
//   echo:  its standard input back on stdout and stderr, then exits with
//          KALMET_PROCESS_EXIT;
//   report: the first word of its command line and two variables;
//   hello: one line on its standard output;
//   relay: starts a "hello" child whose standard output goes to our
//          standard error, and waits for it;
//   wait:  reads its standard input until it ends.
TEST(ProcessChild, Acts) {
  const std::string mode = GetEnvironmentValue("KALMET_PROCESS_CHILD");
  if (mode.empty()) GTEST_SKIP();
  if (mode == "echo") {
    const std::string input = ReadStdin();
    std::printf("out:%s", input.c_str());
    std::fprintf(stderr, "err:%s", input.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(std::atoi(GetEnvironmentValue("KALMET_PROCESS_EXIT").c_str()));
  } else if (mode == "report") {
    std::vector<std::string> args = ::testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto words =
        CommandLineWordsUtf8(static_cast<int>(args.size()), argv.data());
    std::printf("argv0=[%s]\n", words.empty() ? "" : words[0].c_str());
    for (const char* name :
         {"KALMET_PT_KEPT", "KALMET_PT_REPLACED", "KALMET_PT_NEW"}) {
      std::printf("%s=[%s]\n", name, GetEnvironmentValue(name).c_str());
    }
  } else if (mode == "hello") {
    std::printf("hello from the grandchild\n");
  } else if (mode == "relay") {
    SpawnOptions options;
    options.program = OwnExecutablePath();
    options.env = {"KALMET_PROCESS_CHILD=hello"};
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    options.stdout_to_our_stderr = true;
    ChildProcess grandchild;
    std::string err;
    if (!SpawnProcess({"grandchild", kChildFilter}, options, &grandchild,
                      &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    std::exit(WaitProcess(&grandchild));
  } else if (mode == "wait") {
    ReadStdin();
  }
  std::fflush(stdout);
}

// Runs this program as a child in `mode` with `options`, writing `input`
// to its standard input when that is piped.
struct ChildRun {
  bool started = false;
  std::string err, out, errout;
  int exit_code = -1;
  int signal = -1;
};
ChildRun RunChild(const std::string& mode, SpawnOptions options,
                  const std::string& input = "",
                  std::vector<std::string> argv = {}) {
  ChildRun run;
  options.env.push_back("KALMET_PROCESS_CHILD=" + mode);
  if (argv.empty()) argv = {OwnExecutablePath(), kChildFilter};
  ChildProcess child;
  run.started = SpawnProcess(argv, options, &child, &run.err);
  if (!run.started) return run;
  if (child.stdin_pipe != kInvalidPipe) {
    std::size_t written = 0;
    if (!input.empty()) {
      EXPECT_EQ(
          PipeWrite(child.stdin_pipe, input.data(), input.size(), &written),
          PipeStatus::kOk);
    }
    PipeClose(child.stdin_pipe);
  }
  // Small outputs: each fits a pipe's buffer, so one stream may be read
  // after the other.
  if (child.stdout_pipe != kInvalidPipe) {
    run.out = ReadAll(child.stdout_pipe);
    PipeClose(child.stdout_pipe);
  }
  if (child.stderr_pipe != kInvalidPipe) {
    run.errout = ReadAll(child.stderr_pipe);
    PipeClose(child.stderr_pipe);
  }
  run.exit_code = WaitProcess(&child, &run.signal);
  EXPECT_EQ(child.process, -1) << "WaitProcess leaves no process behind";
  return run;
}

TEST(ProcessTest, StreamsAndTheExitCodeComeBack) {
  for (int code : {0, 3, 42, 255}) {
    SpawnOptions options;
    options.env = {"KALMET_PROCESS_EXIT=" + std::to_string(code)};
    const ChildRun run = RunChild("echo", options, "ping\nline two\n");
    ASSERT_TRUE(run.started) << run.err;
    EXPECT_EQ(run.exit_code, code);
    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(run.out.find("out:ping\nline two\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.errout.find("err:ping\nline two\n"), std::string::npos)
        << run.errout;
    EXPECT_EQ(run.out.find("err:"), std::string::npos) << "streams mixed";
  }
}

TEST(ProcessTest, TheChildGetsOurEnvironmentWithTheAdditions) {
  SetEnvironmentValue("KALMET_PT_KEPT", "kept");
  SetEnvironmentValue("KALMET_PT_REPLACED", "ours");
  SetEnvironmentValue("KALMET_PT_NEW", nullptr);
  SpawnOptions options;
  options.env = {"KALMET_PT_REPLACED=theirs", "KALMET_PT_NEW=a=b"};
  const ChildRun added = RunChild("report", options);
  ASSERT_TRUE(added.started) << added.err;
  EXPECT_NE(added.out.find("KALMET_PT_KEPT=[kept]\nKALMET_PT_REPLACED=[theirs]"
                           "\nKALMET_PT_NEW=[a=b]\n"),
            std::string::npos)
      << added.out;

  // With no additions: our environment as it is.
  SetEnvironmentValue("KALMET_PROCESS_CHILD", "report");
  ChildProcess child;
  std::string err;
  SpawnOptions plain;
  plain.pipe_stdin = plain.pipe_stderr = false;
  ASSERT_TRUE(
      SpawnProcess({OwnExecutablePath(), kChildFilter}, plain, &child, &err))
      << err;
  SetEnvironmentValue("KALMET_PROCESS_CHILD", nullptr);
  const std::string out = ReadAll(child.stdout_pipe);
  PipeClose(child.stdout_pipe);
  EXPECT_EQ(WaitProcess(&child), 0);
  EXPECT_NE(out.find("KALMET_PT_KEPT=[kept]\nKALMET_PT_REPLACED=[ours]\n"
                     "KALMET_PT_NEW=[]\n"),
            std::string::npos)
      << out;
  SetEnvironmentValue("KALMET_PT_KEPT", nullptr);
  SetEnvironmentValue("KALMET_PT_REPLACED", nullptr);
}

TEST(ProcessTest, TheProgramNamedIsRunAndArgvZeroIsOnlyAName) {
  SpawnOptions options;
  options.program = OwnExecutablePath();
  // No program of that name exists anywhere: nothing is looked up by it.
  const ChildRun run = RunChild("report", options, "",
                                {"kalmet-no-such-program-name", kChildFilter});
  ASSERT_TRUE(run.started) << run.err;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("argv0=[kalmet-no-such-program-name]\n"),
            std::string::npos)
      << run.out;
}

TEST(ProcessTest, StreamsNotPipedAreLeftAloneOrSentToOurStandardError) {
  SpawnOptions options;
  options.env = {"KALMET_PROCESS_CHILD=relay"};
  options.pipe_stdin = options.pipe_stdout = false;
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(
      SpawnProcess({OwnExecutablePath(), kChildFilter}, options, &child, &err))
      << err;
  EXPECT_EQ(child.stdin_pipe, kInvalidPipe);
  EXPECT_EQ(child.stdout_pipe, kInvalidPipe);
  ASSERT_NE(child.stderr_pipe, kInvalidPipe);
  // The relay's grandchild wrote to its standard output, which is the relay's
  // standard error: ours to read.
  const std::string errout = ReadAll(child.stderr_pipe);
  PipeClose(child.stderr_pipe);
  EXPECT_EQ(WaitProcess(&child), 0) << errout;
  EXPECT_NE(errout.find("hello from the grandchild\n"), std::string::npos)
      << errout;
}

TEST(ProcessTest, AKilledChildIsReapedWithCode137) {
  SpawnOptions options;
  options.env = {"KALMET_PROCESS_CHILD=wait"};
  options.pipe_stdout = options.pipe_stderr = false;
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(
      SpawnProcess({OwnExecutablePath(), kChildFilter}, options, &child, &err))
      << err;
  KillProcess(&child);
  EXPECT_EQ(WaitProcess(&child), 128 + 9);
  EXPECT_EQ(child.process, -1);
  EXPECT_EQ(WaitProcess(&child), -1) << "a reaped child is not waited twice";
  KillProcess(&child);  // nothing left to kill: no effect
  PipeClose(child.stdin_pipe);

  ChildProcess never_started;
  EXPECT_EQ(WaitProcess(&never_started), -1);
}

TEST(ProcessTest, AFailedStartSaysWhyAndLeavesNothingOpen) {
  const std::string folder = MakeTempFolder("kalmet-process-test-");
  ASSERT_FALSE(folder.empty());
  const std::string missing = folder + PathSeparator() + "missing-program";
  struct Case {
    std::vector<std::string> argv;
    std::string program;
    std::string error_starts;
  };
  const Case cases[] = {
      {{}, "", "no program given"},
      {{"kalmet-no-such-program-here"},
       "",
       "cannot start kalmet-no-such-program-here: "},
      {{missing}, "", "cannot start " + missing + ": "},
      {{"name"}, missing, "cannot start " + missing + ": "},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    ChildProcess child;
    child.process = 12345;  // replaced, not left as it was
    std::string err;
    EXPECT_FALSE(SpawnProcess(c.argv, options, &child, &err));
    EXPECT_EQ(err.rfind(c.error_starts, 0), 0u) << err;
    if (!c.argv.empty()) {
      EXPECT_GT(err.size(), c.error_starts.size()) << "no reason given";
    }
    EXPECT_EQ(child.process, -1);
    EXPECT_EQ(child.stdin_pipe, kInvalidPipe);
    EXPECT_EQ(child.stdout_pipe, kInvalidPipe);
    EXPECT_EQ(child.stderr_pipe, kInvalidPipe);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(ProcessTest, OwnExecutablePathNamesThisProgram) {
  const std::string path = OwnExecutablePath();
  const std::filesystem::path p = std::filesystem::u8path(path);
  EXPECT_TRUE(p.is_absolute()) << path;
  EXPECT_EQ(p.stem().u8string(), "kalmet_platform_test") << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << path;
}

}  // namespace
}  // namespace kalmet::platform
