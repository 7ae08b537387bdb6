#include <errno.h>
#include <unistd.h>

#include "platform/console.h"

namespace kalmet::platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// POSIX streams have no text mode to leave.
void SetStdoutBinary() {}

const char* TextLineEnd() { return "\n"; }

void SetStdinBinary() {}

void SetStdioBinary() {}

std::int64_t ReadStdinRaw(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(0, buffer, size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

}  // namespace kalmet::platform
