// A pipe client's identity on both systems: taken from a connected server
// end once the client has spoken, kept after the connection ends, and used
// to open the files that client names.

#include "platform/peer_identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr char kPipe[] = "kalmet-peer-identity-both";

// Serves the pipe; a client thread of this process connects and writes one
// byte, as a client's first message would.
std::unique_ptr<PeerIdentity> TakeOwnIdentity(std::string* why) {
  SetEnvironmentValue("KALMET_PIPE_DIR",
                      MakeTempFolder("kalmet-peer-pipes").c_str());
  PipeListener listener;
  if (listener.Listen(kPipe, PipeListenOptions()) != PipeStatus::kOk) {
    *why = "cannot serve the pipe";
    return nullptr;
  }
  std::thread client([] {
    PipeHandle pipe = kInvalidPipe;
    if (PipeOpen(kPipe, &pipe) != PipeStatus::kOk) return;
    std::size_t done = 0;
    char byte = 'x';
    PipeWrite(pipe, &byte, 1, &done);
    while (PipeRead(pipe, &byte, 1, &done) == PipeStatus::kOk) {
    }
    PipeClose(pipe);
  });
  std::unique_ptr<PeerIdentity> identity;
  PipeHandle server = kInvalidPipe;
  char byte = 0;
  std::size_t got = 0;
  if (listener.Accept(&server) == PipeStatus::kOk) {
    if (PipeRead(server, &byte, 1, &got) == PipeStatus::kOk) {
      identity = TakePipePeerIdentity(server, why);
    } else {
      *why = "the client sent nothing";
    }
    PipeServerClose(server);
  } else {
    *why = "no client came";
  }
  client.join();
  listener.Close();
  return identity;
}

TEST(PeerIdentityTest, AClientsIdentityOpensItsFilesAfterItHasGone) {
  std::string why;
  auto identity = TakeOwnIdentity(&why);
  ASSERT_NE(identity, nullptr) << why;
  EXPECT_NE(identity->description(), "");
  const std::string dir = MakeTempFolder("kalmet-peer-files");
  const std::string path = dir + PathSeparator() + "setup.exe";
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  HoldOptions options;
  options.copy_folder =
      MakeTempFolder("kalmet-copies") + PathSeparator() + "Installers";
  options.identity = identity.get();
  std::string digest;
  // Twice: the thread is itself again after the first.
  for (int round = 0; round < 2; ++round) {
    auto held = HoldInstaller(path, options, &why);
    ASSERT_NE(held, nullptr) << why;
    ASSERT_TRUE(held->ComputeSha256(&digest, &why)) << why;
    EXPECT_EQ(
        digest,
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_EQ(HoldInstaller(dir + PathSeparator() + "missing.exe", options, &why),
            nullptr);
  EXPECT_NE(why, "");
  // The service's own files stay the service's: the copy was made.
  EXPECT_TRUE(WriteWholeFile(dir + PathSeparator() + "after", "x"));
}

}  // namespace
}  // namespace kalmet::platform
