// The tool's version, sent in hello and shown by "version".
#pragma once

namespace kalmet {

// Defined in a file generated from the build's KALMET_VERSION, so that a build
// of another version compiles that one file again and relinks.
extern const char kToolVersion[];

}  // namespace kalmet
