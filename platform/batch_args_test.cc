// The command line that runs a batch file: what cmd.exe would act on stays
// inside quotes, no %NAME% can form, and only what cannot be quoted is
// refused.

#include "platform/batch_args.h"

#include <gtest/gtest.h>

namespace kalmet::platform {
namespace {

// Each case pairs one argument with the exact text expected after the fixed head. A trailing
// backslash is doubled before the closing quote; a backslash before a quote is doubled, then the
// quote is doubled. Each percent sign gains the %cd:~, prefix, so 50% ends as 50%%cd:~,%, while &
// | < > ^ ! and parentheses pass through inside the quotes.
TEST(BatchCommandLine, QuotesEachArgumentForCmdAndTheProgram) {
  const std::string head =
      "cmd.exe /e:ON /v:OFF /d /s /c \"\"C:\\b\\code.cmd\"";
  const struct {
    std::string arg;
    std::string shown;
  } cases[] = {
      {"--add-mcp", "\"--add-mcp\""},
      {"C:\\x\\y.exe", "\"C:\\x\\y.exe\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\\", "\"a\\\\\""},
      {"{\"k\":\"v\"}", "\"{\"\"k\"\":\"\"v\"\"}\""},
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"50%", "\"50%%cd:~,%\""},
      {"a&b|c<d>e^f!g", "\"a&b|c<d>e^f!g\""},
      {"(x)", "\"(x)\""},
      {"Jos\xc3\xa9", "\"Jos\xc3\xa9\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string line, err;
    ASSERT_TRUE(BatchCommandLine("C:\\b\\code.cmd", {c.arg}, &line, &err))
        << err;
    // The expected line ends with the extra quote that /s strips.
    EXPECT_EQ(line, head + " " + c.shown + "\"");
  }
}

// Two arguments land on one line: the JSON's quotes are doubled, its backslashes that do not
// precede a quote stay as they are, and its percent sign gets the prefix. Forward slashes in the
// script path pass unchanged.
TEST(BatchCommandLine, TheVsCodeWordsInOneLine) {
  std::string line, err;
  ASSERT_TRUE(BatchCommandLine(
      "C:/Users/a/bin/code.cmd",
      {"--add-mcp",
       "{\"args\":[\"mcp\"],\"command\":\"C:\\\\K 50%\\\\kalmet.exe\"}"},
      &line, &err));
  EXPECT_EQ(line,
            "cmd.exe /e:ON /v:OFF /d /s /c \"\"C:/Users/a/bin/code.cmd\" "
            "\"--add-mcp\" \"{\"\"args\"\":[\"\"mcp\"\"],\"\"command\"\":"
            "\"\"C:\\\\K 50%%cd:~,%\\\\kalmet.exe\"\"}\"\"");
}

// Each case must be refused with a message set: a line break or NUL in an argument, a quote or
// percent sign in the script, a script ending with a backslash, and an empty script. The NUL case
// needs the explicit length 3, since the literal alone would end at the NUL.
TEST(BatchCommandLine, RefusesOnlyWhatCannotBeQuoted) {
  const struct {
    std::string script;
    std::string arg;
  } cases[] = {
      {"C:\\b\\code.cmd", "a\nb"},
      {"C:\\b\\code.cmd", "a\rb"},
      {"C:\\b\\code.cmd", std::string("a\0b", 3)},
      {"C:\\b\"\\code.cmd", "x"},
      {"C:\\%b%\\code.cmd", "x"},
      {"C:\\b\\", "x"},
      {"", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " " + c.arg);
    std::string line, err;
    EXPECT_FALSE(BatchCommandLine(c.script, {c.arg}, &line, &err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace kalmet::platform
