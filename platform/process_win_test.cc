// Windows child processes: the command line a child reads back, its
// environment, exit codes, and the command-line words as UTF-8.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

// What the C runtime's parser makes of a command line, as UTF-8.
std::vector<std::string> ParseBack(const std::wstring& line) {
  // Splits the line as the system parser does and converts each word to UTF-8; the array the
  // parser allocates is freed with LocalFree.
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  // When parsing fails, `words` is null and the result is empty, so the comparison in the caller
  // fails.
  for (int i = 0; words && i < count; ++i) {
    std::string word;
    WideToUtf8(words[i], &word);
    out.push_back(word);
  }
  if (words) LocalFree(words);
  return out;
}

// Each argv must come back word for word. The cases cover an empty word, spaces, tabs, newlines,
// quotes, trailing and doubled backslashes, shell characters that must stay literal, and
// multi-byte UTF-8.
TEST(CommandLineWin, EveryWordComesBackAsItWas) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog.exe", "plain", "two words", ""},
      {"C:\\Program Files\\x\\prog.exe", "tab\there", "new\nline"},
      {"prog", "say \"hi\"", "\"", "\"\""},
      {"prog", "C:\\dir\\", "a\\\\b", "ends\\\\", "\\\"", "\\"},
      {"prog", "back\\\\\"quote", "%PATH%", "a&b|c<d>e^f"},
      {"prog", "Jos\xc3\xa9", "\xe2\x9c\x93 check", "\xf0\x9f\x98\x80"},
  };
  for (const auto& argv : cases) {
    std::wstring line;
    std::string err;
    ASSERT_TRUE(BuildCommandLine(argv, &line, &err)) << err;
    // argv[1] is printed to identify the failing case.
    EXPECT_EQ(ParseBack(line), argv) << argv[1];
  }
}

// The cases are a program name holding a quote, an empty program name, and a word with an embedded
// NUL; the length argument keeps the NUL in that string.
TEST(CommandLineWin, WordsThatCannotBePassedAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"my\"prog", "x"},
      {"", "x"},
      {"prog", std::string("nul\0inside", 10)},
  };
  for (const auto& argv : cases) {
    std::wstring line;
    std::string err;
    EXPECT_FALSE(BuildCommandLine(argv, &line, &err)) << argv[0];
    EXPECT_FALSE(err.empty());
  }
}

// Reads everything from `pipe` until the writer is gone.
std::string ReadAll(PipeHandle pipe) {
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  // Stops at the first status other than kOk, which covers both the end of the pipe and an error.
  while (PipeRead(pipe, buffer, sizeof buffer, &got) == PipeStatus::kOk) {
    all.append(buffer, got);
  }
  return all;
}

// Runs `argv` with stdout piped and gives back what it wrote and its code.
int RunChild(const std::vector<std::string>& argv,
             const std::vector<std::string>& env, std::string* out) {
  SpawnOptions options;
  options.env = env;
  // Only stdout is asked for as a pipe here; stdin and stderr are not piped.
  options.pipe_stdin = false;
  options.pipe_stderr = false;
  ChildProcess child;
  std::string err;
  if (!SpawnProcess(argv, options, &child, &err)) {
    ADD_FAILURE() << err;
    return -1;
  }
  *out = ReadAll(child.stdout_pipe);
  PipeClose(child.stdout_pipe);
  return WaitProcess(&child);
}

// When started by CommandLineWordsReachAChildAsUtf8, prints its words in
// hexadecimal, one per line; otherwise there is nothing to do.
TEST(CommandLineChild, PrintsItsWords) {
  // The parent sets this variable, so the test does its work only in the child process.
  if (GetEnvironmentValue("KALMET_CMDLINE_CHILD") != "1") GTEST_SKIP();
  std::vector<std::string> words = CommandLineWordsUtf8(__argc, __argv);
  std::printf("<words>\n");
  // Word 0, the program path, is skipped. Each word is printed as hex so the bytes arrive
  // unchanged whatever the console code page.
  for (std::size_t i = 1; i < words.size(); ++i) {
    for (unsigned char c : words[i]) std::printf("%02x", c);
    std::printf("\n");
  }
  std::printf("</words>\n");
  // The flush makes sure the output reaches the pipe before the process ends.
  std::fflush(stdout);
}

// Two lowercase hex digits per byte, the same format the child prints. For example, "\xc3\xa9"
// gives "c3a9".
std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

