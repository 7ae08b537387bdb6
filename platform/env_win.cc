/*
 * Reads variables from the C runtime's copy of the environment and sets them in both copies;
 * temporary folders go under GetTempPathA's folder, named from the process id and tick count.
 */
#include <stdlib.h>
#include <windows.h>

#include "platform/env.h"

namespace kalmet::platform {

std::string GetEnvironmentValue(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value ? value : "";
}

void SetEnvironmentValue(const std::string& name, const char* value) {
  // Both the C runtime's copy and the process block, which children inherit.
  _putenv_s(name.c_str(), value ? value : "");
  SetEnvironmentVariableA(name.c_str(), value);
}

std::string MakeTempFolder(const std::string& prefix) {
  char base[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return "";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = std::string(base) + prefix +
                       std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount64() + attempt);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    // A name already taken moves on to the next attempt with the count one higher; any other
    // failure ends the search at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

}  // namespace kalmet::platform
