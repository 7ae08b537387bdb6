/*
 * Sets up a connected pair of pipe ends for tests. The constructor listens under a fresh name,
 * then accepts on a second thread while the calling thread opens the client end, and joins before
 * returning. On success both ends are open; if a step fails, client or server stays invalid, which
 * ok() reports. The destructor closes the client, the server and the listener.
 */
#include "tests/pipe_pair.h"

#include <atomic>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

namespace kalmet::testing {

std::string UniquePipeName(const std::string& stem) {
  static std::atomic<int> counter{0};
  // The clock value modulo a prime tells runs in different processes apart, and the counter tells
  // calls within one process apart, so two pairs never share a name.
  return stem + "_" + std::to_string(platform::MonotonicNanos() % 1000000007) +
         "_" + std::to_string(counter++);
}

PipePair::PipePair() : name(UniquePipeName("kalmet_test")) {
  if (platform::GetEnvironmentValue("KALMET_PIPE_DIR").empty()) {
    platform::SetEnvironmentValue(
        "KALMET_PIPE_DIR", platform::MakeTempFolder("kalmet-pipes-").c_str());
  }
  if (listener.Listen(name, platform::PipeListenOptions()) !=
      platform::PipeStatus::kOk) {
    return;
  }
  // Accept blocks until a client connects, so it runs on its own thread while this one opens the
  // client end; joining afterwards makes `server` final before the constructor returns.
  std::thread accept([this] { listener.Accept(&server); });
  if (platform::PipeOpen(name, &client) != platform::PipeStatus::kOk) {
    listener.Close();
  }
  accept.join();
}

PipePair::~PipePair() {
  platform::PipeClose(client);
  CloseServer();
  listener.Close();
}

void PipePair::CloseServer() {
  if (server != platform::kInvalidPipe) platform::PipeServerClose(server);
  server = platform::kInvalidPipe;
}

bool WriteAll(platform::PipeHandle pipe, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t written = 0;
    if (platform::PipeWrite(pipe, bytes.data() + done, bytes.size() - done,
                            &written) != platform::PipeStatus::kOk) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace kalmet::testing
