// "kalmet mcp": requests per second for ping and tools/list (the real binary
// over pipes, and the server loop in process), peak memory, and a get_screen
// round trip of a 1920x1080 frame split into transfer, PNG encoding and
// Base64.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/screen_app.h"
#include "control/control_client.h"
#include "control/framing.h"
#include "image/screen_frame.h"
#include "json/json_util.h"
#include "mcp/base64.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_executor.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/fake_app.h"

namespace kalmet {
namespace {

// Each request is a single JSON-RPC line without its line feed. HandleLine gets it bare, and
// BM_KalmetMcpProcess appends the feed when it builds its input.
const char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const char kList[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
// The same list asked in the stateless revision, as a 2.x client sends it.
const char kModernList[] =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"}}}})";

// ru_maxrss is a peak, not the current size. The counter therefore reflects everything the
// process, or its ended and waited-for children, has used so far in the run, including earlier
// benchmarks. Dividing by 1024 turns KiB into MiB, so 51200 becomes 50.0.
double PeakRssMiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux: KiB
}

// In process: one line handled and its answer built, no I/O.
void BM_InProcess(benchmark::State& state, const char* line) {
  // One server handles the line of every iteration, and one answer string is reused across them.
  McpServer server;
  std::string answer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!server.HandleLine(line, &answer)) state.SkipWithError("no answer");
    // The extra byte per answer stands for the line feed that ends it as a line.
    bytes += answer.size() + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = PeakRssMiB(RUSAGE_SELF);
}
BENCHMARK_CAPTURE(BM_InProcess, ping, kPing);
BENCHMARK_CAPTURE(BM_InProcess, tools_list, kList);
BENCHMARK_CAPTURE(BM_InProcess, modern_tools_list, kModernList);

// The real binary: `lines` requests written on its standard input while a
// thread reads the answers; the child's peak memory after it ended.
void BM_KalmetMcpProcess(benchmark::State& state, const char* line) {
  // `lines` comes from Arg and is the number of requests sent to each spawned process. Each
  // iteration starts a fresh `kalmet mcp`, so ping with Arg(100000) runs a whole process for
  // 100000 requests.
  const int lines = static_cast<int>(state.range(0));
  std::string input;
  // The input text is built once before the timed loop, so string building is not measured.
  for (int i = 0; i < lines; ++i) input += std::string(line) + "\n";
  testing::UsePrivatePipeFolder();
  for (auto _ : state) {
    platform::ChildProcess child;
    std::string err;
    if (!platform::SpawnProcess({KALMET_BINARY, "mcp"}, {}, &child, &err)) {
      state.SkipWithError(("spawn failed: " + err).c_str());
      return;
    }
    // Answers are counted as line feeds in the child's output. The reader thread runs while this
    // thread writes, so the child is not left blocked on a full output pipe while its input pipe
    // also fills.
    std::atomic<int> answers{0};
    std::thread reader([&] {
      char buffer[1 << 16];
      std::size_t got = 0;
      while (platform::PipeRead(child.stdout_pipe, buffer, sizeof buffer,
                                &got) == platform::PipeStatus::kOk) {
        for (std::size_t i = 0; i < got; ++i) answers += buffer[i] == '\n';
      }
    });
    std::size_t done = 0;
    while (done < input.size()) {
      std::size_t wrote = 0;
      if (platform::PipeWrite(child.stdin_pipe, input.data() + done,
                              input.size() - done,
                              &wrote) != platform::PipeStatus::kOk) {
        break;
      }
      done += wrote;
    }
    // Closing standard input is the child's end of input. The reader is joined before the output
    // pipe is closed, so every answer is counted first.
    platform::PipeClose(child.stdin_pipe);
    reader.join();
    platform::PipeClose(child.stdout_pipe);
    platform::PipeClose(child.stderr_pipe);
    platform::WaitProcess(&child);
    // Any shortfall counts as a failure, for example 99999 answers to 100000 lines.
    if (answers != lines) {
      state.SkipWithError("kalmet mcp did not answer every line");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  // RUSAGE_CHILDREN covers only children already waited for, which is why this is read after the
  // WaitProcess calls.
  state.counters["child_peak_rss_MiB"] = PeakRssMiB(RUSAGE_CHILDREN);
}
// tools/list is driven with 10000 lines per process and ping with 100000.
BENCHMARK_CAPTURE(BM_KalmetMcpProcess, ping, kPing)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KalmetMcpProcess, tools_list, kList)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KalmetMcpProcess, modern_tools_list, kModernList)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A screen-like 1920x1080 frame: a gradient desktop, flat windows and rows of
// "text", in blue, green, red, unused order.
std::vector<std::uint8_t> ScreenPixels(std::uint32_t w, std::uint32_t h) {
  // Four bytes per pixel: 1920 * 1080 * 4 = 8294400 bytes, the 8 MB frame of the round trip.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // The comparisons are strict, so the window covers x from 201 to 1399 and y from 101 to 899.
      const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
      // Text pixels lie inside the window on 11 of every 18 rows, where (x * 7 + y) % 13 < 6, and
      // outside a 40-pixel gap every 300 columns.
      const bool text =
          window && (y % 18) < 11 && ((x * 7 + y) % 13) < 6 && (x % 300) < 260;
      const std::uint8_t shade = text ? 30 : window ? 245 : 0;
      // On the desktop, blue runs from 120 to 239 (1079 / 9 = 119) and green from 60 to 179 (1919
      // / 16 = 119), with red fixed at 40. Inside the window all three channels take the shade: 30
      // for text and 245 otherwise.
      p[0] = window ? shade : static_cast<std::uint8_t>(120 + y / 9);
      p[1] = window ? shade : static_cast<std::uint8_t>(60 + x / 16);
      p[2] = window ? shade : 40;
      p[3] = 255;
    }
  }
  return px;
}

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// The whole tool call: hello, request, 8 MB frame, PNG, Base64, result.
void BM_GetScreenRoundTrip(benchmark::State& state) {
  // `pixels` must outlive `app`, which keeps only a reference to it.
  const std::vector<std::uint8_t> pixels = ScreenPixels(kWidth, kHeight);
  ScreenApp app(pixels, kWidth, kHeight);
  if (!app.Start()) {
    state.SkipWithError("cannot serve the control pipe");
    return;
  }
  ToolExecutor executor;
  const Json::Value arguments(Json::objectValue);
  std::size_t data = 0;
  for (auto _ : state) {
    Json::Value result = executor.Call("get_screen", arguments);
    // On a tool error, the text of the first content item becomes the skip message.
    if (result["isError"].asBool()) {
      state.SkipWithError(result["content"][0]["text"].asCString());
      return;
    }
    // Reads the data of the second content item. Only the last iteration's Base64 length is kept
    // for the counter.
    data = result["content"][1]["data"].asString().size();
  }
  state.counters["base64_bytes"] = static_cast<double>(data);
  state.counters["peak_rss_MiB"] = PeakRssMiB(RUSAGE_SELF);
}
BENCHMARK(BM_GetScreenRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// Transfer only: hello, the "screen" request and the pixel frame.
void BM_GetScreenTransfer(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = ScreenPixels(kWidth, kHeight);
  ScreenApp app(pixels, kWidth, kHeight);
  if (!app.Start()) {
    state.SkipWithError("cannot serve the control pipe");
    return;
  }
  for (auto _ : state) {
    ControlClient client;
    std::string code, message;
    Json::Value reply;
    std::vector<std::uint8_t> frame;
    // The request's arguments are a null value here, where screen_bench passes an empty object.
    if (!client.Hello(nullptr, &code, &message) ||
        !client.Request("screen", Json::Value(), &reply) ||
        !client.ReadBinary(&frame)) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // Counts raw pixel bytes, 8294400 per transfer.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_GetScreenTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetScreenEncodePng(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = ScreenPixels(kWidth, kHeight);
  std::string png;
  for (auto _ : state) {
    if (!EncodeFrame("png", pixels, kWidth, kHeight, &png)) {
      state.SkipWithError("encoding failed");
    }
  }
  // `png` is overwritten each iteration, so the counter holds the size of the last encoding.
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_GetScreenEncodePng)->Unit(benchmark::kMillisecond);

void BM_GetScreenBase64(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = ScreenPixels(kWidth, kHeight);
  std::string png;
  // The PNG is encoded once, outside the loop, so only Base64 is timed.
  EncodeFrame("png", pixels, kWidth, kHeight, &png);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64Encode(png));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(png.size()));
}
BENCHMARK(BM_GetScreenBase64)->Unit(benchmark::kMillisecond);

// The answer line: the result with its Base64 image written as compact JSON.
void BM_GetScreenAnswerJson(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = ScreenPixels(kWidth, kHeight);
  std::string png;
  EncodeFrame("png", pixels, kWidth, kHeight, &png);
  Json::Value answer = ToolResult(Json::Value(Json::objectValue));
  Json::Value image(Json::objectValue);
  image["type"] = "image";
  image["mimeType"] = "image/png";
  // The image item is appended after whatever content ToolResult built. The timed CompactJson
  // therefore writes the whole Base64 text inside the answer.
  image["data"] = Base64Encode(png);
  answer["content"].append(image);
  for (auto _ : state) benchmark::DoNotOptimize(CompactJson(answer));
}
BENCHMARK(BM_GetScreenAnswerJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
