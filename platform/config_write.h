// The one step of writing a settings file that each system does its own way;
// the public entry points in config_files.h are built on it.
#pragma once

#include <string>

#include "platform/config_files.h"

namespace kalmet::platform {

/// Makes the file at `path` hold `text`, replacing it whole where its folder
/// allows. `addition`, when given, is the tail of `text` that is new: written
/// in place it is appended alone and the file read back.
ConfigWrite WriteConfig(const std::string& path, const std::string& text,
                        const std::string* addition);

}  // namespace kalmet::platform
