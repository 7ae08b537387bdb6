#include <iostream>

#include "cli/handlers.h"
#include "mcp-install/mcp_install.h"
#include "mcp/mcp_server.h"
#include "platform/console.h"

namespace kalmet {

int RunMcp(const CliContext& context) {
  // The protocol's line end is one line feed, never CR LF.
  platform::SetStdioBinary();
  // Nothing else reads or writes the standard streams here: let them buffer
  // on their own rather than through stdio, and reading need not flush.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  return RunMcpServer(std::cin, std::cout);
}

int RunMcpInstall(const CliContext& context) {
  const InstallSettings settings = InstallSettingsOfProcess();
  if (settings.own_command.empty()) {
    return context.PrintError(
        "install_failed", "cannot find the path of this program", kExitError);
  }
  const std::string problem = OwnCommandProblem(settings.own_command);
  if (!problem.empty()) {
    return context.PrintError("install_failed", problem, kExitError);
  }
  // Run by root over a user's profile, every file operation from here on is
  // that user's: the system's own rules then decide what may be followed,
  // read and written, and what is created is theirs.
  const std::string refusal = ActForProfileOwner(settings);
  if (!refusal.empty()) {
    return context.PrintError("install_failed", refusal, kExitError);
  }
  const std::vector<InstallRecord> records = McpInstall(settings);
  if (context.json()) {
    context.PrintJson(InstallJson(settings.own_command, records));
  } else {
    context.out() << InstallText(settings.own_command, records);
    context.out().flush();
  }
  return InstallExitCode(records);
}

}  // namespace kalmet
