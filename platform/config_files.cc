// The parts of settings-file handling that are the same on every system.
#include "platform/config_files.h"

#include <string>

#include "platform/config_write.h"

namespace kalmet::platform {

std::string TemporaryPathFor(const std::string& file) {
  return file + ".kalmet-tmp";
}

ConfigWrite ReplaceConfigText(const std::string& path,
                              const std::string& text) {
  return WriteConfig(path, text, nullptr);
}

ConfigWrite AppendConfigText(const std::string& path,
                             const std::string& old_text,
                             const std::string& addition) {
  return WriteConfig(path, old_text + addition, &addition);
}

}  // namespace kalmet::platform
