#include "image/screen_frame.h"

#include <climits>

#include "image/png_deflate.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_ZLIB_COMPRESS ::kalmet::PngZlibCompress
#include "stb_image_write.h"

namespace kalmet {
namespace {

void AppendChunk(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

constexpr std::uint64_t kIntMax = INT_MAX;

// stb's deflate keeps its output in a buffer counted in int whose capacity
// grows from 2 by m -> 2m + 1 (so 3 * 2^k - 1) once the count reaches m - 1.
// The last capacity that fits int is 3 * 2^29 - 1, so at most 3 * 2^29 - 2
// bytes may be written; one more and the next capacity overflows int.
// We compress with libdeflate instead, whose output is never larger than
// this worst case; the bound still leaves room for the PNG chunks around the
// stream, which stb also counts in int.
constexpr std::uint64_t kDeflateMaxOutput = (std::uint64_t{3} << 29) - 2;

// The most stb's deflate writes for `input` bytes: fixed Huffman codes spend
// at most 9 bits on a byte (a literal of 144 or more; a match of 3 bytes or
// more costs at most 25 bits), plus the 2-byte header, 3 bits of block
// header, the 7-bit end code, padding and the 4-byte checksum.
constexpr std::uint64_t DeflateWorstCase(std::uint64_t input) {
  return 2 + (9 * input + 3 + 7 + 7) / 8 + 4;
}

// JPEG's frame header holds each side in 16 bits.
constexpr std::uint64_t kJpegMaxSide = 65535;

// The PNG writer sums up to 128 per byte of a row, in int, to pick a filter.
constexpr std::uint64_t kPngMaxWidth = kIntMax / (3 * 128);

// True when `size` bytes hold width * height pixels of 4 bytes. Both sides
// are below 2^32, so their product fits 64 bits; times 4 it might not.
bool HoldsFrame(std::size_t size, std::uint64_t w, std::uint64_t h) {
  return w * h <= static_cast<std::uint64_t>(size) / 4;
}

}  // namespace

bool FrameFitsEncoder(const std::string& format, std::uint32_t width,
                      std::uint32_t height) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  if (w == 0 || h == 0) return false;
  if (format == "png") {
    // Each row of the filtered image starts with its filter byte.
    return w <= kPngMaxWidth &&
           DeflateWorstCase((w * 3 + 1) * h) <= kDeflateMaxOutput;
  }
  // The writer finds a pixel at row * width * 3 in int.
  return w <= kJpegMaxSide && h <= kJpegMaxSide && w * h * 3 <= kIntMax;
}

bool EncodeFrame(const std::string& format, const std::uint8_t* pixels,
                 std::size_t size, std::uint32_t width, std::uint32_t height,
                 std::string* out) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // Refused before anything is allocated or read.
  if (!FrameFitsEncoder(format, width, height) || !HoldsFrame(size, w, h)) {
    return false;
  }

  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
  const std::size_t count = static_cast<std::size_t>(w * h);
  for (std::size_t i = 0; i < count; ++i) {
    rgb[3 * i] = pixels[4 * i + 2];
    rgb[3 * i + 1] = pixels[4 * i + 1];
    rgb[3 * i + 2] = pixels[4 * i];
  }
  std::string image;
  const int iw = static_cast<int>(width);
  const int ih = static_cast<int>(height);
  int ok;
  if (format == "png") {
    // One filter for every row instead of trying all five per row: on screen
    // content the file stays about as small, and filtering takes a fifth.
    stbi_write_force_png_filter = kPngRowFilter;
    ok = stbi_write_png_to_func(AppendChunk, &image, iw, ih, 3, rgb.data(),
                                iw * 3);
  } else {
    ok = stbi_write_jpg_to_func(AppendChunk, &image, iw, ih, 3, rgb.data(), 90);
  }
  if (ok == 0 || image.empty()) return false;
  *out = std::move(image);
  return true;
}

}  // namespace kalmet
