/*
 * Copies the argv words as given, stopping at argc or the first null pointer.
 */
#include "platform/cmdline.h"

namespace kalmet::platform {

std::vector<std::string> CommandLineWordsUtf8(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc && argv && argv[i]; ++i) words.emplace_back(argv[i]);
  return words;
}

}  // namespace kalmet::platform
