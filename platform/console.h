// The standard streams of a console program.
//
// On Windows the C runtime opens them in text mode, where a written "\n"
// becomes "\r\n" and a read "\r\n" becomes "\n". Protocols with a one-byte
// line end, and binary output such as images, switch them to binary mode. On
// POSIX there is no difference and these calls do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmet::platform {

/// Whether standard output is a terminal (Windows: _isatty; POSIX: isatty).
bool StdoutIsTerminal();

/// Puts standard output in binary mode (Windows: _setmode(_O_BINARY)).
void SetStdoutBinary();

/// The line end a text-mode standard stream writes for "\n": "\r\n" on
/// Windows, "\n" on POSIX.
const char* TextLineEnd();

/// Puts standard input in binary mode, so CR LF and Ctrl-Z arrive as bytes.
void SetStdinBinary();

/// Puts standard input and standard output in binary mode.
void SetStdioBinary();

/// Reads at most `size` bytes of standard input with one system call, past
/// the C runtime's buffers, so that a thread blocked here holds no runtime
/// lock. Gives the count read, 0 at the end of input, -1 on failure.
/// Windows: ReadFile on the standard input handle. POSIX: read(0).
std::int64_t ReadStdinRaw(void* buffer, std::size_t size);

}  // namespace kalmet::platform