TEST(CommandLineWin, CommandLineWordsReachAChildAsUtf8) {
  // The child is this same test program, limited by the filter to PrintsItsWords.
  const std::string self = OwnExecutablePath();
  ASSERT_FALSE(self.empty());
  // Characters outside the ANSI code page, which argv would have lost.
  const std::vector<std::string> words = {
      "--gtest_filter=CommandLineChild.PrintsItsWords", "Jos\xc3\xa9",
      "\xe2\x9c\x93 \xe4\xb8\xad\xe6\x96\x87", "say \"hi\"", "trail\\"};
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out;
  EXPECT_EQ(RunChild(argv, {"KALMET_CMDLINE_CHILD=1"}, &out), 0);
  std::string expected = "<words>\n";
  for (const std::string& w : words) expected += Hex(w) + "\n";
  expected += "</words>\n";
  // The child's standard output is in text mode.
  std::string lf;
  // The child's text-mode output turns each "\n" into "\r\n", so the carriage returns are dropped
  // before comparing.
  for (char c : out) {
    if (c != '\r') lf += c;
  }
  // The test framework prints lines of its own, so only the part between the markers is compared.
  std::size_t begin = lf.find("<words>\n");
  std::size_t end = lf.find("</words>\n");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  // Adding 9, the length of "</words>\n", keeps the closing marker in the compared text.
  lf = lf.substr(begin, end + 9 - begin);
  EXPECT_EQ(lf, expected);
}

TEST(ProcessWin, EnvironmentAdditionsReplaceNamesWhateverTheirCase) {
  // The lower-case name is inherited by the child and must be replaced by the upper-case addition.
  // KEPT must pass through unchanged, and NEW shows that a value may hold '='.
  SetEnvironmentValue("kalmet_case_test", "ours");
  SetEnvironmentValue("KALMET_KEPT_TEST", "kept");
  std::string out;
  EXPECT_EQ(RunChild({"cmd.exe", "/c",
                      "echo [%KALMET_CASE_TEST%][%KALMET_KEPT_TEST%]"
                      "[%KALMET_NEW_TEST%]"},
                     {"KALMET_CASE_TEST=theirs", "KALMET_NEW_TEST=a=b"}, &out),
            0);
  EXPECT_NE(out.find("[theirs][kept][a=b]"), std::string::npos) << out;
  // Passing null removes the variables again, so later tests see the environment as before.
  SetEnvironmentValue("kalmet_case_test", nullptr);
  SetEnvironmentValue("KALMET_KEPT_TEST", nullptr);
}

TEST(ProcessWin, ExitCodesAndKilling) {
  std::string out;
  // cmd's "exit 7" gives exit code 7.
  EXPECT_EQ(RunChild({"cmd.exe", "/c", "exit 7"}, {}, &out), 7);

  // A child that waits for input that never comes.
  SpawnOptions options;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(
      SpawnProcess({"cmd.exe", "/c", "set /p x="}, options, &child, &err))
      << err;
  // The child waits on stdin, which is never written, so it only ends when killed.
  KillProcess(&child);
  // The kill code is 128 + 9, and the wait closes the handle and sets `process` to -1.
  EXPECT_EQ(WaitProcess(&child), 128 + 9);
  EXPECT_EQ(child.process, -1);
  // Our end of the child's stdin is closed here.
  PipeClose(child.stdin_pipe);
}

TEST(ProcessWin, AMissingProgramIsAnError) {
  ChildProcess child;
  std::string err;
  EXPECT_FALSE(SpawnProcess({"kalmet-no-such-program-here.exe"}, SpawnOptions(),
                            &child, &err));
  EXPECT_FALSE(err.empty());
  // After a failed start, `child` keeps its reset state: no process handle and no pipe.
  EXPECT_EQ(child.process, -1);
  EXPECT_EQ(child.stdout_pipe, kInvalidPipe);
}

TEST(ProcessWin, OwnExecutablePathNamesThisProgram) {
  const std::string path = OwnExecutablePath();
  const std::string tail = "kalmet_platform_test.exe";
  ASSERT_GE(path.size(), tail.size());
  // The path must end with this test binary's name and must name an existing file.
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  std::wstring wide;
  ASSERT_TRUE(Utf8ToWide(path, &wide));
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace kalmet::platform
