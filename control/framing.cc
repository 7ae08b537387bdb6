/*
 * Reads and writes frames on a pipe, each a 4-byte little-endian length followed by that many
 * payload bytes. The readers grow their buffer in doubling steps as bytes arrive, and
 * ReadJsonFrame parses the text up to its first NUL. The writers send the header and payload
 * together in kWriteBlock pieces. A deadline of zero means reads wait without limit.
 */
#include "control/framing.h"

#include <algorithm>
#include <cstring>

#include "json/json_util.h"

namespace kalmet {
namespace {

using platform::PipeHandle;
using platform::PipeStatus;

// Fills `size` bytes, asking each read for the bytes still missing.
bool ReadExactly(PipeHandle pipe, std::uint8_t* data, std::size_t size,
                 std::uint64_t deadline_ns, bool* timed_out) {
  // A read that returns zero bytes counts as the end of the pipe and fails, so the loop cannot
  // spin on an empty read.
  std::size_t have = 0;
  while (have < size) {
    std::size_t got = 0;
    PipeStatus status;
    if (deadline_ns == 0) {
      status = platform::PipeRead(pipe, data + have, size - have, &got);
    } else {
      // The time left is recomputed before every partial read, so the whole fill shares one
      // deadline; a deadline 2.5 ms away gives 2 ms, one already passed gives 0.
      std::uint64_t now = platform::MonotonicNanos();
      std::int64_t left_ms =
          now >= deadline_ns
              ? 0
              : static_cast<std::int64_t>((deadline_ns - now) / 1000000);
      status = platform::PipeReadWithin(pipe, data + have, size - have, left_ms,
                                        &got);
      if (status == PipeStatus::kTimedOut) {
        if (timed_out) *timed_out = true;
        return false;
      }
    }
    if (status != PipeStatus::kOk || got == 0) return false;
    have += got;
  }
  return true;
}

}  // namespace

bool ReadFrame(PipeHandle pipe, std::vector<std::uint8_t>* payload,
               std::uint64_t deadline_ns, bool* timed_out) {
  payload->clear();
  if (timed_out) *timed_out = false;
  if (pipe == platform::kInvalidPipe) return false;
  std::uint8_t header[4];
  if (!ReadExactly(pipe, header, 4, deadline_ns, timed_out)) return false;
  // Bytes 01 00 00 00 give length 1; a last byte of 0x80 or more makes the int32 negative, which
  // the check below rejects along with zero.
  const std::int32_t length =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(header[0]) |
                                static_cast<std::uint32_t>(header[1]) << 8 |
                                static_cast<std::uint32_t>(header[2]) << 16 |
                                static_cast<std::uint32_t>(header[3]) << 24);
  if (length <= 0) return false;
  const std::size_t total = static_cast<std::size_t>(length);

  // Four bytes from a peer must not buy a 2 GiB allocation: the buffer grows
  // only as bytes actually arrive.
  std::size_t have = 0;
  while (have < total) {
    // Each step at least doubles the filled size, starting from kReadReserveLimit and capped at
    // the announced length, so a peer that stops sending leaves a buffer of at most about twice
    // what it sent.
    std::size_t next = std::min(total, std::max(kReadReserveLimit, have * 2));
    payload->resize(next);
    if (!ReadExactly(pipe, payload->data() + have, next - have, deadline_ns,
                     timed_out)) {
      // The partial payload is released, not just emptied, so a broken large frame gives its
      // memory back.
      payload->clear();
      payload->shrink_to_fit();
      return false;
    }
    have = next;
  }
  return true;
}

