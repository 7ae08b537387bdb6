#include <unistd.h>

#include "platform/console.h"

namespace kalmet::platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// POSIX streams have no text mode to leave.
void SetStdoutBinary() {}

const char* TextLineEnd() { return "\n"; }

void SetStdinBinary() {}

void SetStdioBinary() {}

}  // namespace kalmet::platform
