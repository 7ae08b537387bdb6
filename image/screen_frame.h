// A screen frame of raw pixels (4 bytes each: blue, green, red, ignored; rows
// top down, no padding) encoded as PNG or JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalmet {

/// Whether EncodeFrame's encoder can take a `width` x `height` frame as
/// `format` ("png", any other word being JPEG). PNG: the worst-case
/// compressed size must fit the encoder's int-sized output buffer, which a
/// frame of about 1.9 GB of pixels or more would overflow. JPEG: at most
/// 65,535 pixels a side, all its header holds. Needs no pixels, so a frame
/// can be refused before anything is allocated for it.
bool FrameFitsEncoder(const std::string& format, std::uint32_t width,
                      std::uint32_t height);

/// Encodes a frame as PNG (`format` "png") or JPEG (any other word, quality
/// 90), 8-bit RGB. Fails for a width or height of 0, a `pixels` buffer
/// shorter than width * height * 4 bytes (extra bytes are ignored), a frame
/// that does not fit the encoder (FrameFitsEncoder), or an empty output. `out`
/// gets the image bytes.
bool EncodeFrame(const std::string& format, const std::uint8_t* pixels,
                 std::size_t size, std::uint32_t width, std::uint32_t height,
                 std::string* out);

/// As above for a whole byte vector.
inline bool EncodeFrame(const std::string& format,
                        const std::vector<std::uint8_t>& pixels,
                        std::uint32_t width, std::uint32_t height,
                        std::string* out) {
  return EncodeFrame(format, pixels.data(), pixels.size(), width, height, out);
}

}  // namespace kalmet
