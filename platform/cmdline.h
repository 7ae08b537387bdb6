// The words of the program's command line.
#pragma once

#include <string>
#include <vector>

namespace kalmet::platform {

/// The command-line words, argv[0] included, as UTF-8.
/// Windows: taken from the wide command line (GetCommandLineW,
/// CommandLineToArgvW) and converted, so that words outside the system code
/// page arrive intact; `argv` is used only if that fails. POSIX: `argv` as
/// given.
std::vector<std::string> CommandLineWordsUtf8(int argc, char** argv);

}  // namespace kalmet::platform
