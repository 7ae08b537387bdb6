#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.h"

namespace kalmet::platform {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void SetStdoutBinary() {
  // Bytes already buffered in text mode go out first, as text.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

const char* TextLineEnd() { return "\r\n"; }

void SetStdinBinary() { _setmode(_fileno(stdin), _O_BINARY); }

void SetStdioBinary() {
  SetStdinBinary();
  SetStdoutBinary();
}

}  // namespace kalmet::platform
