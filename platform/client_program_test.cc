// The client-program seam's contract, the same on both systems: the file
// named is the one run, words arrive as they were, only status 0 counts, the
// child's standard output never reaches ours, and no command interpreter acts
// on a word. The children are this test program itself, in a child role.

#include "platform/client_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/config_files.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kalmet::platform {
namespace {

constexpr char kChildFilter[] = "--gtest_filter=ClientProgramChild.Acts";
constexpr char kMiddleFilter[] = "--gtest_filter=ClientProgramMiddle.Runs";
constexpr char kStdoutMarker[] = "client wrote this on its stdout";
constexpr char kStderrMarker[] = "client wrote this on its stderr";

#ifdef _WIN32
// A program on PATH that a lookup by name would find instead of ours.
constexpr char kProgramOnPath[] = "cmd.exe";
constexpr char kScriptName[] = "client.CMD";
constexpr char kScriptText[] = "@exit /b 0\r\n";
#else
constexpr char kProgramOnPath[] = "sh";
constexpr char kScriptName[] = "client.CMD";
constexpr char kScriptText[] = "#!/bin/sh\nexit 0\n";
#endif

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// The child role: records its words (argv[0] included) in hexadecimal, one
// per line, in $KALMET_CLIENT_LOG, writes a line on each standard stream and
// ends as $KALMET_CLIENT_END says: a number is its exit status, "abort"
// ends it abnormally.
TEST(ClientProgramChild, Acts) {
  const std::string log = GetEnvironmentValue("KALMET_CLIENT_LOG");
  if (log.empty()) GTEST_SKIP() << "only as a child of the tests below";
  std::vector<std::string> args = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string record;
  for (const std::string& word :
       CommandLineWordsUtf8(static_cast<int>(args.size()), argv.data())) {
    record += Hex(word) + "\n";
  }
  WriteFile(log, record);
  std::printf("%s\n", kStdoutMarker);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", kStderrMarker);
  const std::string end = GetEnvironmentValue("KALMET_CLIENT_END");
  if (end == "abort") std::abort();
  std::exit(std::atoi(end.c_str()));
}

// The middle role: runs the child role through RunClientProgram, so that the
// test can see where the child's output went.
TEST(ClientProgramMiddle, Runs) {
  if (GetEnvironmentValue("KALMET_CLIENT_MIDDLE") != "1") {
    GTEST_SKIP() << "only as a child of the tests below";
  }
  std::string err;
  EXPECT_TRUE(
      RunClientProgram(OwnExecutablePath(), {"client", kChildFilter}, &err))
      << err;
}

class ClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("kalmet-client-program-test-");
    ASSERT_FALSE(dir_.empty());
    self_ = OwnExecutablePath();
    ASSERT_FALSE(self_.empty());
    log_ = dir_ + "/words.log";
    SetEnvironmentValue("KALMET_CLIENT_LOG", log_.c_str());
    SetEnvironmentValue("KALMET_CLIENT_END", "0");
  }
  void TearDown() override {
    SetEnvironmentValue("KALMET_CLIENT_LOG", nullptr);
    SetEnvironmentValue("KALMET_CLIENT_END", nullptr);
    SetEnvironmentValue("KALMET_CLIENT_MIDDLE", nullptr);
  }

  // What the child recorded: its words, or nothing when it never ran.
  std::vector<std::string> RecordedWords() {
    std::vector<std::string> words;
    std::string text = ReadFile(log_);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }

  std::string dir_;
  std::string self_;
  std::string log_;
};

TEST_F(ClientProgramTest, TheFileNamedRunsWithEveryWordAsItWas) {
  // argv[0] names a program on PATH: only the name the child sees, never
  // the program that runs.
  const std::vector<std::string> argv = {kProgramOnPath,
                                         kChildFilter,
                                         "two words",
                                         "",
                                         "say \"hi\"",
                                         "C:\\dir\\",
                                         "%PATH%",
                                         "$HOME",
                                         "a&b|c<d>e^f",
                                         "Jos\xc3\xa9",
                                         "\xe2\x9c\x93 \xe4\xb8\xad"};
  std::string err;
  EXPECT_TRUE(RunClientProgram(self_, argv, &err)) << err;
  std::vector<std::string> expected;
  for (const std::string& word : argv) expected.push_back(Hex(word));
  EXPECT_EQ(RecordedWords(), expected);
}

