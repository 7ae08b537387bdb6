// The zlib stream of a PNG image, made by libdeflate instead of stb's own
// compressor (stb_image_write's STBIW_ZLIB_COMPRESS hook).
#pragma once

namespace kalmet {

/// The compression level handed to libdeflate: its fastest, whose output on
/// screen content is already a third smaller than stb's own.
inline constexpr int kPngDeflateLevel = 1;
/// The PNG row filter used for every row ("Sub").
inline constexpr int kPngRowFilter = 1;

/// Compresses `data` into a zlib stream allocated with malloc (stb frees it);
/// `quality` (stb's level) is ignored. Null, and nothing allocated, when the
/// stream would not fit in an int.
unsigned char* PngZlibCompress(unsigned char* data, int data_len, int* out_len,
                               int quality);

}  // namespace kalmet
