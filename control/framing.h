// Frames on a pipe: a 4-byte little-endian length L (1 to 2^31-1), then L
// bytes of payload. A JSON message is compact JSON text and one NUL byte.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/pipe.h"

namespace kalmet {

/// Writes go out in blocks of this many bytes, the pipes' buffer size.
inline constexpr std::size_t kWriteBlock = 65536;
/// The most a reader reserves before the bytes of a frame have arrived.
inline constexpr std::size_t kReadReserveLimit = 1 << 20;

/// Reads one frame into `payload`. With `deadline_ns` (a MonotonicNanos value,
/// 0 for none) the read gives up once the deadline passes, setting
/// `*timed_out` when given. On failure `payload` is empty.
bool ReadFrame(platform::PipeHandle pipe, std::vector<std::uint8_t>* payload,
               std::uint64_t deadline_ns = 0, bool* timed_out = nullptr);

/// How a read of a frame with a length limit ended.
enum class BoundedRead {
  kOk,
  kBroken,   ///< the pipe failed or closed, or the length was 0 or negative
  kTooLong,  ///< the length is over the limit; nothing of the payload read
};

/// Reads one frame whose length must be at most `max_length`. The buffer
/// grows only with the bytes that arrive, from a few KiB, so neither the
/// length nor a peer that stops sending costs memory. `*announced` gets the
/// length read (0 when the header did not arrive).
BoundedRead ReadBoundedFrame(platform::PipeHandle pipe, std::size_t max_length,
                             std::vector<std::uint8_t>* payload,
                             std::uint32_t* announced);

/// Reads one frame and parses its text (up to the first NUL) with the default
/// reader. False when the read or the parse fails.
bool ReadJsonFrame(platform::PipeHandle pipe, Json::Value* value,
                   std::uint64_t deadline_ns = 0, bool* timed_out = nullptr);

/// Writes one raw frame with L = size; size must be at least 1.
bool WriteFrame(platform::PipeHandle pipe, const void* data, std::size_t size);

/// Writes `value` as one JSON frame (pipe form of the JSON writer, then NUL).
bool WriteJsonFrame(platform::PipeHandle pipe, const Json::Value& value);

/// Sends a buffer in 65,536-byte blocks and one remainder block; a short
/// write is never resumed.
bool SendBlocks(platform::PipeHandle pipe, const std::uint8_t* data,
                std::size_t size);

/// One write call: true when all `size` bytes went out.
using BlockWriter = std::function<bool(const std::uint8_t*, std::size_t)>;

/// SendBlocks with the write call given, so the split can be observed.
bool SendBlocksWith(const BlockWriter& write, const std::uint8_t* data,
                    std::size_t size);

/// The bytes of one JSON frame: length, pipe-form text, NUL.
std::vector<std::uint8_t> EncodeJsonFrame(const Json::Value& value);

}  // namespace kalmet