TEST_F(ClientProgramTest, OnlyStatusZeroIsSuccess) {
  struct Case {
    const char* end;
    bool ok;
  };
  const Case cases[] = {{"0", true},
                        {"1", false},
                        {"3", false},
                        {"255", false},
                        {"abort", false}};
  for (const Case& c : cases) {
    SetEnvironmentValue("KALMET_CLIENT_END", c.end);
    std::string err;
    EXPECT_EQ(RunClientProgram(self_, {"client", kChildFilter}, &err), c.ok)
        << c.end;
    if (c.ok) continue;
    // The reason names the program, for the user who reads it.
    EXPECT_NE(err.find(self_), std::string::npos) << c.end << ": " << err;
  }
}

TEST_F(ClientProgramTest, ProgramsThatCannotRunAreErrors) {
  struct Case {
    std::string program;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {dir_ + "/no-such-program", {"no-such-program"}},
      // A bare name is not looked up on PATH.
      {kProgramOnPath, {kProgramOnPath}},
      // A folder is not a program.
      {dir_, {"folder"}},
      {self_, {}},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(RunClientProgram(c.program, c.argv, &err)) << c.program;
    EXPECT_FALSE(err.empty()) << c.program;
  }
  EXPECT_TRUE(RecordedWords().empty());
}

TEST_F(ClientProgramTest, TheChildsOutputGoesToOurStandardError) {
  SpawnOptions options;
  options.env = {"KALMET_CLIENT_MIDDLE=1"};
  options.pipe_stdin = false;
  ChildProcess middle;
  std::string err;
  ASSERT_TRUE(SpawnProcess({self_, kMiddleFilter}, options, &middle, &err))
      << err;
  auto read_all = [](PipeHandle pipe, std::string* all) {
    char buffer[4096];
    std::size_t got = 0;
    while (PipeRead(pipe, buffer, sizeof buffer, &got) == PipeStatus::kOk) {
      all->append(buffer, got);
    }
  };
  std::string out, errors;
  std::thread error_reader(read_all, middle.stderr_pipe, &errors);
  read_all(middle.stdout_pipe, &out);
  error_reader.join();
  PipeClose(middle.stdout_pipe);
  PipeClose(middle.stderr_pipe);
  EXPECT_EQ(WaitProcess(&middle), 0) << out << errors;
  ASSERT_FALSE(RecordedWords().empty()) << "the client never ran";
  EXPECT_EQ(out.find(kStdoutMarker), std::string::npos) << out;
  EXPECT_NE(errors.find(kStdoutMarker), std::string::npos) << errors;
  EXPECT_NE(errors.find(kStderrMarker), std::string::npos) << errors;
}

// A script goes through the system's command interpreter on Windows and
// runs by itself on POSIX; either way no word is ever acted on as a command.
// Words the interpreter would act on may be refused, never obeyed.
TEST_F(ClientProgramTest, NoInterpreterActsOnTheWordsOfAScript) {
  const std::string script = dir_ + "/" + kScriptName;
  ASSERT_TRUE(WriteFile(script, kScriptText));
  std::error_code error;
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add, error);
  ASSERT_FALSE(error) << error.message();
  std::string err;
  EXPECT_TRUE(RunClientProgram(script, {script, "add", "kalmet"}, &err)) << err;

  const std::string marker = dir_ + "/obeyed";
  const std::vector<std::string> hostile = {
      "x & echo obeyed > \"" + marker + "\"", "x\" & echo obeyed > \"" + marker,
      "x\n echo obeyed > " + marker,          "$(echo obeyed > " + marker + ")",
      "`echo obeyed > " + marker + "`",       "x; echo obeyed > " + marker,
      "x | echo obeyed > " + marker,
  };
  for (const std::string& word : hostile) {
    RunClientProgram(script, {script, "add", word}, &err);
    EXPECT_FALSE(PathExists(marker)) << word;
  }
}

}  // namespace
}  // namespace kalmet::platform
