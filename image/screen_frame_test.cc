#include "image/screen_frame.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include "stb_image.h"

namespace kalmet {
namespace {

// A 3x2 frame in blue, green, red, ignored order with distinct pixels.
std::vector<std::uint8_t> SmallFrame() {
  std::vector<std::uint8_t> bgra;
  for (int i = 0; i < 6; ++i) {
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 1));  // blue
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 2));  // green
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 3));  // red
    bgra.push_back(0x7f);                                   // dropped
  }
  return bgra;
}

TEST(EncodeFrameTest, PngHoldsTheRgbPixelsRowsFromTheTop) {
  std::vector<std::uint8_t> frame = SmallFrame();
  frame.resize(frame.size() + 5, 0xee);  // bytes past the frame are ignored
  std::string png;
  ASSERT_TRUE(EncodeFrame("png", frame, 3, 2, &png));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                            static_cast<int>(png.size()), &w, &h, &n, 0);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(n, 3);  // no alpha channel
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rgb[3 * i], 10 * i + 3) << i;
    EXPECT_EQ(rgb[3 * i + 1], 10 * i + 2) << i;
    EXPECT_EQ(rgb[3 * i + 2], 10 * i + 1) << i;
  }
  stbi_image_free(rgb);
}

TEST(EncodeFrameTest, AnyOtherFormatWordIsJpeg) {
  for (const char* format : {"jpg", "jpeg", ""}) {
    std::string jpg;
    ASSERT_TRUE(EncodeFrame(format, SmallFrame(), 3, 2, &jpg)) << format;
    EXPECT_EQ(jpg.substr(0, 2), "\xff\xd8") << format;
  }
}

TEST(EncodeFrameTest, RefusesWhatCannotBeAFrame) {
  const std::vector<std::uint8_t> six = SmallFrame();  // 24 bytes
  const struct {
    std::uint32_t width, height;
    std::size_t size;
  } cases[] = {
      {0, 2, 24},
      {3, 0, 24},
      {3, 2, 23},  // one byte short
      {3, 3, 24},
      // Products that wrap in 32 bits to something a short buffer holds.
      {0x40000000u, 1, 24},
      {0x80000000u, 2, 24},
      {0xffffffffu, 0xffffffffu, 24},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(
        EncodeFrame("png", six.data(), c.size, c.width, c.height, &out))
        << c.width << "x" << c.height << " in " << c.size;
    EXPECT_EQ(out, "kept");
  }
}

TEST(EncodeFrameTest, RefusesImagesTooLargeForTheEncoder) {
  // 4 bytes per pixel are there, but the encoder's buffer would not fit int.
  const std::uint32_t height = 600'000'000u;
  std::vector<std::uint8_t> pixels;  // never read: refused before encoding
  std::string out;
  EXPECT_FALSE(
      EncodeFrame("png", pixels.data(), std::size_t{1} << 33, 1, height, &out));
}

// A frame stb's PNG writer cannot compress into its int-sized output buffer
// used to overflow it (random pixels grow by about 5%, so 23170 x 23170 did);
// it is refused before any pixel is read or any buffer allocated. The pixels
// pointer is null: a read would crash.
TEST(EncodeFrameTest, RefusesFramesPastTheEncoderLimitsBeforeReading) {
  const struct {
    const char* format;
    std::uint32_t width, height;
  } cases[] = {
      {"png", 23170, 23170},
      {"png", 4096, 116499},
      {"png", 0x80000000u, 0x80000000u},  // 4 * w * h wraps to 0 in 64 bits
      {"jpg", 0x80000000u, 0x80000000u},
      {"png", 5592406, 1},
      {"jpg", 65536, 2},
      {"jpg", 30000, 30000},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    const std::size_t size = static_cast<std::size_t>(-1);
    EXPECT_FALSE(EncodeFrame(c.format, nullptr, size, c.width, c.height, &out))
        << c.format << " " << c.width << "x" << c.height;
    EXPECT_EQ(out, "kept");
  }
}

TEST(FrameFitsEncoderTest, PngWithinItsOutputBufferJpegWithinItsHeader) {
  const struct {
    const char* format;
    std::uint32_t width, height;
    bool fits;
  } cases[] = {
      {"png", 3840, 2160, true},
      {"png", 16384, 16384, true},
      {"png", 23170, 23170, false},
      // The largest input whose worst case still fits: 12289 * 116498 bytes.
      {"png", 4096, 116498, true},
      {"png", 4096, 116499, false},
      {"png", 65537, 2, true},
      {"png", 5592405, 1, true},
      {"png", 5592406, 1, false},
      {"png", 0, 1, false},
      {"png", 0x80000000u, 0x80000000u, false},
      {"png", 0xffffffffu, 0xffffffffu, false},
      {"jpg", 65535, 2, true},
      {"jpg", 2, 65535, true},
      {"jpg", 65536, 2, false},
      {"jpg", 65537, 2, false},
      {"jpg", 2, 65537, false},
      {"jpeg", 65537, 2, false},  // any word but "png" is JPEG
      {"jpg", 65535, 10922, true},
      {"jpg", 65535, 10923, false},  // 3 * w * h past INT_MAX
      {"jpg", 1, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameFitsEncoder(c.format, c.width, c.height), c.fits)
        << c.format << " " << c.width << "x" << c.height;
  }
}

// JPEG holds at most 65,535 pixels a side; a wider frame used to come out
// with a header giving its width modulo 65,536 (65,537 x 2 read as 1 x 2).
TEST(EncodeFrameTest, JpegRefusesSidesItsHeaderCannotHold) {
  for (std::uint32_t width : {65535u, 65536u, 65537u}) {
    const std::vector<std::uint8_t> pixels(std::size_t{width} * 2 * 4, 0x80);
    std::string jpg;
    const bool ok = EncodeFrame("jpg", pixels, width, 2, &jpg);
    EXPECT_EQ(ok, width <= 65535) << width;
    if (!ok) continue;
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(
        stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(jpg.data()),
                              static_cast<int>(jpg.size()), &w, &h, &n));
    EXPECT_EQ(w, static_cast<int>(width));
    EXPECT_EQ(h, 2);
  }
  // PNG takes the same frame whole.
  const std::vector<std::uint8_t> pixels(std::size_t{65537} * 2 * 4, 0x80);
  std::string png;
  ASSERT_TRUE(EncodeFrame("png", pixels, 65537, 2, &png));
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(
      stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                            static_cast<int>(png.size()), &w, &h, &n));
  EXPECT_EQ(w, 65537);
  EXPECT_EQ(h, 2);
}

}  // namespace
}  // namespace kalmet
