/*
 * Opens the UTF-8 name unchanged with fopen, binary, created or truncated.
 */
#include "platform/output_file.h"

namespace kalmet::platform {

std::FILE* OpenOutputFile(const std::string& utf8_path) {
  return std::fopen(utf8_path.c_str(), "wb");
}

}  // namespace kalmet::platform
