// Frames over a real pipe: one JSON request/reply round trip, and raw frames
// of 64 B, 64 KiB and 32 MiB one way.

#include <benchmark/benchmark.h>

#include <thread>

#include "control/framing.h"
#include "json/json_util.h"
#include "tests/pipe_pair.h"

namespace kalmet {
namespace {

// One iteration is one request frame written by the client and one reply frame read back. The echo
// thread on the server end copies the request's id and answers with a fixed status.
void BM_JsonRoundTrip(benchmark::State& state) {
  testing::PipePair pair;
  if (!pair.ok()) {
    state.SkipWithError("no pipe");
    return;
  }
  std::thread echo([&] {
    Json::Value request;
    // The echo loop ends only when ReadJsonFrame fails, after the client end is cancelled and
    // closed below.
    while (ReadJsonFrame(pair.server, &request)) {
      Json::Value reply(Json::objectValue);
      reply["id"] = request["id"];
      reply["ok"] = true;
      reply["result"]["status"] = "available";
      if (!WriteJsonFrame(pair.server, reply)) break;
    }
  });
  Json::Value request(Json::objectValue);
  request["v"] = 1;
  request["id"] = "2";
  request["cmd"] = "status";
  request["args"] = Json::Value(Json::objectValue);
  for (auto _ : state) {
    Json::Value reply;
    if (!WriteJsonFrame(pair.client, request) ||
        !ReadJsonFrame(pair.client, &reply)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // The client end is cancelled and closed before the join, since the echo thread leaves its loop
  // only on a failed read. The handle is set to kInvalidPipe so the pair no longer holds the
  // closed handle.
  platform::PipeCancelIo(pair.client);
  platform::PipeClose(pair.client);
  pair.client = platform::kInvalidPipe;
  echo.join();
}
BENCHMARK(BM_JsonRoundTrip)->UseRealTime();

void BM_RawFrame(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  testing::PipePair pair;
  if (!pair.ok()) {
    state.SkipWithError("no pipe");
    return;
  }
  // The reader drains and discards every frame, so the timed writes are not held up by a full
  // pipe.
  std::thread reader([&] {
    std::vector<std::uint8_t> payload;
    while (ReadFrame(pair.server, &payload)) {
    }
  });
  std::vector<std::uint8_t> data(size, 0x5a);
  for (auto _ : state) {
    if (!WriteFrame(pair.client, data.data(), data.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Counts payload bytes only. For 64 KiB that is 65536 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  // Closing the client end makes the reader's ReadFrame fail, which ends its loop and lets the
  // join return.
  platform::PipeClose(pair.client);
  pair.client = platform::kInvalidPipe;
  reader.join();
}
// The sizes are 64, 64 << 10 = 65536 and 32 << 20 = 33554432 bytes.
BENCHMARK(BM_RawFrame)->Arg(64)->Arg(64 << 10)->Arg(32 << 20)->UseRealTime();

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
