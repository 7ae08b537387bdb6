// "agents": the guide for AI agents, byte for byte, in both output modes and
// with no meeting application running.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/child_runner.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

// Reads the reference guide in binary mode so the comparison is byte for byte; if the file cannot
// be read the result is empty, which ASSERT_FALSE below reports.
std::string GuideText() {
  std::ifstream file(KALMET_SOURCE_DIR "/tests/data/agents_guide.txt",
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Checks the reference itself: only printable ASCII and newlines, no blank before a newline,
// exactly 170 newline characters, a "# " heading first and ".\n" last.
TEST(AgentsGuide, ReferenceTextIsPlainAsciiLines) {
  const std::string guide = GuideText();
  ASSERT_FALSE(guide.empty());
  int lines = 0;
  for (std::size_t i = 0; i < guide.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(guide[i]);
    lines += c == '\n';
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << i;
    if (c == '\n' && i > 0) {
      EXPECT_NE(guide[i - 1], ' ') << i;
    }
  }
  EXPECT_EQ(lines, 170);
  EXPECT_EQ(guide.substr(0, 2), "# ");
  EXPECT_EQ(guide.substr(guide.size() - 2), ".\n");
}

// No app is running: the guide needs none.
TEST(AgentsGuide, PrintedWholeInBothModes) {
  UsePrivatePipeFolder();
  const std::string guide = GuideText();

  RunResult text = RunKalmet({"agents"});
  EXPECT_EQ(text.out, guide);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.exit_code, 0);

  RunResult json = RunKalmet({"--json", "agents"});
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.exit_code, 0);
  ASSERT_FALSE(json.out.empty());
  // The only newline in JSON mode must be the last byte, so the guide's own newlines end up
  // escaped inside the string.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);  // one line
  Json::Value want(Json::objectValue);
  want["guide"] = guide;
  EXPECT_EQ(json.out, CompactJson(want) + "\n");
}

TEST(AgentsGuide, TakesNoFurtherWord) {
  UsePrivatePipeFolder();
  // A plain extra word and one after --json are refused alike: nothing on stdout and exit code 2.
  for (const auto& args : {std::vector<std::string>{"agents", "now"},
                           std::vector<std::string>{"agents", "--json", "x"}}) {
    RunResult r = RunKalmet(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kalmet: agents takes no argument\n");
    EXPECT_EQ(r.exit_code, 2);
  }
}

}  // namespace
}  // namespace kalmet::testing
