#include <iostream>

#include "cli/handlers.h"
#include "mcp/mcp_server.h"
#include "platform/console.h"

namespace kalmet {

int RunMcp(const CliContext& context) {
  // The protocol's line end is one line feed, never CR LF.
  platform::SetStdioBinary();
  return RunMcpServer(std::cin, std::cout);
}

}  // namespace kalmet
