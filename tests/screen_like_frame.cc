/*
 * Builds repeatable BGRA frames in memory. ScreenLikeFrame paints one Canvas in a fixed order: a
 * gradient, two windows with title bars and rows of dark glyph pixels, then a noisy block at the
 * lower right, and Take hands the bytes out. Each call starts a fresh Random at the same seed, so
 * the pixels depend only on the size and the order of draws. NoiseFrame fills every byte, alpha
 * included, from the same generator.
 */
#include "tests/screen_like_frame.h"

#include <cstddef>

namespace kalmet::testing {
namespace {

// A small linear congruential generator: the same pixels on every system.
class Random {
 public:
  // Unsigned arithmetic wraps modulo 2^32, and only the high 16 bits are returned, so results run
  // from 0 to 65535.
  std::uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }

 private:
  std::uint32_t state_ = 12345;
};

class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width),
        height_(height),
        pixels_(static_cast<std::size_t>(width) * height * 4, 255) {}

  // There is no bounds check: callers keep x in [0, width) and y in [0, height).
  std::uint8_t* At(int x, int y) {
    return &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  }

  void Fill(int x0, int y0, int x1, int y1, std::uint8_t b, std::uint8_t g,
            std::uint8_t r) {
    for (int y = y0; y < y1 && y < height_; ++y) {
      for (int x = x0; x < x1 && x < width_; ++x) {
        std::uint8_t* p = At(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
      }
    }
  }

  std::vector<std::uint8_t> Take() { return std::move(pixels_); }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

std::vector<std::uint8_t> ScreenLikeFrame(int width, int height) {
  Canvas canvas(width, height);
  Random random;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = canvas.At(x, y);
      p[0] = static_cast<std::uint8_t>(120 + y * 80 / height);
      p[1] = static_cast<std::uint8_t>(60 + x * 40 / width);
      p[2] = 30;
    }
  }
  for (int window = 0; window < 2; ++window) {
    // For 1920x1080, window 0 covers x 96..960 and y 108..864, and window 1 covers x 1056..1920
    // and y 243..999, leaving a gap of width/20 between them.
    const int x0 = width / 20 + window * width / 2;
    const int y0 = height / 10 + window * height / 8;
    const int x1 = x0 + width * 9 / 20;
    const int y1 = y0 + height * 7 / 10;
    canvas.Fill(x0, y0, x1, y1, 250, 250, 250);
    canvas.Fill(x0, y0, x1, y0 + height / 40, 90, 60, 40);
    for (int line = y0 + height / 30; line + 14 < y1; line += 20) {
      for (int x = x0 + 10; x + 8 < x1 - 10; x += 9) {
        // Every draw takes the next number from one generator, so reordering or adding a draw
        // changes all later pixels.
        if (random.Next() % 7 == 0) continue;  // a space
        const int glyph_height = 6 + static_cast<int>(random.Next() % 6);
        for (int dy = 0; dy < glyph_height; ++dy) {
          for (int dx = 0; dx < 6; ++dx) {
            if (random.Next() % 3 == 0) continue;
            // Glyphs grow upward from the baseline line + 12 and are up to 11 rows tall, in
            // 6-pixel cells placed 9 apart.
            const int gx = x + dx, gy = line + 12 - dy;
            canvas.Fill(gx, gy, gx + 1, gy + 1, 30, 30, 30);
          }
        }
      }
    }
  }
  for (int y = height * 6 / 10; y < height - height / 20; ++y) {
    for (int x = width * 6 / 10; x < width - width / 40; ++x) {
      std::uint8_t* p = canvas.At(x, y);
      // The largest sums are 199+23, 179+23 and 219+23, all under 256, so the casts never wrap.
      p[0] = static_cast<std::uint8_t>((x * 3 + y) % 200 + random.Next() % 24);
      p[1] = static_cast<std::uint8_t>((y * 2) % 180 + random.Next() % 24);
      p[2] = static_cast<std::uint8_t>((x + y * 5) % 220 + random.Next() % 24);
    }
  }
  return canvas.Take();
}

std::vector<std::uint8_t> NoiseFrame(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height *
                                   4);
  Random random;
  for (std::uint8_t& byte : pixels) {
    byte = static_cast<std::uint8_t>(random.Next());
  }
  return pixels;
}

}  // namespace kalmet::testing
