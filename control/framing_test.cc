// Frames on a real pipe: lengths, NUL handling, block splits and hostile
// lengths.

#include "control/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "control/pipe_connection.h"
#include "json/json_util.h"
#include "tests/pipe_pair.h"

// The largest single allocation made while a test runs, to show that a
// hostile length does not buy a large buffer.
static std::atomic<std::size_t> g_largest_allocation{0};

// Replaces global operator new for the whole test program so that g_largest_allocation holds the
// biggest size asked for. The compare-exchange loop retries while `size` is still larger than the
// stored value, because another thread may raise the maximum at the same moment and the weak
// exchange may fail spuriously.
void* operator new(std::size_t size) {
  std::size_t seen = g_largest_allocation.load();
  while (size > seen &&
         !g_largest_allocation.compare_exchange_weak(seen, size)) {
  }
  // A request for zero bytes is passed to malloc as one byte, so a distinct non-null pointer comes
  // back; a failed malloc throws as operator new must.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms call free() because every block came from malloc in the operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kalmet {
namespace {

using testing::PipePair;
using testing::WriteAll;

// Builds a byte string from small integers, so headers holding bytes such as 0x00 or 0xff can be
// written without escapes.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Puts the 4-byte little-endian length in front of `payload`; an 8-byte payload gets the header 08
// 00 00 00.
std::string Frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return Bytes({int(n & 0xff), int(n >> 8 & 0xff), int(n >> 16 & 0xff),
                int(n >> 24)}) +
         payload;
}

// The length counts the NUL: the text {"a":1} is 7 bytes, so L = 8.
TEST(Framing, JsonMessageBytes) {
  Json::Value value(Json::objectValue);
  value["a"] = 1;
  const std::vector<std::uint8_t> frame = EncodeJsonFrame(value);
  EXPECT_EQ(std::string(frame.begin(), frame.end()),
            Bytes({8, 0, 0, 0}) + "{\"a\":1}" + std::string(1, '\0'));
}

TEST(Framing, PipeJsonIsSortedCompactAscii) {
  Json::Value value(Json::objectValue);
  value["b"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  value["a"] = Json::Value(Json::arrayValue);
  value["a"].append(1.5);
  EXPECT_EQ(PipeJson(value),
            "{\"a\":[1.5],\"b\":\"caf\\u00e9 \\ud83d\\ude00\"}");
}

TEST(Framing, WritesSplitIntoWholeBlocksAndOneRemainder) {
  struct Case {
    std::size_t text_size;  // length of the JSON text
    std::vector<std::size_t> writes;
  };
  // A frame is the text plus 4 header bytes and the NUL, so 65531 text bytes make exactly one
  // 65536-byte block, 65532 make 65537 (a block and a 1-byte remainder), and 7 make a single
  // 12-byte write.
  const Case cases[] = {
      {7, {12}},
      {65531, {65536}},
      {65532, {65536, 1}},
      {131067, {65536, 65536}},
      {131068, {65536, 65536, 1}},
  };
  for (const Case& c : cases) {
    // A JSON string value of n - 2 characters is n bytes of text.
    const std::vector<std::uint8_t> frame =
        EncodeJsonFrame(Json::Value(std::string(c.text_size - 2, 'x')));
    ASSERT_EQ(frame.size(), c.text_size + 5);
    std::vector<std::size_t> writes;
    std::size_t offset = 0;
    bool in_order = true;
    // in_order checks that each block starts exactly where the previous one ended, so a split that
    // skipped or re-sent bytes fails even with the right sizes.
    ASSERT_TRUE(SendBlocksWith(
        [&](const std::uint8_t* block, std::size_t n) {
          in_order = in_order && block == frame.data() + offset;
          offset += n;
          writes.push_back(n);
          return true;
        },
        frame.data(), frame.size()));
    EXPECT_EQ(writes, c.writes) << c.text_size;
    EXPECT_TRUE(in_order);
  }
}

// 200000 bytes need four writes (three 65536-byte blocks and a 3392-byte remainder). The writer
// succeeds once and fails on its second call, and exactly two calls show that sending stops at the
// failure.
TEST(Framing, ShortWriteIsAFailureAndNotResumed) {
  std::vector<std::uint8_t> data(200000, 1);
  int calls = 0;
  EXPECT_FALSE(SendBlocksWith(
      [&](const std::uint8_t*, std::size_t) { return ++calls < 2; },
      data.data(), data.size()));
  EXPECT_EQ(calls, 2);
}

// The same frame arrives in different pieces with 5 ms pauses, so ReadFrame must keep reading
// until the whole header and then the whole payload are in, not return what one read gave.
TEST(Framing, ReadsWhatArrivesInPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string payload;
  };
  const std::string body = "{\"a\":1}" + std::string(1, '\0');
  const std::string frame = Frame(body);
  const Case cases[] = {
      {"whole", {frame}, body},
      {"1+3 length bytes", {frame.substr(0, 1), frame.substr(1)}, body},
      {"2+2 length bytes",
       {frame.substr(0, 2), frame.substr(2, 2), frame.substr(4)},
       body},
      {"payload byte by byte",
       {frame.substr(0, 4), frame.substr(4, 1), frame.substr(5, 3),
        frame.substr(8)},
       body},
  };
  for (const Case& c : cases) {
    PipePair pair;
    ASSERT_TRUE(pair.ok());
    // The writer has its own thread because ReadFrame blocks until bytes come.
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        WriteAll(pair.server, piece);
        platform::SleepMillis(5);
      }
    });
    std::vector<std::uint8_t> payload;
    EXPECT_TRUE(ReadFrame(pair.client, &payload)) << c.name;
    EXPECT_EQ(std::string(payload.begin(), payload.end()), c.payload) << c.name;
    writer.join();
  }
}

