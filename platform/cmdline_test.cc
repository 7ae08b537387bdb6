// The command-line seam's contract, the same on both systems: a program reads
// back every word it was started with, argv[0] first, byte for byte as UTF-8,
// whatever spaces, quotes, backslashes or characters outside ASCII it holds.

#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/child_runner.h"

namespace kalmet::platform {
namespace {

constexpr char kChildFilter[] = "--gtest_filter=CmdlineChild.PrintsItsWords";

std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// Started by the test below: prints its words in hexadecimal, one per line,
// between markers; otherwise there is nothing to do.
TEST(CmdlineChild, PrintsItsWords) {
  if (GetEnvironmentValue("KALMET_CMDLINE_CHILD") != "1") GTEST_SKIP();
  std::vector<std::string> args = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<std::string> words =
      CommandLineWordsUtf8(static_cast<int>(args.size()), argv.data());
  std::printf("<words>\n");
  for (const std::string& w : words) std::printf("%s\n", Hex(w).c_str());
  std::printf("</words>\n");
  std::fflush(stdout);
}

TEST(CmdlineTest, AChildReadsBackEveryWordItWasGiven) {
  const std::string self = OwnExecutablePath();
  ASSERT_FALSE(self.empty());
  const std::vector<std::string> words = {
      self,
      kChildFilter,
      "plain",
      "two words",
      "",
      "tab\there",
      "say \"hi\"",
      "\"",
      "trail\\",
      "back\\\\\"quote",
      "a&b|c<d>e^f %PATH% $HOME *",
      "Jos\xc3\xa9",                            // Latin-1 range
      "\xe2\x9c\x93 \xe4\xb8\xad\xe6\x96\x87",  // outside any ANSI code page
      "\xf0\x9f\x98\x80",                       // outside the BMP
  };
  testing::Child child;
  ASSERT_TRUE(child.Start(words, {"KALMET_CMDLINE_CHILD=1"}));
  const testing::RunResult result = child.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  std::string expected = "<words>\n";
  for (const std::string& w : words) expected += Hex(w) + "\n";
  expected += "</words>\n";
  const std::size_t begin = result.out.find("<words>\n");
  const std::size_t end = result.out.find("</words>\n");
  ASSERT_NE(begin, std::string::npos) << result.out;
  ASSERT_NE(end, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(begin, end + 9 - begin), expected);
}

}  // namespace
}  // namespace kalmet::platform
