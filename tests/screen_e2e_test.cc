// "screen" run for real against the fake meeting application: the options,
// the frame after the reply, the image written and decoded back, and the
// output file left alone whenever something fails before it is written.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "platform/files.h"
#include "tests/child_runner.h"
#include "tests/command_case.h"
#include "tests/fake_app.h"
#include "tests/script.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include "stb_image.h"

namespace kalmet::testing {
namespace {

// Channels are ints from 0 to 255, so the formula's values and the decoded bytes compare directly.
struct Rgb {
  int r, g, b;
};

// The colour of pixel (x, y) in the test frames: every pixel differs.
Rgb PixelAt(int x, int y) {
  // Each channel mixes x and y with different weights modulo 256, so a swapped channel or a
  // shifted row shows up: (0, 0) gives (5, 200, 90) and (1, 0) gives (42, 213, 187).
  return {(37 * x + 11 * y + 5) % 256, (13 * x + 71 * y + 200) % 256,
          (97 * x + 3 * y + 90) % 256};
}

// The raw frame as the app sends it: blue, green, red and an ignored byte.
std::string FrameHex(int width, int height, std::size_t extra = 0) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5".
  auto put = [&](int byte) {
    hex += kDigits[(byte >> 4) & 15];
    hex += kDigits[byte & 15];
  };
  // Rows go top to bottom and pixels left to right, with four bytes each, so a W x H frame is
  // 8*W*H hex digits: 3 x 2 gives 48.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = PixelAt(x, y);
      put(c.b);
      put(c.g);
      put(c.r);
      put(0xa5);
    }
  }
  // Bytes past the frame, which the command must ignore.
  for (std::size_t i = 0; i < extra; ++i) put(0xee);
  return hex;
}

// The hex of `bytes` bytes of a frame: FrameHex cut short.
std::string ShortFrameHex(int width, int height, std::size_t bytes) {
  // Each byte is two hex digits, so 23 bytes keep the first 46: one byte short of a 3 x 2 frame's
  // 24.
  return FrameHex(width, height).substr(0, 2 * bytes);
}

std::string SizeResult(int width, int height) {
  // The reply names participant p1 whatever the request asked for; the JSON test expects that name
  // back.
  return Ok(R"({"width":)" + std::to_string(width) + R"(,"height":)" +
            std::to_string(height) + R"(,"participant":"p1"})");
}

// Hello, the "screen" request, its reply and the pixel frame.
Json::Value ScreenScript(const std::string& args, const std::string& reply,
                         const std::string& frame_hex) {
  // `args` is the JSON the request must carry; the frame follows the reply as hex.
  return OneConnection({HelloStep(), ExpectRequest("screen", args),
                        SendStep(reply), Step("frame_hex", frame_hex)});
}

// A decoded image.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // A failed decode leaves rgb empty, which is what this tests.
  bool ok() const { return !rgb.empty(); }
  Rgb At(int x, int y) const {
    // Three bytes per pixel in row order, so (x, y) starts at 3*(y*width + x): pixel (4, 2) of a
    // 5-wide image is at byte 42. Callers must keep x and y inside the image.
    const std::uint8_t* p = &rgb[3 * (static_cast<std::size_t>(y) * width + x)];
    return {p[0], p[1], p[2]};
  }
};

Image Decode(const std::string& bytes) {
  Image image;
  int n = 0;
  // The final 3 makes stb return RGB whatever the file holds, so At can assume three bytes per
  // pixel; n receives the file's own channel count.
  stbi_uc* pixels = stbi_load_from_memory(
      reinterpret_cast<const stbi_uc*>(bytes.data()),
      static_cast<int>(bytes.size()), &image.width, &image.height, &n, 3);
  if (pixels == nullptr) return image;
  // Copied out so stb's buffer can be freed at once.
  image.rgb.assign(pixels, pixels + 3 * image.width * image.height);
  stbi_image_free(pixels);
  return image;
}

// A compare at position 0 never throws, so input shorter than the signature just compares unequal.
bool IsPng(const std::string& bytes) {
  return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}
bool IsJpeg(const std::string& bytes) {
  return bytes.compare(0, 3, "\xff\xd8\xff") == 0;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  if (platform::ReadWholeFile(path, &content) != platform::ReadStatus::kOk) {
    // The marker differs from every content the tests write, which tells a missing file apart from
    // an empty one.
    return "<missing>";
  }
  return content;
}

// One run in a fresh private folder; `file` is a name inside that folder.
struct ScreenRun {
  // Taken from UsePrivatePipeFolder; the "@" words of the arguments resolve into it.
  std::string dir;
  RunResult result;
  std::vector<std::string> mismatches;

