#include "platform/console.h"

namespace kalmet::platform {

// POSIX streams have no text mode to leave.
void SetStdoutBinary() {}

const char* TextLineEnd() { return "\n"; }

void SetStdinBinary() {}

void SetStdioBinary() {}

}  // namespace kalmet::platform
