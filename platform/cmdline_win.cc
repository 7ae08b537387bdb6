#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "platform/cmdline.h"
#include "platform/wide_win.h"

namespace kalmet::platform {

std::vector<std::string> CommandLineWordsUtf8(int argc, char** argv) {
  // argv holds the words in the system code page, where characters outside
  // it are already lost; the wide command line still has them.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> words;
  if (wide) {
    bool converted = true;
    for (int i = 0; i < count && converted; ++i) {
      std::string word;
      converted = WideToUtf8(wide[i], &word);
      words.push_back(std::move(word));
    }
    LocalFree(wide);
    if (converted) return words;
    words.clear();
  }
  for (int i = 0; i < argc && argv && argv[i]; ++i) words.emplace_back(argv[i]);
  return words;
}

}  // namespace kalmet::platform