// Only the text up to the first NUL is parsed, so bytes after it, even invalid ones, are ignored,
// and a payload with no NUL is parsed whole. A leading NUL leaves no text and fails; trailing text
// and comments pass the default reader; 2000 nested brackets are refused.
TEST(Framing, JsonTextEndsAtTheFirstNulOrThePayloadEnd) {
  struct Case {
    std::string payload;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"{\"a\":1}", true, "{\"a\":1}"},
      {"{}" + std::string(1, '\0') + "garbage\xff", true, "{}"},
      {"[1,2] trailing", true, "[1,2]"},
      {"// comment\n{\"b\":true}", true, "{\"b\":true}"},
      {"{\"a\":", false, ""},
      {std::string(1, '\0') + "{}", false, ""},
      {std::string(2000, '[') + std::string(2000, ']'), false, ""},
      // Text ending in a carriage return, with no NUL after it: the reader
      // must stay within the payload.
      {"\r", false, ""},
      {"{\"a\":1,\r", false, ""},
      {"{\"a\":1}\r", true, "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    PipePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(WriteAll(pair.server, Frame(c.payload)));
    Json::Value value;
    EXPECT_EQ(ReadJsonFrame(pair.client, &value), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(CompactJson(value), c.json);
    }
  }
}

// Lengths 0, 0x80000000 and 0xffffffff are all outside 1 to 2^31-1, so the read fails although
// payload bytes follow, and payload stays empty.
TEST(Framing, BadLengthsFail) {
  for (const std::string& header : {Bytes({0, 0, 0, 0}), Bytes({0, 0, 0, 0x80}),
                                    Bytes({0xff, 0xff, 0xff, 0xff})}) {
    PipePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(WriteAll(pair.server, header + "xxxx"));
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(ReadFrame(pair.client, &payload));
    EXPECT_TRUE(payload.empty());
  }
}

TEST(Framing, PeerClosingMidFrameFails) {
  // One case closes after half a header, the other after the header and 3 of the 5 payload bytes;
  // neither may yield a partial frame.
  for (const std::string& sent : {Bytes({5, 0}), Frame("hello").substr(0, 7)}) {
    PipePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(WriteAll(pair.server, sent));
    pair.CloseServer();
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(ReadFrame(pair.client, &payload));
  }
}

