// The service seam's contract outside a service manager, the same test on
// both systems: Windows refuses to dispatch a process the Service Control
// Manager did not start, POSIX runs the service anyway (it never fails for
// want of a service manager); neither hangs, and no status goes through a
// handle that was never registered.

#include "platform/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/env.h"

namespace kalmet::platform {
namespace {

#ifdef _WIN32
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console.
constexpr std::uint32_t kDispatcherResult = 1063;
constexpr bool kRoutineRuns = false;
constexpr bool kHandlerRegisters = false;
#else
constexpr std::uint32_t kDispatcherResult = 0;
constexpr bool kRoutineRuns = true;
constexpr bool kHandlerRegisters = true;
#endif

constexpr char kName[] = "KalmetContractTestService";

std::atomic<int> routine_runs{0};
std::atomic<bool> routine_reports_ok{false};

std::uint32_t IgnoreControl(std::uint32_t) { return 0; }

// A service that starts, reports running and stops at once.
void QuickRoutine() {
  ++routine_runs;
  const ServiceStatusHandle handle =
      RegisterServiceControlHandler(kName, IgnoreControl);
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  bool ok = handle != 0;
  for (std::uint32_t state : {kServiceStartPending, kServiceRunning,
                              kServiceStopPending, kServiceStopped}) {
    status.current_state = state;
    status.controls_accepted =
        state == kServiceRunning ? kServiceAcceptStop : 0;
    ok = ReportServiceStatus(handle, status) && ok;
  }
  routine_reports_ok = ok;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_socket_ = GetEnvironmentValue("NOTIFY_SOCKET");
    SetEnvironmentValue("NOTIFY_SOCKET", nullptr);
    routine_runs = 0;
    routine_reports_ok = false;
  }
  void TearDown() override {
    // No handler of this test stays registered for the next one.
    RegisterServiceControlHandler(kName, nullptr);
    if (!notify_socket_.empty()) {
      SetEnvironmentValue("NOTIFY_SOCKET", notify_socket_.c_str());
    }
  }

  std::string notify_socket_;
};

TEST_F(ServiceTest, OutsideAServiceManagerTheDispatcherNeverHangs) {
  EXPECT_EQ(RunServiceDispatcher(kName, QuickRoutine), kDispatcherResult);
  EXPECT_EQ(routine_runs, kRoutineRuns ? 1 : 0);
  // Where it runs, every report succeeds without a $NOTIFY_SOCKET.
  EXPECT_EQ(routine_reports_ok.load(), kRoutineRuns);
}

TEST_F(ServiceTest, StatusNeedsARegisteredHandle) {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = kServiceRunning;
  EXPECT_FALSE(ReportServiceStatus(0, status));

  const ServiceStatusHandle handle =
      RegisterServiceControlHandler(kName, IgnoreControl);
  EXPECT_EQ(handle != 0, kHandlerRegisters);
  EXPECT_EQ(RegisterServiceControlHandler(kName, nullptr), 0);
}

}  // namespace
}  // namespace kalmet::platform
