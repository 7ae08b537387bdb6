// "kalmet screen" for 1920x1080 and 3840x2160 frames, step by step: the
// transfer (hello, request, pixel frame), the encoding as PNG and as JPEG,
// the file write, and the whole command run by the real binary.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/screen_app.h"
#include "control/control_client.h"
#include "control/framing.h"
#include "image/screen_frame.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/fake_app.h"

namespace kalmet {
namespace {

// ru_maxrss is in KiB on Linux, so 204800 gives 200.0 MiB. The value is a peak over the life so
// far of the process, or of its waited-for children.
double PeakRssMiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux: KiB
}

// A screen-like frame: a gradient desktop, a flat window and rows of "text",
// in blue, green, red, unused order.
std::vector<std::uint8_t> ScreenPixels(std::uint32_t w, std::uint32_t h) {
  // At 3840x2160 the frame is 3840 * 2160 * 4 = 33177600 bytes.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // The window scales with the frame. At 1920x1080 it spans x from 193 to 1343 and y from 109
      // to 863.
      const bool window =
          x > w / 10 && x < w * 7 / 10 && y > h / 10 && y < h * 8 / 10;
      const bool text =
          window && (y % 18) < 11 && ((x * 7 + y) % 13) < 6 && (x % 300) < 260;
      const std::uint8_t shade = text ? 30 : window ? 245 : 0;
      // Blue runs from 120 up to 219 because y * 100 / h stays below 100. Green runs from 60 up to
      // 179 because x * 120 / w stays below 120.
      p[0] = window ? shade : static_cast<std::uint8_t>(120 + y * 100 / h);
      p[1] = window ? shade : static_cast<std::uint8_t>(60 + x * 120 / w);
      p[2] = window ? shade : 40;
      p[3] = 255;
    }
  }
  return px;
}

// Width and Height read the two arguments each run gets from Sizes, at range(0) and range(1).
std::uint32_t Width(const benchmark::State& state) {
  return static_cast<std::uint32_t>(state.range(0));
}
std::uint32_t Height(const benchmark::State& state) {
  return static_cast<std::uint32_t>(state.range(1));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

// Hello, the "screen" request and the pixel frame, as the command reads them.
void BM_ScreenTransfer(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels =
      ScreenPixels(Width(state), Height(state));
  ScreenApp app(pixels, Width(state), Height(state));
  if (!app.Start()) {
    state.SkipWithError("cannot serve the control pipe");
    return;
  }
  // A new client per iteration, so each transfer includes connecting and hello, as in one command
  // run.
  for (auto _ : state) {
    ControlClient client;
    std::string code, message;
    Json::Value reply;
    std::vector<std::uint8_t> frame;
    if (!client.Hello(nullptr, &code, &message) ||
        !client.Request("screen", Json::Value(Json::objectValue), &reply) ||
        !client.ReadBinary(&frame)) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // Counts raw pixel bytes, e.g. 8294400 per iteration at 1920x1080.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_ScreenTransfer)->Apply(Sizes)->UseRealTime();

void BM_ScreenEncode(benchmark::State& state, const char* format) {
  const std::vector<std::uint8_t> pixels =
      ScreenPixels(Width(state), Height(state));
  std::string image;
  for (auto _ : state) {
    if (!EncodeFrame(format, pixels, Width(state), Height(state), &image)) {
      state.SkipWithError("encoding failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pixels.size()));
  // `image` holds the last encoding. Its size next to the pixel byte count shows how much the
  // format compressed the frame.
  state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK_CAPTURE(BM_ScreenEncode, png, "png")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ScreenEncode, jpg, "jpg")->Apply(Sizes);

// Opening, writing and closing the output file, as the command does.
void BM_ScreenFileWrite(benchmark::State& state, const char* format) {
  const std::vector<std::uint8_t> pixels =
      ScreenPixels(Width(state), Height(state));
  std::string image;
  // The frame is encoded once before the loop, so only opening, writing and closing the file are
  // timed.
  if (!EncodeFrame(format, pixels, Width(state), Height(state), &image)) {
    state.SkipWithError("encoding failed");
    return;
  }
  const std::string path =
      platform::MakeTempFolder("kalmet-bench-") + "/shot." + format;
  for (auto _ : state) {
    // Every iteration opens the same path, and a failed open, short write or failed close skips
    // the run.
    std::FILE* file = platform::OpenOutputFile(path);
    if (file == nullptr ||
        std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
        std::fclose(file) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  platform::RemoveFile(path);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(image.size()));
}
BENCHMARK_CAPTURE(BM_ScreenFileWrite, png, "png")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ScreenFileWrite, jpg, "jpg")->Apply(Sizes);

// The real binary: kalmet screen -o <file>, from start to exit.
void BM_ScreenCommand(benchmark::State& state, const char* format) {
  const std::vector<std::uint8_t> pixels =
      ScreenPixels(Width(state), Height(state));
  ScreenApp app(pixels, Width(state), Height(state));
  if (!app.Start()) {
    state.SkipWithError("cannot serve the control pipe");
    return;
  }
  // Not UsePrivatePipeFolder: that would move the pipe away from the app.
  const std::string path =
      platform::MakeTempFolder("kalmet-bench-") + "/shot." + format;
  // Each iteration times a whole process: its start, the transfer from the app, the encoding, the
  // file write and its exit.
  for (auto _ : state) {
    platform::ChildProcess child;
    std::string err;
    // The format reaches the command only as the output file's extension.
    if (!platform::SpawnProcess({KALMET_BINARY, "screen", "-o", path}, {},
                                &child, &err)) {
      state.SkipWithError(("spawn failed: " + err).c_str());
      return;
    }
    platform::PipeClose(child.stdin_pipe);
    char buffer[4096];
    std::size_t got = 0;
    // Standard error is drained until a read fails or returns nothing, so the child cannot block
    // on a full pipe. Standard output is not read.
    while (platform::PipeRead(child.stderr_pipe, buffer, sizeof buffer, &got) ==
               platform::PipeStatus::kOk &&
           got > 0) {
    }
    platform::PipeClose(child.stdout_pipe);
    platform::PipeClose(child.stderr_pipe);
    // A nonzero exit status of the child skips the run.
    if (platform::WaitProcess(&child) != 0) {
      state.SkipWithError("kalmet screen failed");
      return;
    }
  }
  platform::RemoveFile(path);
  state.counters["child_peak_rss_MiB"] = PeakRssMiB(RUSAGE_CHILDREN);
}
BENCHMARK_CAPTURE(BM_ScreenCommand, png, "png")->Apply(Sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScreenCommand, jpg, "jpg")->Apply(Sizes)->UseRealTime();

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
