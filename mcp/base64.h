// Base64 in the standard alphabet, with "=" padding and no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalmet {

/// Encodes `size` bytes at `data`.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);

/// Encodes the bytes of `bytes`.
inline std::string Base64Encode(const std::string& bytes) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      bytes.size());
}

}  // namespace kalmet
