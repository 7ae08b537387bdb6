// "screen" writing to what is not a plain file on POSIX: a named pipe, a
// symbolic link and /dev/stdout are opened in place, never replaced.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

// A 3 x 2 frame of one grey.
Json::Value GreyScreenScript() {
  return OneConnection({HelloStep(), ExpectRequest("screen", "{}"),
                        SendStep(Ok(R"({"width":3,"height":2})")),
                        J(R"({"frame_size":24,"fill":128})"),
                        Step("expect_closed", true)});
}

// A PNG whose header gives 3 x 2.
bool IsThreeByTwoPng(const std::string& bytes) {
  return bytes.size() > 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
         bytes.compare(16, 8, std::string("\0\0\0\3\0\0\0\2", 8)) == 0;
}

RunResult RunWithApp(const std::vector<std::string>& args,
                     OutputMode mode = OutputMode::kText) {
  FakeApp app;
  EXPECT_TRUE(app.Start(GreyScreenScript()));
  RunResult r = RunKalmet(args, "", {}, mode);
  const std::vector<std::string> mismatches = app.Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  return r;
}

TEST(ScreenCommandPosix, WritesIntoANamedPipe) {
  const std::string fifo = UsePrivatePipeFolder() + "/image.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::FILE* in = std::fopen(fifo.c_str(), "rb");
    if (in == nullptr) return;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
      received.append(buffer, got);
    }
    std::fclose(in);
  });
  const RunResult r = RunWithApp({"screen", "-o", fifo});
  // Should the tool never have opened the pipe, release the reader.
  const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (release >= 0) close(release);
  reader.join();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(IsThreeByTwoPng(received));
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ScreenCommandPosix, WritesThroughASymbolicLink) {
  const std::string dir = UsePrivatePipeFolder();
  const std::string target = dir + "/target.png";
  const std::string link = dir + "/link.png";
  ASSERT_TRUE(platform::WriteWholeFile(target, "old"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const RunResult r = RunWithApp({"screen", "-o", link});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  std::string content;
  ASSERT_EQ(platform::ReadWholeFile(target, &content),
            platform::ReadStatus::kOk);
  EXPECT_TRUE(IsThreeByTwoPng(content));
}

TEST(ScreenCommandPosix, WritesToDevStdout) {
  UsePrivatePipeFolder();
  const RunResult r =
      RunWithApp({"screen", "-o", "/dev/stdout"}, OutputMode::kBinary);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(IsThreeByTwoPng(r.out));
}

// Every byte must reach the file: a device that takes none fails the command.
TEST(ScreenCommandPosix, AFailedWriteIsReported) {
  UsePrivatePipeFolder();
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"screen", "-o", "/dev/full"};
    if (json) args.push_back("--json");
    const RunResult r = RunWithApp(args);
    if (json) {
      EXPECT_EQ(r.out, R"({"error":{"code":"cannot_write",)"
                       R"("message":"Cannot write the image /dev/full"}})"
                       "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kalmet: Cannot write the image /dev/full\n");
    }
    EXPECT_EQ(r.exit_code, 1);
  }
}

// Runs kalmet with its standard output on a terminal (the far end of a
// pseudo-terminal) and its standard error on a pipe; gives back what it
// wrote to standard error and its exit code.
RunResult RunOnTerminal(const std::vector<std::string>& args) {
  RunResult result;
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    return result;
  }
  const std::string far_end = ptsname(terminal);
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return result;
  std::vector<char*> argv;
  std::string binary = KALMET_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> words = args;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(far_end.c_str(), O_RDWR | O_NOCTTY);
    if (out < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(err_pipe[0], buffer, sizeof buffer)) > 0) {
    result.err.append(buffer, static_cast<std::size_t>(got));
  }
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// An image on a terminal is refused before anything is asked of the app,
// which expects no connection.
TEST(ScreenCommandPosix, RefusesToWriteTheImageOnATerminal) {
  UsePrivatePipeFolder();
  FakeApp app;
  ASSERT_TRUE(app.Start(Json::Value(Json::arrayValue)));
  const RunResult r = RunOnTerminal({"screen", "--participant", "p1"});
  EXPECT_EQ(r.err, "kalmet: give a file with -o, or redirect the output\n");
  EXPECT_EQ(r.exit_code, 2);
  const std::vector<std::string> mismatches = app.Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

}  // namespace
}  // namespace kalmet::testing
