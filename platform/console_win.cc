#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

std::int64_t ReadStdinRaw(void* buffer, std::size_t size) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  const DWORD want = size > 65536 ? 65536 : static_cast<DWORD>(size);
  if (!ReadFile(in, buffer, want, &got, nullptr)) {
    // A pipe whose writer went away is the end of the input.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return got;
}

}  // namespace kalmet::platform