BoundedRead ReadBoundedFrame(PipeHandle pipe, std::size_t max_length,
                             std::vector<std::uint8_t>* payload,
                             std::uint32_t* announced) {
  payload->clear();
  *announced = 0;
  if (pipe == platform::kInvalidPipe) return BoundedRead::kBroken;
  std::uint8_t header[4];
  if (!ReadExactly(pipe, header, 4, 0, nullptr)) return BoundedRead::kBroken;
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                               static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  *announced = length;
  // *announced already holds the claimed length here, so a caller can report it on kTooLong; zero
  // and lengths past INT32_MAX count as a broken stream.
  if (length == 0 || length > 0x7fffffffu) return BoundedRead::kBroken;
  if (length > max_length) return BoundedRead::kTooLong;
  constexpr std::size_t kFirstStep = 4096;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t next =
        std::min<std::size_t>(length, std::max(kFirstStep, have * 2));
    payload->resize(next);
    if (!ReadExactly(pipe, payload->data() + have, next - have, 0, nullptr)) {
      payload->clear();
      payload->shrink_to_fit();
      return BoundedRead::kBroken;
    }
    have = next;
  }
  return BoundedRead::kOk;
}

bool ReadJsonFrame(PipeHandle pipe, Json::Value* value,
                   std::uint64_t deadline_ns, bool* timed_out) {
  std::vector<std::uint8_t> payload;
  if (!ReadFrame(pipe, &payload, deadline_ns, timed_out)) return false;
  const char* begin = reinterpret_cast<const char*>(payload.data());
  const char* end = begin + payload.size();
  // EncodeJsonFrame ends its payload with a NUL; parsing stops at the first NUL, or takes the
  // whole payload when there is none.
  const char* nul =
      static_cast<const char*>(std::memchr(begin, '\0', payload.size()));
  return ParseJsonDefault(begin, nul ? nul : end, value);
}

bool SendBlocksWith(const BlockWriter& write, const std::uint8_t* data,
                    std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t block = std::min(kWriteBlock, size - sent);
    if (!write(data + sent, block)) return false;
    sent += block;
  }
  return true;
}

bool SendBlocks(PipeHandle pipe, const std::uint8_t* data, std::size_t size) {
  return SendBlocksWith(
      [pipe](const std::uint8_t* block, std::size_t n) {
        std::size_t written = 0;
        return platform::PipeWrite(pipe, block, n, &written) ==
                   PipeStatus::kOk &&
               written == n;
      },
      data, size);
}

bool WriteFrame(PipeHandle pipe, const void* data, std::size_t size) {
  if (pipe == platform::kInvalidPipe || data == nullptr || size == 0 ||
      size > 0x7fffffffu) {
    return false;
  }
  std::vector<std::uint8_t> buffer(size + 4);
  const auto length = static_cast<std::uint32_t>(size);
  // The length goes least significant byte first: 300 bytes gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) buffer[i] = (length >> (8 * i)) & 0xff;
  std::memcpy(buffer.data() + 4, data, size);
  return SendBlocks(pipe, buffer.data(), buffer.size());
}

std::vector<std::uint8_t> EncodeJsonFrame(const Json::Value& value) {
  const std::string text = PipeJson(value);
  std::vector<std::uint8_t> buffer(text.size() + 5);
  // The announced length counts the trailing NUL, so a 5-byte text gives length 6 in a 10-byte
  // buffer.
  const auto length = static_cast<std::uint32_t>(text.size() + 1);
  for (int i = 0; i < 4; ++i) buffer[i] = (length >> (8 * i)) & 0xff;
  std::memcpy(buffer.data() + 4, text.data(), text.size());
  buffer.back() = 0;
  return buffer;
}

bool WriteJsonFrame(PipeHandle pipe, const Json::Value& value) {
  if (pipe == platform::kInvalidPipe) return false;
  const std::vector<std::uint8_t> buffer = EncodeJsonFrame(value);
  // buffer.size() - 4 is the announced length, text plus NUL, which must fit the reader's positive
  // int32.
  if (buffer.size() - 4 > 0x7fffffffu) return false;
  return SendBlocks(pipe, buffer.data(), buffer.size());
}

}  // namespace kalmet