  std::string Path(const std::string& name) const {
    // The platform's separator, so paths match those in kalmet's messages on each system.
    return dir + platform::PathSeparator() + name;
  }
};

// Runs kalmet with `args`, where "@" in a word stands for the private folder
// and its separator.
ScreenRun RunScreen(std::vector<std::string> args, const Json::Value& script,
                    const std::string& existing_file = "",
                    const std::string& existing_content = "",
                    OutputMode mode = OutputMode::kText) {
  ScreenRun run;
  run.dir = UsePrivatePipeFolder();
  for (std::string& word : args) {
    // Only a leading "@" is replaced: "@shot.png" becomes the folder, a separator and "shot.png",
    // while "-o" or "/dev/null" pass through unchanged.
    if (!word.empty() && word[0] == '@') word = run.Path(word.substr(1));
  }
  if (!existing_file.empty()) {
    // Written before the app starts and kalmet runs, so a test can check that it survives.
    EXPECT_TRUE(
        platform::WriteWholeFile(run.Path(existing_file), existing_content));
  }
  FakeApp app;
  // A null script starts no app; this is how "app not running" is played.
  if (!script.isNull()) {
    EXPECT_TRUE(app.Start(script));
  }
  run.result = RunKalmet(args, "", {}, mode);
  // Finish is called whatever the run's outcome, so the script's mismatches are collected every
  // time.
  run.mismatches = app.Finish();
  return run;
}

TEST(ScreenCommand, PngHoldsEveryPixelOfOddSizes) {
  const struct {
    int width, height;
    std::size_t extra;  // bytes after the frame, ignored
  } cases[] = {{1, 1, 0}, {3, 2, 0}, {5, 3, 0}, {7, 1, 9}, {2, 5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ScreenRun run =
        RunScreen({"screen", "-o", "@shot.png"},
                  ScreenScript("{}", SizeResult(c.width, c.height),
                               FrameHex(c.width, c.height, c.extra)));
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(run.mismatches.empty()) << run.mismatches.front();
    const std::string bytes = ReadFile(run.Path("shot.png"));
    ASSERT_TRUE(IsPng(bytes));
    const Image image = Decode(bytes);
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    // PNG is lossless, so every pixel must match exactly.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const Rgb want = PixelAt(x, y);
        const Rgb got = image.At(x, y);
        EXPECT_EQ(got.r, want.r) << x << "," << y;
        EXPECT_EQ(got.g, want.g) << x << "," << y;
        EXPECT_EQ(got.b, want.b) << x << "," << y;
      }
    }
  }
}

// Four 16 x 16 blocks of plain colours: JPEG keeps each block's mean, give
// or take what its halved colour resolution blends in at the edges.
TEST(ScreenCommand, JpegKeepsTheMeanColourOfEachBlock) {
  const Rgb blocks[2][2] = {{{220, 30, 40}, {20, 200, 60}},
                            {{30, 40, 210}, {240, 240, 240}}};
  constexpr int kSide = 32;
  std::string hex;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Integer division picks the block: x = 20, y = 5 gives blocks[0][1].
      const Rgb c = blocks[y / 16][x / 16];
      char pixel[9];
      // Same byte order as FrameHex (blue, green, red, then a zero pad byte); %02x keeps each byte
      // at two digits, and the 9-byte buffer leaves room for the terminator.
      std::snprintf(pixel, sizeof pixel, "%02x%02x%02x00", c.b, c.g, c.r);
      hex += pixel;
    }
  }
  ScreenRun run = RunScreen({"screen", "-o", "@shot.jpg"},
                            ScreenScript("{}", SizeResult(kSide, kSide), hex));
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exit_code, 0);
  const std::string bytes = ReadFile(run.Path("shot.jpg"));
  ASSERT_TRUE(IsJpeg(bytes));
  const Image image = Decode(bytes);
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image.width, kSide);
  ASSERT_EQ(image.height, kSide);
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 2; ++bx) {
      long sum[3] = {0, 0, 0};
      for (int y = 16 * by; y < 16 * by + 16; ++y) {
        for (int x = 16 * bx; x < 16 * bx + 16; ++x) {
          const Rgb c = image.At(x, y);
          sum[0] += c.r;
          sum[1] += c.g;
          sum[2] += c.b;
        }
      }
      const Rgb want = blocks[by][bx];
      // A block holds 16 * 16 = 256 pixels, so dividing by 256 gives its mean; 12 levels of slack
      // cover the blending at block edges.
      EXPECT_NEAR(sum[0] / 256.0, want.r, 12) << bx << "," << by;
      EXPECT_NEAR(sum[1] / 256.0, want.g, 12) << bx << "," << by;
      EXPECT_NEAR(sum[2] / 256.0, want.b, 12) << bx << "," << by;
    }
  }
}

