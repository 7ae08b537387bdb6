#include "image/png_deflate.h"

#include <libdeflate.h>

#include <climits>
#include <cstdlib>

namespace kalmet {

unsigned char* PngZlibCompress(unsigned char* data, int data_len, int* out_len,
                               int /*quality*/) {
  if (data_len < 0) return nullptr;
  libdeflate_compressor* compressor =
      libdeflate_alloc_compressor(kPngDeflateLevel);
  if (compressor == nullptr) return nullptr;
  // The bound is a size_t: random pixels grow a little, and the whole stream
  // must still fit the int that stb counts in.
  const std::size_t bound = libdeflate_zlib_compress_bound(
      compressor, static_cast<std::size_t>(data_len));
  unsigned char* out = nullptr;
  std::size_t size = 0;
  if (bound <= static_cast<std::size_t>(INT_MAX)) {
    out = static_cast<unsigned char*>(std::malloc(bound));
  }
  if (out != nullptr) {
    size = libdeflate_zlib_compress(
        compressor, data, static_cast<std::size_t>(data_len), out, bound);
  }
  libdeflate_free_compressor(compressor);
  if (size == 0) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}

}  // namespace kalmet
