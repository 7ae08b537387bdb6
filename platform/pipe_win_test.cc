// Windows pipe behaviour that has no POSIX counterpart: session-named control
// pipe, busy instances, cancelling a client's read, pipe security.

#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>

#include "control/control_client.h"
#include "control/pipe_connection.h"
#include "platform/pipe.h"
#include "tests/pipe_pair.h"

namespace kalmet::platform {
namespace {

using testing::UniquePipeName;
using testing::WriteAll;

std::string PathOf(const std::string& name) { return "\\\\.\\pipe\\" + name; }
PipeHandle FromWin(HANDLE handle) {
  return reinterpret_cast<PipeHandle>(handle);
}

TEST(PipeWin, ControlPipeIsNamedAfterTheWindowsSession) {
  DWORD session = 12345;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(CurrentSessionId(), session);
  EXPECT_EQ(ControlPipeName(), "Kalmet_Control_CP_" + std::to_string(session));
}

// A pipe with a single instance, so that one connected client makes it busy.
class BusyPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniquePipeName("busy");
    server_ =
        CreateNamedPipeA(PathOf(name_).c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(PipeOpen(name_, &first_), PipeStatus::kOk);
  }
  void TearDown() override {
    if (first_ != kInvalidPipe) PipeClose(first_);
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
  }

  // Drops the first client after `delay_ms` and serves the next one.
  std::thread FreeLater(int delay_ms) {
    return std::thread([this, delay_ms] {
      Sleep(delay_ms);
      DisconnectNamedPipe(server_);
      ConnectNamedPipe(server_, nullptr);
    });
  }

  std::string name_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
  PipeHandle first_ = kInvalidPipe;
};

TEST_F(BusyPipe, OpenReportsBusyAndTheWaitTimesOut) {
  PipeHandle second = 7;
  EXPECT_EQ(PipeOpen(name_, &second), PipeStatus::kBusy);
  EXPECT_EQ(second, kInvalidPipe);
  EXPECT_FALSE(PipeWaitAvailable(name_, 100));
}

TEST_F(BusyPipe, ConnectWithoutRetryGivesUpAfterOneWait) {
  PipeConnection connection;
  const std::uint64_t start = MonotonicNanos();
  EXPECT_FALSE(connection.Connect(name_, /*retry=*/false));
  // One 100-ms wait, not the 5-second retry window.
  EXPECT_LT(MonotonicNanos() - start, 2000000000u);
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(connection.name(), name_);
}

TEST_F(BusyPipe, ConnectWithRetryGetsInOnceAnInstanceIsFree) {
  // Freed well after the single 100-ms wait that a connect without retry
  // allows, well inside the retry window.
  std::thread freer = FreeLater(700);
  PipeConnection connection;
  EXPECT_TRUE(connection.Connect(name_, /*retry=*/true));
  freer.join();
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.WriteMessage("x", 1));
  char buffer[8];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(server_, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 5u);  // 4 length bytes and the payload
}

TEST_F(BusyPipe, ConnectWithRetryGivesUpWhenThePipeStaysBusy) {
  PipeConnection connection;
  const std::uint64_t start = MonotonicNanos();
  EXPECT_FALSE(connection.Connect(name_, /*retry=*/true));
  // It kept trying for its 5-second window.
  EXPECT_GE(MonotonicNanos() - start, 4900000000u);
}

TEST_F(BusyPipe, WaitReturnsOnceTheInstanceIsFree) {
  std::thread freer = FreeLater(100);
  EXPECT_TRUE(PipeWaitAvailable(name_, 5000));
  PipeHandle second = kInvalidPipe;
  EXPECT_EQ(PipeOpen(name_, &second), PipeStatus::kOk);
  freer.join();
  PipeClose(second);
}

class ClientCancel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair_.ok()); }
  testing::PipePair pair_;
};

TEST_F(ClientCancel, CancelReleasesAClientReadBlockedInAnotherThread) {
  std::atomic<bool> returned{false};
  PipeStatus status = PipeStatus::kOk;
  std::thread reader([&] {
    char buffer[8];
    std::size_t got = 0;
    status = PipeRead(pair_.client, buffer, sizeof buffer, &got);
    returned = true;
  });
  SleepMillis(100);
  EXPECT_FALSE(returned);
  PipeCancelIo(pair_.client);
  reader.join();
  EXPECT_EQ(status, PipeStatus::kBroken);
}

TEST_F(ClientCancel, CancelReleasesATimedReadAndLaterReadsFailAtOnce) {
  PipeStatus status = PipeStatus::kOk;
  std::thread reader([&] {
    char buffer[8];
    std::size_t got = 0;
    status = PipeReadWithin(pair_.client, buffer, sizeof buffer, 60000, &got);
  });
  SleepMillis(100);
  PipeCancelIo(pair_.client);
  reader.join();
  EXPECT_EQ(status, PipeStatus::kBroken);

  // Data that arrives after the cancel is not read: the handle is done with,
  // as a socket shut down on POSIX is.
  ASSERT_TRUE(WriteAll(pair_.server, "late"));
  char buffer[8];
  std::size_t got = 0;
  EXPECT_EQ(PipeRead(pair_.client, buffer, sizeof buffer, &got),
            PipeStatus::kBroken);
  std::size_t written = 0;
  EXPECT_EQ(PipeWrite(pair_.client, "x", 1, &written), PipeStatus::kBroken);
}

