// "agents": the guide for AI agents, from the program itself; no connection.
#include "cli/agents_guide.h"
#include "cli/handlers.h"

namespace kalmet {

int RunAgents(const CliContext& context) {
  if (context.json()) {
    Json::Value output(Json::objectValue);
    output["guide"] = kAgentsGuide;
    context.PrintJson(output);
  } else {
    context.out() << kAgentsGuide;
    context.out().flush();
  }
  return kExitOk;
}

}  // namespace kalmet