TEST(ScreenCommand, FormatFromTheOptionOrTheFileSuffix) {
  const struct {
    std::vector<std::string> args;
    const char* file;
    bool jpeg;
  } cases[] = {
      {{"-o", "@a.png"}, "a.png", false},
      {{"-o", "@a.jpg"}, "a.jpg", true},
      {{"-o", "@a.jpeg"}, "a.jpeg", true},
      {{"-o", "@A.JPG"}, "A.JPG", false},  // suffixes are case-sensitive
      {{"-o", "@a.jpg.png"}, "a.jpg.png", false},
      {{"-o", "@shot"}, "shot", false},
      {{"--format", "jpg", "-o", "@b.png"}, "b.png", true},
      {{"-o", "@b.jpg", "--format", "png"}, "b.jpg", false},
      {{"--format", "png", "--format", "jpg", "-o", "@c"}, "c", true},
      {{"-o", "@x.jpg", "-o", "@d.png"}, "d.png", false},  // the last -o
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"screen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.file);
    // The same 3 x 2 script for every case; only the arguments decide the format and the file
    // name.
    ScreenRun run =
        RunScreen(args, ScreenScript("{}", SizeResult(3, 2), FrameHex(3, 2)));
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    const std::string bytes = ReadFile(run.Path(c.file));
    // Exactly one format is expected, so a file that is neither fails one of these two checks.
    EXPECT_EQ(IsJpeg(bytes), c.jpeg);
    EXPECT_EQ(IsPng(bytes), !c.jpeg);
    const Image image = Decode(bytes);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
  }
}

TEST(ScreenCommand, ParticipantAndShareAreSentAsStrings) {
  // The last --share wins, and a value that looks like an option is still taken as the
  // participant's id.
  const struct {
    std::vector<std::string> options;
    const char* args;
  } cases[] = {
      {{}, "{}"},
      {{"--participant", "p2"}, R"({"participant":"p2"})"},
      {{"--share", "42"}, R"({"share":"42"})"},
      {{"--share", "s1", "--participant", "p3", "--share", "s2"},
       R"({"participant":"p3","share":"s2"})"},
      {{"--participant", "-o"}, R"({"participant":"-o"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"screen", "-o", "@s.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.args);
    ScreenRun run =
        RunScreen(args, ScreenScript(c.args, SizeResult(1, 1), FrameHex(1, 1)));
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    // The mismatches prove the request carried exactly `args`.
    EXPECT_TRUE(run.mismatches.empty()) << run.mismatches.front();
  }
}

TEST(ScreenCommand, JsonTellsWhatWasWritten) {
  ScreenRun run =
      RunScreen({"--json", "screen", "--participant", "p1", "-o", "@s.jpg"},
                ScreenScript(R"({"participant":"p1"})", SizeResult(3, 2),
                             FrameHex(3, 2)));
  const std::string file = run.Path("s.jpg");
  // Built as JSON and compacted, so the path's separators are escaped exactly as in kalmet's
  // output.
  Json::Value want(Json::objectValue);
  want["file"] = file;
  want["format"] = "jpg";
  want["width"] = 3;
  want["height"] = 2;
  want["participant"] = "p1";
  EXPECT_EQ(run.result.out, CompactJson(want) + "\n");
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_TRUE(IsJpeg(ReadFile(file)));
}

// The image goes to standard output, in binary: every byte as encoded.
TEST(ScreenCommand, WithoutAFileTheImageGoesToStandardOutput) {
  ScreenRun run =
      RunScreen({"screen", "--format", "png"},
                ScreenScript("{}", SizeResult(5, 3), FrameHex(5, 3)), "", "",
                OutputMode::kBinary);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exit_code, 0);
  ASSERT_TRUE(IsPng(run.result.out));
  const Image image = Decode(run.result.out);
  ASSERT_EQ(image.width, 5);
  ASSERT_EQ(image.height, 3);
  // The last pixel, (4, 2), lands in the right place only if both width and height are right.
  EXPECT_EQ(image.At(4, 2).r, PixelAt(4, 2).r);
  EXPECT_EQ(image.At(4, 2).b, PixelAt(4, 2).b);
}

