// The common shapes of command handlers: one control command with its
// result printed, and words refused before anything is sent.
#pragma once

#include <json/json.h>

#include <ostream>
#include <string>

#include "cli/cli_context.h"
#include "control/control_client.h"

namespace kalmet {

/// Runs `command` with `args` on a client of its own. On success prints the
/// whole result as one JSON line in JSON mode, or calls
/// `print_text(result, out)` in text mode, and returns 0; otherwise returns
/// the exit code of the failure, already reported.
template <typename PrintText>
int RunAndPrint(const CliContext& context, const char* command,
                const Json::Value& args, PrintText print_text) {
  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(client, command, args, &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json()) {
    context.PrintJson(result);
  } else {
    print_text(result, context.out());
    context.out().flush();
  }
  return kExitOk;
}

/// Reports words that cannot be sent: plain text on standard error in both
/// output modes, like the usage lines. Returns the usage exit code.
inline int WordError(const CliContext& context, const std::string& text) {
  context.err() << "kalmet: " << text << '\n';
  context.err().flush();
  return kExitUsage;
}

}  // namespace kalmet