TEST_F(ClientCancel, TimedReadReturnsWhatIsThereWithoutWaitingForMore) {
  ASSERT_TRUE(WriteAll(pair_.server, "abc"));
  char buffer[64];
  std::size_t got = 0;
  ASSERT_EQ(PipeReadWithin(pair_.client, buffer, sizeof buffer, 60000, &got),
            PipeStatus::kOk);
  EXPECT_EQ(std::string(buffer, got), "abc");
}

// The security descriptor the listener gave its instance, as SDDL.
std::string DaclOf(PipeHandle pipe) {
  DWORD size = 0;
  GetKernelObjectSecurity(reinterpret_cast<HANDLE>(pipe),
                          DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::string storage(size, '\0');
  if (size == 0 || !GetKernelObjectSecurity(reinterpret_cast<HANDLE>(pipe),
                                            DACL_SECURITY_INFORMATION,
                                            storage.data(), size, &size)) {
    return "";
  }
  char* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          storage.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    return "";
  }
  std::string sddl = text;
  LocalFree(text);
  return sddl;
}

TEST(PipeWinServerClose, AReadingClientGetsEverythingBeforeTheEnd) {
  testing::PipePair pair;
  ASSERT_TRUE(pair.ok());
  std::string received;
  PipeStatus last = PipeStatus::kOk;
  std::thread reader([&] {
    char buffer[4096];
    std::size_t got = 0;
    while ((last = PipeRead(pair.client, buffer, sizeof buffer, &got)) ==
           PipeStatus::kOk) {
      received.append(buffer, got);
    }
  });
  // More than the pipe buffers hold: the close must not discard the rest.
  std::string sent(300000, 'x');
  for (std::size_t i = 0; i < sent.size(); i += 997) sent[i] = 'y';
  ASSERT_TRUE(WriteAll(pair.server, sent));
  pair.CloseServer();
  reader.join();
  EXPECT_EQ(last, PipeStatus::kBroken);
  EXPECT_TRUE(received == sent) << received.size();
}

TEST(PipeWinServerClose, AClientThatDoesNotReadCannotHoldTheServer) {
  testing::PipePair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(WriteAll(pair.server, "reply"));
  // Returns although nobody reads; the reply stays readable.
  pair.CloseServer();
  char buffer[16];
  std::size_t got = 0;
  ASSERT_EQ(PipeRead(pair.client, buffer, sizeof buffer, &got),
            PipeStatus::kOk);
  EXPECT_EQ(std::string(buffer, got), "reply");
  EXPECT_EQ(PipeRead(pair.client, buffer, sizeof buffer, &got),
            PipeStatus::kBroken);
}

// "D:P(A;OICI;GA;;;SY)(D;...;IU)" -> "P A:SY D:IU": who is allowed or denied,
// in order. Rights are left out, as Windows may store GA mapped to the pipe's
// specific rights.
std::string AceOrder(const std::string& sddl) {
  std::string order = sddl.rfind("D:P", 0) == 0 ? "P" : "-";
  std::size_t open = 0;
  while ((open = sddl.find('(', open)) != std::string::npos) {
    std::size_t close = sddl.find(')', open);
    if (close == std::string::npos) break;
    std::string ace = sddl.substr(open + 1, close - open - 1);
    std::size_t sid = ace.rfind(';');
    order += " " + ace.substr(0, ace.find(';')) + ":" + ace.substr(sid + 1);
    open = close;
  }
  return order;
}

TEST(PipeWinSecurity, InstancesCarryTheDaclChosenBySystemOnly) {
  struct Case {
    bool system_only;
    const char* order;
  } cases[] = {
      {true, "P A:SY A:BA D:IU"},
      {false, "P A:BA A:IU D:WD"},
  };
  for (const Case& c : cases) {
    PipeListener listener;
    PipeListenOptions options;
    options.system_only = c.system_only;
    const std::string name = UniquePipeName("sddl");
    ASSERT_EQ(listener.Listen(name, options), PipeStatus::kOk);
    PipeHandle server = kInvalidPipe;
    std::thread accepter([&] { listener.Accept(&server); });
    PipeHandle client = kInvalidPipe;
    PipeStatus opened = PipeOpen(name, &client);
    if (opened != PipeStatus::kOk) listener.Close();
    accepter.join();
    ASSERT_EQ(opened, PipeStatus::kOk) << c.system_only;
    // The instance made for the next client must carry it too.
    HANDLE next = CreateFileA(PathOf(name).c_str(), READ_CONTROL, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::string first_dacl = DaclOf(server);
    std::string next_dacl =
        next == INVALID_HANDLE_VALUE ? "" : DaclOf(FromWin(next));
    if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
    PipeClose(client);
    PipeServerClose(server);
    EXPECT_EQ(AceOrder(first_dacl), c.order) << first_dacl;
    EXPECT_EQ(AceOrder(next_dacl), c.order) << next_dacl;
  }
}

TEST(PipeWinListener, CloseFromAnotherThreadEndsAcceptEvenBeforeItWaits) {
  // Repeated to meet Close between Accept's set-up and ConnectNamedPipe.
  for (int i = 0; i < 20; ++i) {
    PipeListener listener;
    ASSERT_EQ(listener.Listen(UniquePipeName("race"), PipeListenOptions()),
              PipeStatus::kOk);
    PipeStatus status = PipeStatus::kOk;
    std::thread accepter([&] {
      PipeHandle client;
      status = listener.Accept(&client);
    });
    if (i % 2) SleepMillis(1);
    listener.Close();
    accepter.join();
    EXPECT_EQ(status, PipeStatus::kBroken);
  }
}

}  // namespace
}  // namespace kalmet::platform
