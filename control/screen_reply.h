// The "screen" command's reply: a result with "width", "height" and
// "participant", then one binary frame of raw pixels (4 bytes each: blue,
// green, red, ignored; rows top down, no padding). image/ encodes the pixels.
#pragma once

#include <json/json.h>

#include <cstdint>

namespace kalmet {

/// The size of a frame as the "screen" reply gives it.
struct ScreenFrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Reads "width" and "height" of a "screen" result as unsigned 32-bit
/// integers; a missing member, another type or a value out of range reads
/// as 0, which EncodeFrame refuses.
ScreenFrameSize ReadScreenFrameSize(const Json::Value& result);

}  // namespace kalmet
