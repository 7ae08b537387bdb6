/*
 * Plays one CommandCase: a fresh pipe folder, the fake app started only when the case has a
 * script, then kalmet run with the case's words and stdin, and stdout, stderr, exit code and the
 * app's complaints compared. Ok and Failed build reply texts for request id "2"; the hello uses
 * "1".
 */
#include "tests/command_case.h"

#include <gtest/gtest.h>

#include "tests/child_runner.h"
#include "tests/fake_app.h"

namespace kalmet::testing {

void PlayCommand(const CommandCase& c) {
  SCOPED_TRACE(c.name);
  UsePrivatePipeFolder();
  FakeApp app;
  if (!c.script.isNull()) {
    ASSERT_TRUE(app.Start(c.script));
  }
  RunResult r = RunKalmet(c.args, c.input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.exit_code);
  std::vector<std::string> mismatches = app.Finish();
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

std::string Ok(const std::string& result) {
  return R"({"id":"2","ok":true,"result":)" + result + "}";
}

std::string Failed(const std::string& code, const std::string& message) {
  return R"({"id":"2","ok":false,"error":{"code":")" + code +
         R"(","message":")" + message + R"("}})";
}

}  // namespace kalmet::testing