// The header announces 2^31-1 bytes but only 3 arrive before the writer closes after 50 ms. The
// largest allocation must stay within kReadReserveLimit plus 4096 bytes, so the reader cannot have
// reserved the announced length up front.
TEST(Framing, HugeAnnouncedLengthCostsAtMostAboutAMebibyte) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(WriteAll(pair.server, Bytes({0xff, 0xff, 0xff, 0x7f}) + "abc"));
  std::thread closer([&] {
    platform::SleepMillis(50);
    pair.CloseServer();
  });
  // Reset right before the read so that allocations made while setting up the pipes do not count.
  g_largest_allocation = 0;
  std::vector<std::uint8_t> payload;
  EXPECT_FALSE(ReadFrame(pair.client, &payload));
  closer.join();
  EXPECT_LE(g_largest_allocation.load(), kReadReserveLimit + 4096);
}

// 3 MiB plus 17 bytes is far more than the pipe buffer, so the writer needs its own thread:
// WriteFrame blocks until the reader drains. The i * 7 % 251 pattern makes dropped or reordered
// blocks show in the comparison.
TEST(Framing, LargeFramesRoundTrip) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  std::vector<std::uint8_t> sent(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = i * 7 % 251;
  std::thread writer(
      [&] { EXPECT_TRUE(WriteFrame(pair.server, sent.data(), sent.size())); });
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(ReadFrame(pair.client, &got));
  writer.join();
  EXPECT_EQ(got, sent);
}

// No bytes are ever written, so the read must give up at the 30 ms deadline, return false and set
// timed_out.
TEST(Framing, ReadWithDeadlineGivesUpOnSilence) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  bool timed_out = false;
  std::vector<std::uint8_t> payload;
  EXPECT_FALSE(ReadFrame(pair.client, &payload,
                         platform::MonotonicNanos() + 30 * 1000000ull,
                         &timed_out));
  EXPECT_TRUE(timed_out);
}

// A default-built connection reports "not connected" and fails every read and write; ReadMessage
// also empties the payload it was handed, pre-filled with two bytes here. Disconnect on an
// unconnected object must leave it unconnected.
TEST(PipeConnection, RefusesWorkWhenNotConnected) {
  PipeConnection connection;
  EXPECT_EQ(connection.name(), "not connected");
  std::vector<std::uint8_t> payload{1, 2};
  Json::Value value;
  EXPECT_FALSE(connection.ReadMessage(&payload));
  EXPECT_TRUE(payload.empty());
  EXPECT_FALSE(connection.ReadJsonMessage(&value));
  EXPECT_FALSE(connection.WriteMessage("x", 1));
  EXPECT_FALSE(connection.WriteJsonMessage(value));
  connection.Disconnect();
  EXPECT_FALSE(connection.connected());
}

TEST(PipeConnection, MissingServerFailsAtOnceWithoutRetry) {
  PipePair pair;  // points the pipe folder somewhere private
  PipeConnection connection;
  const std::uint64_t start = platform::MonotonicNanos();
  // Connecting to a name nobody serves, with false as the second argument, must fail in under one
  // second.
  EXPECT_FALSE(connection.Connect(testing::UniquePipeName("absent"), false));
  EXPECT_LT(platform::MonotonicNanos() - start, 1000000000ull);
  EXPECT_FALSE(connection.connected());
}

TEST(PipeConnection, EmptyOrMissingRawMessageIsRefused) {
  PipePair pair;
  ASSERT_TRUE(pair.ok());
  // Size 0 is refused because L must be at least 1, and a null pointer is refused even with a
  // nonzero size.
  EXPECT_FALSE(WriteFrame(pair.client, "x", 0));
  EXPECT_FALSE(WriteFrame(pair.client, nullptr, 3));
}

}  // namespace
}  // namespace kalmet
