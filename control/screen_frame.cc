#include "control/screen_frame.h"

#include <climits>

#include "control/png_deflate.h"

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

std::uint32_t ReadDimension(const Json::Value& result, const char* key) {
  if (!result.isObject()) return 0;
  const Json::Value* v =
      result.find(key, key + std::char_traits<char>::length(key));
  if (v == nullptr || !v->isNumeric() || !v->isUInt()) return 0;
  return v->asUInt();
}

}  // namespace

ScreenFrameSize ReadScreenFrameSize(const Json::Value& result) {
  ScreenFrameSize size;
  size.width = ReadDimension(result, "width");
  size.height = ReadDimension(result, "height");
  return size;
}

bool EncodeFrame(const std::string& format, const std::uint8_t* pixels,
                 std::size_t size, std::uint32_t width, std::uint32_t height,
                 std::string* out) {
  if (width == 0 || height == 0) return false;
  // Sizes from the peer are multiplied in 64 bits, so a huge width or height
  // never wraps into a small number that a short buffer would satisfy.
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  if (w * h * 4 > size) return false;
  // The encoder counts in int, its PNG filter buffer being (w * 3 + 1) * h.
  if ((w * 3 + 1) * h > static_cast<std::uint64_t>(INT_MAX)) return false;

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
