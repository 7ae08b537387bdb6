// The POSIX service manager's side: SIGTERM and SIGINT are the stop control,
// and status reports reach $NOTIFY_SOCKET as a systemd-style manager expects.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/event.h"
#include "platform/service.h"

namespace kalmet::platform {
namespace {

constexpr char kName[] = "KalmetPosixTestService";

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  // `name` is a path, or "@name" for the abstract namespace.
  explicit NotifySocket(const std::string& name) {
    // Binds the way Notify addresses: a leading '@' becomes a zero byte and the length excludes
    // the terminator, so both name the same socket.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ok_ = fd_ >= 0 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // The 10 s receive timeout keeps Receive from blocking forever.
    timeval wait = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Setting NOTIFY_SOCKET makes later status reports go to this socket; the destructor unsets
    // it.
    SetEnvironmentValue("NOTIFY_SOCKET", name.c_str());
  }
  ~NotifySocket() {
    SetEnvironmentValue("NOTIFY_SOCKET", nullptr);
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }

  // The next message; "" when none comes within 10 s.
  std::string Receive() {
    char buffer[256];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  // True when a message is waiting now.
  bool HasMessage() {
    char byte;
    // MSG_PEEK leaves the message queued, and MSG_DONTWAIT returns -1 at once when none is
    // waiting.
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool Report(ServiceStatusHandle handle, std::uint32_t state) {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = state;
  return ReportServiceStatus(handle, status);
}

std::uint32_t IgnoreControl(std::uint32_t) { return 0; }

TEST(ServicePosixTest, RunningAndStoppingReachTheNotifySocket) {
  const std::string dir = MakeTempFolder("kalmet-service-test-");
  ASSERT_FALSE(dir.empty());
  // Reports need a registered handle; the handler is removed at the end so later tests start
  // without one.
  const ServiceStatusHandle handle =
      RegisterServiceControlHandler(kName, IgnoreControl);
  ASSERT_NE(handle, 0);
  for (const std::string& name :
       {dir + "/notify", "@kalmet-service-test-" + std::to_string(getpid())}) {
    NotifySocket notify(name);
    ASSERT_TRUE(notify.ok()) << name;
    EXPECT_TRUE(Report(handle, kServiceStartPending));
    EXPECT_FALSE(notify.HasMessage()) << "start pending is not reported";
    EXPECT_TRUE(Report(handle, kServiceRunning));
    EXPECT_EQ(notify.Receive(), "READY=1") << name;
    EXPECT_TRUE(Report(handle, kServiceStopPending));
    EXPECT_EQ(notify.Receive(), "STOPPING=1") << name;
    EXPECT_TRUE(Report(handle, kServiceStopped));
    EXPECT_FALSE(notify.HasMessage()) << "stopped is not reported";
  }
  // A manager that is not there fails the report; none at all does not.
  SetEnvironmentValue("NOTIFY_SOCKET", (dir + "/nobody").c_str());
  // No socket is bound at this path, so the send fails.
  EXPECT_FALSE(Report(handle, kServiceRunning));
  // 200 characters do not fit sun_path, so Notify fails before sending.
  SetEnvironmentValue("NOTIFY_SOCKET", std::string(200, 'x').c_str());
  EXPECT_FALSE(Report(handle, kServiceRunning));
  SetEnvironmentValue("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(Report(handle, kServiceRunning));
  RegisterServiceControlHandler(kName, nullptr);
}

// What the service routines below see.
AutoResetEvent* stop_event = nullptr;
AutoResetEvent* go_event = nullptr;
std::atomic<int> stops{0};
std::atomic<bool> stopped_in_time{false};

// Counts each stop and wakes the routine waiting on stop_event.
std::uint32_t OnControl(std::uint32_t control) {
  if (control == kServiceControlStop) {
    ++stops;
    stop_event->Set();
  }
  return 0;
}

// Reports running, waits for the stop control and reports stopping.
void WaitingRoutine() {
  const ServiceStatusHandle handle =
      RegisterServiceControlHandler(kName, OnControl);
  Report(handle, kServiceRunning);
  // Waits up to 30 s; stopped_in_time records whether the stop came within that.
  stopped_in_time = stop_event->Wait(30000) == WaitResult::kSignalled;
  Report(handle, kServiceStopPending);
}

// Registers its handler only once told to, then acts as WaitingRoutine.
void LateRoutine() {
  // Its result is ignored: after 30 s the routine registers anyway.
  go_event->Wait(30000);
  WaitingRoutine();
}

class ServiceStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask is saved because PrepareServiceProcess blocks SIGTERM and SIGINT for this thread
    // and the threads it starts; TearDown restores it.
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    PrepareServiceProcess();
    ASSERT_TRUE(stop_.Create());
    ASSERT_TRUE(go_.Create());
    stop_event = &stop_;
    go_event = &go_;
    stops = 0;
    stopped_in_time = false;
    dir_ = MakeTempFolder("kalmet-service-stop-test-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    stop_event = nullptr;
    go_event = nullptr;
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  sigset_t saved_mask_;
  AutoResetEvent stop_;
  AutoResetEvent go_;
  std::string dir_;
};

TEST_F(ServiceStopTest, SigtermIsTheStopControl) {
  NotifySocket notify(dir_ + "/notify");
  ASSERT_TRUE(notify.ok());
  std::string first;
  // The manager thread waits for READY=1, which is sent after the routine registered OnControl,
  // before sending SIGTERM, so the signal finds a handler.
  std::thread manager([&] {
    first = notify.Receive();
    // Blocked in every thread, the signal stays pending until the dispatcher's sigtimedwait takes
    // it.
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(RunServiceDispatcher(kName, WaitingRoutine), 0u);
  manager.join();
  EXPECT_EQ(first, "READY=1");
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_TRUE(stopped_in_time);
  // Exactly one stop control for one signal.
  EXPECT_EQ(stops, 1);
}

TEST_F(ServiceStopTest, AStopBeforeTheHandlerIsPassedOnWhenItComes) {
  std::thread manager([&] {
    // Sent while LateRoutine has not registered yet, so the dispatcher keeps it as a pending stop.
    kill(getpid(), SIGINT);
    // Once the dispatcher has taken the signal, let the routine register.
    for (int i = 0; i < 3000; ++i) {
      // Up to 3000 polls of 10 ms, 30 s in all, until SIGINT is no longer pending.
      sigset_t pending;
      sigpending(&pending);
      if (!sigismember(&pending, SIGINT)) break;
      usleep(10 * 1000);
    }
    go_.Set();
  });
  EXPECT_EQ(RunServiceDispatcher(kName, LateRoutine), 0u);
  manager.join();
  EXPECT_TRUE(stopped_in_time);
  // The kept stop reaches the handler once, at registration, not twice.
  EXPECT_EQ(stops, 1);
}

TEST_F(ServiceStopTest, AWatcherPassesStopSignalsWhileItLives) {
  {
    // The watcher calls OnControl directly, with no registration; each Wait consumes one signal of
    // the auto-reset event.
    StopSignalWatcher watcher(OnControl);
    kill(getpid(), SIGINT);
    EXPECT_EQ(stop_.Wait(30000), WaitResult::kSignalled);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(stop_.Wait(30000), WaitResult::kSignalled);
  }
  // Counted after the destructor has joined the watcher's thread: one stop per signal.
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace kalmet::platform
