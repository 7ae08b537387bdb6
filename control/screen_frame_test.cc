/*
 * Tests EncodeFrame's channel order, format choice and size refusals, and ReadScreenFrameSize's
 * range rules, decoding images back with stb_image.
 */
#include "control/screen_frame.h"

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
    // Pixel i has blue 10i+1, green 10i+2 and red 10i+3, so every channel value in the frame is
    // distinct.
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 1));  // blue
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 2));  // green
    bgra.push_back(static_cast<std::uint8_t>(10 * i + 3));  // red
    bgra.push_back(0x7f);                                   // dropped
  }
  return bgra;
}

TEST(EncodeFrameTest, PngHoldsTheRgbPixelsRowsFromTheTop) {
  std::vector<std::uint8_t> frame = SmallFrame();
  // EncodeFrame only demands width*height*4 bytes, here 3*2*4 = 24 of the 29 present.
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
    // Red comes first in the output although it was third in the input: pixel 0 reads 3, 2, 1.
    EXPECT_EQ(rgb[3 * i], 10 * i + 3) << i;
    EXPECT_EQ(rgb[3 * i + 1], 10 * i + 2) << i;
    EXPECT_EQ(rgb[3 * i + 2], 10 * i + 1) << i;
  }
  stbi_image_free(rgb);
}

TEST(EncodeFrameTest, AnyOtherFormatWordIsJpeg) {
  // Only the exact word png selects PNG; anything else, the empty string included, takes the JPEG
  // branch.
  for (const char* format : {"jpg", "jpeg", ""}) {
    std::string jpg;
    ASSERT_TRUE(EncodeFrame(format, SmallFrame(), 3, 2, &jpg)) << format;
    EXPECT_EQ(jpg.substr(0, 2), "\xff\xd8") << format;
  }
}

TEST(EncodeFrameTest, RefusesWhatCannotBeAFrame) {
  const std::vector<std::uint8_t> six = SmallFrame();  // 24 bytes
  // {3, 3, 24} needs 36 bytes; {0x40000000, 1, 24} and {0x80000000, 2, 24} need 2^32 and 2^34
  // bytes, both of which wrap to 0 in 32-bit arithmetic.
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
    // A refused frame must leave the output string as it was.
    EXPECT_EQ(out, "kept");
  }
}

TEST(EncodeFrameTest, RefusesImagesTooLargeForTheEncoder) {
  // 4 bytes per pixel are there, but the encoder's buffer would not fit int.
  const std::uint32_t height = 600'000'000u;
  std::vector<std::uint8_t> pixels;  // never read: refused before encoding
  std::string out;
  // 2^33 bytes cover 1*600,000,000*4 = 2.4e9, but the filter buffer (1*3+1)*600,000,000 = 2.4e9
  // exceeds INT_MAX, 2,147,483,647.
  EXPECT_FALSE(
      EncodeFrame("png", pixels.data(), std::size_t{1} << 33, 1, height, &out));
}

TEST(ReadScreenFrameSizeTest, UnsignedThirtyTwoBitOrZero) {
  Json::Value result;
  Json::Reader().parse(R"({"width":1920,"height":1080.0})", result);
  ScreenFrameSize size = ReadScreenFrameSize(result);
  EXPECT_EQ(size.width, 1920u);
  EXPECT_EQ(size.height, 1080u);
  for (const char* text :
       {R"({"width":-1,"height":"2"})", R"({"width":4294967296,"height":1.5})",
        R"({"width":true,"height":null})", "[1,2]", "{}"}) {
    Json::Reader().parse(text, result);
    size = ReadScreenFrameSize(result);
    EXPECT_EQ(size.width, 0u) << text;
    EXPECT_EQ(size.height, 0u) << text;
  }
}

}  // namespace
}  // namespace kalmet
