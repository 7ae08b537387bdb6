// The generated picture of a simulated shared screen: colour bars, a grey
// ramp and a caption band with the sharer's name, the share's label and a
// clock, in the pixel layout of a screen frame (blue, green, red, unused).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalmet::sim {

/// Draws a width x height test pattern; `lines` are written, one under the
/// other, in the caption band (ASCII; other characters show as "?").
std::vector<std::uint8_t> DrawTestPattern(
    std::uint32_t width, std::uint32_t height,
    const std::vector<std::string>& lines);

/// Writes `text` into a BGRX picture with its top-left corner at (x, y), each
/// font dot `scale` pixels wide, in the colour given as 0xRRGGBB. Dots that
/// fall outside the picture are dropped.
void DrawText(std::vector<std::uint8_t>* pixels, std::uint32_t width,
              std::uint32_t height, std::int64_t x, std::int64_t y, int scale,
              std::uint32_t rgb, const std::string& text);

/// The width in pixels of `text` drawn at `scale`.
std::int64_t TextWidth(const std::string& text, int scale);

}  // namespace kalmet::sim
