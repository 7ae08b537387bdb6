// kalmet-updater outside the Service Control Manager: started from a console
// without "--no-service" (or with a misspelt one), the dispatcher cannot
// connect and its error is the exit code.

#include <gtest/gtest.h>

#include "tests/updater_sandbox.h"

namespace kalmet::testing {
namespace {

TEST(UpdaterServiceTest, ConsoleStartWithoutTheOptionFailsWith1063) {
  Child child;
  ASSERT_TRUE(
      child.Start({KALMET_UPDATER_BINARY, "--No-Service", "-no-service"}));
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
  EXPECT_EQ(child.Wait(30000).exit_code, 1063);
}

}  // namespace
}  // namespace kalmet::testing
