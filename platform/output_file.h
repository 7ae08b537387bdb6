// Opening a file named on the command line for writing bytes.
//
// The name is UTF-8, as every command-line word is. On Windows it is
// converted to UTF-16 and opened with _wfopen, so that names outside the
// system code page reach the right file; on POSIX it is opened with fopen as
// it is. Either way the file is created or truncated in binary mode, and the
// name may equally be a device or a pipe (NUL, /dev/null, /dev/stdout, a FIFO).
#pragma once

#include <cstdio>
#include <string>

namespace kalmet::platform {

/// Opens `utf8_path` for writing bytes, created or truncated; null on
/// failure. The caller closes it with fclose.
std::FILE* OpenOutputFile(const std::string& utf8_path);

}  // namespace kalmet::platform
