// The frame reader on a real socket pair (the POSIX pipe's own kind of end).
// The first input byte picks the read (plain, JSON, with a deadline); the rest
// is what the peer sends before it hangs up. Every frame read must be exactly
// the bytes its length announces, every refused frame must leave the payload
// empty, and a JSON message read must come back unchanged once written.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/framing.h"
#include "fuzz/json_check.h"
#include "json/json_util.h"
#include "platform/clock.h"
#include "platform/pipe.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "framing_fuzz: %s\n", what);
  std::abort();
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Fail("socketpair");
    reader = fds[0];
    writer = fds[1];
  }
  ~SocketPair() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  // Sends everything, then hangs up, so that reads end instead of waiting.
  void SendAndHangUp(const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = write(writer, data + sent, size - sent);
      if (n <= 0) Fail("write to the socket pair");
      sent += static_cast<std::size_t>(n);
    }
    close(writer);
    writer = -1;
  }
  int reader;
  int writer;
};

std::uint32_t LengthAt(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// A JSON message written and read back is the same value (for text that is
// UTF-8: the writer replaces what is not).
void CheckRoundTrip(const Json::Value& value) {
  const std::vector<std::uint8_t> frame = EncodeJsonFrame(value);
  if (frame.size() < 6 || LengthAt(frame.data()) != frame.size() - 4 ||
      frame.back() != 0) {
    Fail("EncodeJsonFrame: length or NUL wrong");
  }
  const std::string text(frame.begin() + 4, frame.end() - 1);
  if (text.find('\0') != std::string::npos) Fail("NUL inside the JSON text");
  if (!fuzz::IsCompactAsciiJson(text)) Fail("pipe JSON not one ASCII text");
  Json::Value reparsed;
  if (!ParseJsonDefault(text.data(), text.data() + text.size(), &reparsed) ||
      reparsed != value) {
    Fail("pipe JSON reads back as another value");
  }
  // Written with no reader running, it must fit the socket's buffer.
  if (frame.size() > 100000) return;
  SocketPair pair;
  if (!WriteJsonFrame(pair.writer, value)) Fail("WriteJsonFrame failed");
  close(pair.writer);
  pair.writer = -1;
  Json::Value back;
  if (!ReadJsonFrame(pair.reader, &back)) Fail("written message unreadable");
  if (back != value) Fail("message changed on its way");
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  // All of it must fit the socket buffer, written before anything is read.
  if (size < 1 || size > 100000) return 0;
  const int mode = data[0] % 3;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  SocketPair pair;
  pair.SendAndHangUp(stream, length);
  std::size_t offset = 0;
  for (;;) {
    // What the frame at `offset` must give.
    bool expect_ok = false;
    std::size_t frame_length = 0;
    if (length - offset >= 4) {
      const std::uint32_t announced = LengthAt(stream + offset);
      frame_length = announced;
      expect_ok = announced >= 1 && announced <= 0x7fffffffu &&
                  length - offset - 4 >= announced;
    }
    std::vector<std::uint8_t> payload;
    if (mode == 1) {
      Json::Value value;
      const bool ok = ReadJsonFrame(pair.reader, &value);
      if (!expect_ok) {
        if (ok) Fail("a broken frame read as JSON");
        break;
      }
      const char* begin = reinterpret_cast<const char*>(stream + offset + 4);
      const char* end = begin + frame_length;
      const char* nul =
          static_cast<const char*>(std::memchr(begin, '\0', frame_length));
      Json::Value expected;
      const bool parses = ParseJsonDefault(begin, nul ? nul : end, &expected);
      if (ok != parses) Fail("JSON frame read differs from its parse");
      if (ok) {
        if (value != expected) Fail("JSON frame value differs");
        if (fuzz::AllUtf8(value)) CheckRoundTrip(value);
      }
    } else {
      bool timed_out = true;
      const std::uint64_t deadline =
          mode == 2 ? platform::MonotonicNanos() + 5000000000ull : 0;
      const bool ok = ReadFrame(pair.reader, &payload, deadline, &timed_out);
      if (timed_out) Fail("timed out on a hung-up peer");
      if (ok != expect_ok) Fail("frame accepted or refused wrongly");
      if (!ok) {
        if (!payload.empty()) Fail("refused frame left a payload");
        break;
      }
      if (payload.size() != frame_length ||
          std::memcmp(payload.data(), stream + offset + 4, frame_length) != 0) {
        Fail("payload is not the frame's bytes");
      }
    }
    offset += 4 + frame_length;
  }
  return 0;
}
