#include <iostream>

#include "cli/handlers.h"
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

}  // namespace kalmet
