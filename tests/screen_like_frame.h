// Frames that look like what a screen share shows, for encoding tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <vector>

namespace kalmet::testing {

/// A BGRA frame of `width` x `height`: a desktop gradient, two windows of
/// glyph-like text lines, and a photo-like area of smooth colour with noise.
/// The same size always gives the same pixels.
std::vector<std::uint8_t> ScreenLikeFrame(int width, int height);

/// A BGRA frame of pseudo-random bytes (nothing to compress).
std::vector<std::uint8_t> NoiseFrame(int width, int height);

}  // namespace kalmet::testing
