// The console seam's contract, the same on both systems: what text mode does
// to a line end, and that binary mode and raw reads pass every byte as it
// is. The streams must be real standard streams, so each case runs this test
// program as a child, in the role its environment names, behind pipes.

#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kalmet::platform {
namespace {

constexpr char kChildFilter[] = "--gtest_filter=ConsoleChild.Acts";
// Bytes that text mode would change on Windows: CR LF, a lone LF, Ctrl-Z
// (the end of text input there) and what follows it.
const std::string kInput = std::string("a\r\nb\nc\x1a tail\r\n");

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The child role, as $KALMET_CONSOLE_CHILD says. Its own lines sit between
// "[[" and "]]", apart from what the test framework prints.
TEST(ConsoleChild, Acts) {
  const std::string role = GetEnvironmentValue("KALMET_CONSOLE_CHILD");
  if (role.empty()) GTEST_SKIP() << "only as a child of the tests below";
  if (role == "write") {
    std::printf("[[%d|text\nline\n", StdoutIsTerminal() ? 1 : 0);
    SetStdoutBinary();  // what text mode buffered still goes out as text
    std::printf("binary\n]]");
  } else if (role == "raw") {
    std::string all;
    char buffer[3];  // several reads, none past the end of the input
    std::int64_t got;
    while ((got = ReadStdinRaw(buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(got));
    }
    std::printf("[[%s|%lld]]", Hex(all).c_str(), static_cast<long long>(got));
  } else if (role == "binary") {
    SetStdioBinary();
    std::string all;
    int c;
    while ((c = std::getchar()) != EOF) all.push_back(static_cast<char>(c));
    std::printf("[[%s|x\n]]", Hex(all).c_str());
  }
  std::fflush(stdout);
  std::exit(0);
}

// Runs the child role `role` with `input` on its standard input; gives what
// it wrote between its markers, markers included.
std::string RunChild(const std::string& role, const std::string& input) {
  SpawnOptions options;
  options.env = {"KALMET_CONSOLE_CHILD=" + role};
  options.pipe_stderr = false;
  ChildProcess child;
  std::string err;
  if (!SpawnProcess({OwnExecutablePath(), kChildFilter}, options, &child,
                    &err)) {
    ADD_FAILURE() << err;
    return "";
  }
  std::size_t written = 0;
  if (!input.empty()) {
    EXPECT_EQ(PipeWrite(child.stdin_pipe, input.data(), input.size(), &written),
              PipeStatus::kOk);
    EXPECT_EQ(written, input.size());
  }
  PipeClose(child.stdin_pipe);
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while (PipeRead(child.stdout_pipe, buffer, sizeof buffer, &got) ==
         PipeStatus::kOk) {
    out.append(buffer, got);
  }
  PipeClose(child.stdout_pipe);
  EXPECT_EQ(WaitProcess(&child), 0) << out;
  const std::size_t begin = out.find("[[");
  const std::size_t end = out.rfind("]]");
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    ADD_FAILURE() << "no markers in: " << out;
    return "";
  }
  return out.substr(begin, end + 2 - begin);
}

TEST(ConsoleTest, TextModeWritesTheLineEndItNamesAndBinaryModeDoesNot) {
  const std::string end = TextLineEnd();
  ASSERT_TRUE(end == "\n" || end == "\r\n") << Hex(end);
  // A pipe is no terminal.
  EXPECT_EQ(RunChild("write", ""),
            "[[0|text" + end + "line" + end + "binary\n]]");
}

TEST(ConsoleTest, RawReadsGiveEveryByteAndThenTheEnd) {
  EXPECT_EQ(RunChild("raw", kInput), "[[" + Hex(kInput) + "|0]]");
  EXPECT_EQ(RunChild("raw", ""), "[[|0]]");
}

TEST(ConsoleTest, BinaryStandardStreamsPassBytesAsTheyAre) {
  EXPECT_EQ(RunChild("binary", kInput), "[[" + Hex(kInput) + "|x\n]]");
}

}  // namespace
}  // namespace kalmet::platform
