// Encoding of screen frames: our PNG (libdeflate, one row filter), stb's own
// PNG writer as the floor it replaced, and JPEG, at 1080p and 4K.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "image/screen_frame.h"
#include "tests/screen_like_frame.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"

namespace {

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

const std::vector<std::uint8_t>& Frame(int width, int height) {
  static const std::vector<std::uint8_t> hd =
      kalmet::testing::ScreenLikeFrame(1920, 1080);
  static const std::vector<std::uint8_t> uhd =
      kalmet::testing::ScreenLikeFrame(3840, 2160);
  return width == 1920 ? hd : uhd;
}

void Encode(benchmark::State& state, const char* format) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t>& frame = Frame(w, h);
  std::string out;
  for (auto _ : state) {
    if (!kalmet::EncodeFrame(format, frame, static_cast<std::uint32_t>(w),
                             static_cast<std::uint32_t>(h), &out)) {
      state.SkipWithError("encoding failed");
    }
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

// stb's writer as it comes: its own compressor and its per-row choice of
// filter, with the same pixel conversion as EncodeFrame.
void StbPng(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t>& frame = Frame(w, h);
  std::string out;
  for (auto _ : state) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
      rgb[3 * i] = frame[4 * i + 2];
      rgb[3 * i + 1] = frame[4 * i + 1];
      rgb[3 * i + 2] = frame[4 * i];
    }
    out.clear();
    stbi_write_png_to_func(Append, &out, w, h, 3, rgb.data(), w * 3);
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void Png(benchmark::State& state) { Encode(state, "png"); }
void Jpeg(benchmark::State& state) { Encode(state, "jpg"); }

#define SIZES              \
  ArgNames({"w", "h"})     \
      ->Args({1920, 1080}) \
      ->Args({3840, 2160}) \
      ->Unit(benchmark::kMillisecond)

BENCHMARK(StbPng)->SIZES;
BENCHMARK(Png)->SIZES;
BENCHMARK(Jpeg)->SIZES;

}  // namespace

BENCHMARK_MAIN();
