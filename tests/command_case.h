// One run of the kalmet binary against a scripted app, checked byte for byte.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kalmet::testing {

/// The words given, the app's script, and what must come out.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  Json::Value script;  ///< null: no app running
  std::string out;
  std::string err;
  int exit_code;
  std::string input = "";  ///< standard input of the run
};

/// Runs the case in a private pipe folder and checks output, exit code and
/// that the app saw exactly what its script expects.
void PlayCommand(const CommandCase& c);

/// The reply text {"id":"2","ok":true,"result":<result>}.
std::string Ok(const std::string& result);

/// The reply text of a failed request "2" with this code and message.
std::string Failed(const std::string& code, const std::string& message);

}  // namespace kalmet::testing
