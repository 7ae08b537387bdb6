#include "sim/picture.h"

#include <gtest/gtest.h>

namespace kalmet::sim {
namespace {

std::uint32_t PixelAt(const std::vector<std::uint8_t>& pixels,
                      std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p =
      &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

TEST(Picture, PatternHasTheFrameSizeAndItsBands) {
  for (auto size : {std::pair<std::uint32_t, std::uint32_t>{16, 16},
                    {1280, 720},
                    {3840, 2160}}) {
    std::vector<std::uint8_t> pixels =
        DrawTestPattern(size.first, size.second, {"Grace Hopper", "12:00:00"});
    ASSERT_EQ(pixels.size(),
              static_cast<std::size_t>(size.first) * size.second * 4);
  }
  std::vector<std::uint8_t> pixels = DrawTestPattern(700, 400, {});
  // Bars (75 % white first, 75 % blue last), a ramp from black, a dark band.
  EXPECT_EQ(PixelAt(pixels, 700, 0, 0), 0xBFBFBFu);
  EXPECT_EQ(PixelAt(pixels, 700, 699, 0), 0x0000BFu);
  EXPECT_EQ(PixelAt(pixels, 700, 0, 250), 0x000000u);
  EXPECT_EQ(PixelAt(pixels, 700, 699, 250), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(pixels, 700, 350, 399), 0x202020u);
}

TEST(Picture, TextIsDrawnInTheCaptionBandOnly) {
  const std::vector<std::uint8_t> plain = DrawTestPattern(320, 200, {});
  const std::vector<std::uint8_t> named =
      DrawTestPattern(320, 200, {"Ada", "10:42:07"});
  std::size_t changed = 0, above_band = 0;
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) {
      if (PixelAt(plain, 320, x, y) == PixelAt(named, 320, x, y)) continue;
      ++changed;
      EXPECT_EQ(PixelAt(named, 320, x, y), 0xFFFFFFu);
      if (y < 150) ++above_band;
    }
  }
  EXPECT_GT(changed, 50u);
  EXPECT_EQ(above_band, 0u);
}

TEST(Picture, GlyphsAreDistinctAndClippedAtTheEdges) {
  auto draw = [](const std::string& text, std::int64_t x) {
    std::vector<std::uint8_t> pixels(20 * 10 * 4, 0);
    DrawText(&pixels, 20, 10, x, 1, 1, 0xFFFFFF, text);
    return pixels;
  };
  EXPECT_NE(draw("1", 0), draw("7", 0));
  EXPECT_EQ(draw("a", 0), draw("A", 0));
  // An unknown character shows as "?", never as nothing.
  EXPECT_EQ(draw("\x01", 0), draw("?", 0));
  // Out of the picture on either side: drawn in part or not at all, no
  // write past the buffer (the sanitizer lane watches that).
  draw("WWWWWWW", -3);
  draw("WWWWWWW", 17);
  EXPECT_EQ(TextWidth("AB", 2), 22);
  EXPECT_EQ(TextWidth("", 3), 0);
}

}  // namespace
}  // namespace kalmet::sim
