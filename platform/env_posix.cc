/*
 * Reads and sets variables with the C library's getenv, setenv and unsetenv; temporary folders
 * come from mkdtemp, which creates the folder with mode 0700.
 */
#include <stdlib.h>

#include <vector>

#include "platform/env.h"

namespace kalmet::platform {

std::string GetEnvironmentValue(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value ? value : "";
}

void SetEnvironmentValue(const std::string& name, const char* value) {
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::string MakeTempFolder(const std::string& prefix) {
  std::string base = GetEnvironmentValue("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/" + prefix + "XXXXXX";
  // mkdtemp rewrites the trailing Xs in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

}  // namespace kalmet::platform