TEST(ScreenCommand, AScreenOfThreeThousandEightHundredFortyPixels) {
  // 3840 x 2160 pixels of 4 bytes, every byte 77.
  const Json::Value script = OneConnection(
      {HelloStep(), ExpectRequest("screen", "{}"),
       SendStep(SizeResult(3840, 2160)),
       J(R"({"frame_size":33177600,"fill":77})"), Step("expect_closed", true)});
  // The script's frame_size is 3840 * 2160 * 4 = 33,177,600 bytes; the same script is played once
  // for each format.
  for (const char* name : {"big.png", "big.jpg"}) {
    SCOPED_TRACE(name);
    ScreenRun run =
        RunScreen({"screen", "-o", std::string("@") + name}, script);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(run.mismatches.empty()) << run.mismatches.front();
    const Image image = Decode(ReadFile(run.Path(name)));
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image.width, 3840);
    EXPECT_EQ(image.height, 2160);
    // Opposite corners within 2 levels of 77 show that the whole frame reached the image, whatever
    // JPEG's rounding.
    EXPECT_NEAR(image.At(3839, 2159).r, 77, 2);
    EXPECT_NEAR(image.At(0, 0).g, 77, 2);
  }
}

// Whatever fails before the image is written leaves an existing file as it
// was, and creates none.
TEST(ScreenCommand, FailuresLeaveTheFileUntouched) {
  const std::string image_failure = "kalmet: Cannot write the image ";
  // Each case fails on purpose: 23 bytes where 3 x 2 needs 24; 65536 squared is 2^32, which wraps
  // to 0 in 32 bits; 2^31 squared times 4 is 2^64, which wraps to 0 in 64 bits; a JPEG header
  // holds 16-bit sizes, and 65537 is too wide.
  const struct {
    const char* name;
    Json::Value script;
    bool json;
    std::string out, err;  // err: "@" stands for the file's path
    int exit_code;
  } cases[] = {
      {"a buffer one byte short",
       ScreenScript("{}", SizeResult(3, 2), ShortFrameHex(3, 2, 23)), false, "",
       image_failure + "@\n", 1},
      {"width 0",
       ScreenScript("{}", Ok(R"({"width":0,"height":2})"), FrameHex(3, 2)),
       false, "", image_failure + "@\n", 1},
      {"sizes missing", ScreenScript("{}", Ok("{}"), FrameHex(1, 1)), false, "",
       image_failure + "@\n", 1},
      {"sizes whose product wraps in 32 bits",
       ScreenScript("{}", Ok(R"({"width":65536,"height":65536})"),
                    FrameHex(2, 2)),
       false, "", image_failure + "@\n", 1},
      {"sizes whose product times 4 wraps in 64 bits",
       ScreenScript("{}", Ok(R"({"width":2147483648,"height":2147483648})"),
                    FrameHex(2, 2)),
       false, "", image_failure + "@\n", 1},
      {"JPEG wider than its header holds",
       ScreenScript("{}", Ok(R"({"width":65537,"height":1})"),
                    std::string(65537 * 8, 'a')),
       false, "", image_failure + "@\n", 1},
      {"encoding fails, JSON",
       ScreenScript("{}", Ok(R"({"width":0,"height":0})"), FrameHex(1, 1)),
       true,
       R"({"error":{"code":"cannot_write","message":"Cannot write the image @"}})"
       "\n",
       "", 1},
      {"the request refused",
       OneConnection({HelloStep(), ExpectRequest("screen"),
                      SendStep(Failed("screen_closed",
                                      "The sharer does not let AI apps see "
                                      "their screen"))}),
       false, "", "kalmet: The sharer does not let AI apps see their screen\n",
       1},
      {"no session",
       OneConnection({HelloStep(), ExpectRequest("screen"),
                      SendStep(Failed("no_session", "No session"))}),
       false, "", "kalmet: No session\n", 5},
      {"the frame never comes",
       OneConnection({HelloStep(), ExpectRequest("screen"),
                      SendStep(SizeResult(1, 1)), Step("close", true)}),
       false, "", "kalmet: The connection to Kalmet was lost\n", 1},
      {"the frame never comes, JSON",
       OneConnection({HelloStep(), ExpectRequest("screen"),
                      SendStep(SizeResult(1, 1)), Step("close", true)}),
       true,
       R"({"error":{"code":"connection_lost","message":"The connection to Kalmet was lost"}})"
       "\n",
       "", 1},
      {"app not running", Json::Value(), false, "",
       "kalmet: Kalmet is not running\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With an existing file, its old bytes must survive; without one, none may be created.
    for (const bool existing : {true, false}) {
      std::vector<std::string> args = {"screen", "-o", "@kept.jpg"};
      if (c.json) args.push_back("--json");
      ScreenRun run =
          RunScreen(args, c.script, existing ? "kept.jpg" : "", "old bytes");
      const std::string path = run.Path("kept.jpg");
      // Only the first "@" is replaced; each expected text holds at most one.
      auto with_path = [&](std::string text) {
        const std::size_t at = text.find('@');
        if (at != std::string::npos) {
          // In JSON the path is a JSON string: its separators are escaped.
          std::string shown = c.json ? CompactJson(Json::Value(path)) : path;
          // CompactJson of a string includes its quotes; they are stripped so the escaped path can
          // be spliced into the expected text.
          if (c.json) shown = shown.substr(1, shown.size() - 2);
          text.replace(at, 1, shown);
        }
        return text;
      };
      EXPECT_EQ(run.result.out, with_path(c.out));
      EXPECT_EQ(run.result.err, with_path(c.err));
      EXPECT_EQ(run.result.exit_code, c.exit_code);
      // Checked for every case, failures after the frame has arrived included.
      EXPECT_EQ(ReadFile(path), existing ? "old bytes" : "<missing>");
    }
  }
}

// The folder does not exist, so the open fails; the mismatches check shows the whole script is
// still played.
TEST(ScreenCommand, AFileThatCannotBeOpened) {
  const struct {
    bool json;
    std::string out, err;
  } cases[] = {
      {false, "", "kalmet: Cannot write @\n"},
      {true,
       R"({"error":{"code":"cannot_write","message":"Cannot write @"}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"screen", "-o", "@no-such-folder/s.png"};
    if (c.json) args.push_back("--json");
    ScreenRun run =
        RunScreen(args, ScreenScript("{}", SizeResult(1, 1), FrameHex(1, 1)));
    std::string path = run.Path("no-such-folder/s.png");
    if (c.json) {
      // The same quote stripping as in the failures test, since the JSON message escapes the path.
      path = CompactJson(Json::Value(path));
      path = path.substr(1, path.size() - 2);
    }
    std::string out = c.out, err = c.err;
    for (std::string* text : {&out, &err}) {
      const std::size_t at = text->find('@');
      if (at != std::string::npos) text->replace(at, 1, path);
    }
    EXPECT_EQ(run.result.out, out);
    EXPECT_EQ(run.result.err, err);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_TRUE(run.mismatches.empty()) << run.mismatches.front();
  }
}

// Devices are opened in place, as any file: never replaced.
TEST(ScreenCommand, WritesToTheNullDevice) {
  // The separator tells Windows apart, where the null device is "NUL".
  const std::string null_device =
      platform::PathSeparator() == '\\' ? "NUL" : "/dev/null";
  ScreenRun run =
      RunScreen({"screen", "-o", null_device},
                ScreenScript("{}", SizeResult(3, 2), FrameHex(3, 2)));
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exit_code, 0);
}

// The app expects no connection and reports any.
TEST(ScreenCommand, OptionsThatCannotBeUsedNeverConnect) {
  const std::string usage =
      "kalmet: usage: kalmet screen [-o <file>] [--format png|jpg]\n"
      "       [--participant <participant id>] [--share <share id>]\n";
  const std::string give_file =
      "kalmet: give a file with -o, or redirect the output\n";
  const Json::Value none(Json::arrayValue);
  // Malformed options exit 2 with the usage text, even under --json; --json with no file, or an
  // empty one, exits 2 with the give-a-file message instead.
  const CommandCase cases[] = {
      {"format jpeg",
       {"screen", "--format", "jpeg", "-o", "a"},
       none,
       "",
       usage,
       2},
      {"format PNG",
       {"screen", "--format", "PNG", "-o", "a"},
       none,
       "",
       usage,
       2},
      {"format empty",
       {"screen", "-o", "a", "--format", ""},
       none,
       "",
       usage,
       2},
      {"-o last", {"screen", "-o"}, none, "", usage, 2},
      {"--share last",
       {"screen", "-o", "a.png", "--share"},
       none,
       "",
       usage,
       2},
      {"--participant last", {"screen", "--participant"}, none, "", usage, 2},
      {"unknown option", {"screen", "--output", "a.png"}, none, "", usage, 2},
      {"a stray word", {"screen", "-o", "a.png", "now"}, none, "", usage, 2},
      {"usage stays text in JSON",
       {"--json", "screen", "-x", "1"},
       none,
       "",
       usage,
       2},
      {"JSON without a file", {"screen", "--json"}, none, "", give_file, 2},
      {"JSON with an empty file",
       {"screen", "-o", "", "--json"},
       none,
       "",
       give_file,
       2},
      {"JSON with options but no file",
       {"screen", "--json", "--participant", "p1"},
       none,
       "",
       give_file,
       2},
  };
  for (const CommandCase& c : cases) PlayCommand(c);
}

}  // namespace
}  // namespace kalmet::testing
