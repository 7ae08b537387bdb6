// Command handlers. Each parses its own words from args() (after the first)
// and returns the exit code; failures are reported before it returns.
#pragma once

#include "cli/cli_context.h"

namespace kalmet {

/// A command handler.
using Handler = int (*)(const CliContext& context);

/// Chooses the command from the first word and runs it.
int Dispatch(const CliContext& context);

/// "version": the tool's version and, when it answers hello, the app's.
int RunVersion(const CliContext& context);

}  // namespace kalmet
