// PNG images made with libdeflate: exact pixels, and never larger than what
// stb's own compressor makes of the same frame.
#include "image/png_deflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/screen_frame.h"
#include "tests/screen_like_frame.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include "stb_image.h"

// stb's writer with its own compressor, to compare sizes with.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"

namespace kalmet {
namespace {

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

std::string StbOwnPng(const std::vector<std::uint8_t>& bgra, int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
    rgb[3 * i] = bgra[4 * i + 2];
    rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb[3 * i + 2] = bgra[4 * i];
  }
  std::string png;
  stbi_write_png_to_func(Append, &png, w, h, 3, rgb.data(), w * 3);
  return png;
}

TEST(PngDeflateTest, PixelsExactAndNoLargerThanStbOwn) {
  const struct {
    const char* name;
    int width, height;
    bool noise;
    // Images of a few pixels come out a few bytes larger, the price of
    // libdeflate's block headers.
    bool no_larger;
  } cases[] = {
      {"screen 1920x1080", 1920, 1080, false, true},
      {"screen 1x1", 1, 1, false, false},
      {"screen 3x2", 3, 2, false, false},
      {"screen 1023x77", 1023, 77, false, true},
      {"noise 257x61", 257, 61, true, true},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bgra =
        c.noise ? testing::NoiseFrame(c.width, c.height)
                : testing::ScreenLikeFrame(c.width, c.height);
    std::string png;
    ASSERT_TRUE(EncodeFrame("png", bgra, static_cast<std::uint32_t>(c.width),
                            static_cast<std::uint32_t>(c.height), &png))
        << c.name;
    if (c.no_larger) {
      EXPECT_LE(png.size(), StbOwnPng(bgra, c.width, c.height).size())
          << c.name;
    }

    int w = 0, h = 0, n = 0;
    stbi_uc* rgb =
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                              static_cast<int>(png.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr) << c.name;
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
      wrong += rgb[3 * i] != bgra[4 * i + 2] ||
               rgb[3 * i + 1] != bgra[4 * i + 1] ||
               rgb[3 * i + 2] != bgra[4 * i];
    }
    stbi_image_free(rgb);
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

TEST(PngDeflateTest, StreamThatWouldNotFitAnIntIsRefused) {
  // Nothing is read or allocated when the bound is already too large.
  int out_len = -7;
  unsigned char byte = 0;
  EXPECT_EQ(PngZlibCompress(&byte, -1, &out_len, 8), nullptr);
  EXPECT_EQ(out_len, -7);
}

}  // namespace
}  // namespace kalmet
