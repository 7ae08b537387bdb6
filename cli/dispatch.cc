#include <cstring>

#include "cli/handlers.h"
#include "cli/usage.h"

namespace kalmet {
namespace {

// Commands whose handler reads its own further words. A null handler is a
// command that is not available in this build: it is reported as unknown.
struct FamilyCommand {
  const char* word;
  Handler handler;
};
constexpr FamilyCommand kFamilyCommands[] = {
    {"chat", RunChat},
    {"transcript", RunTranscript},
    {"mic", RunMic},
    {"meeting", RunMeeting},
    {"participant", RunParticipant},
    {"events", RunEvents},
    {"screen", RunScreen},
    {"join", RunJoin},
    {"ask", RunAsk},
    {"notify", RunNotify},
    {"contacts", RunContacts},
    {"contact", RunContact},
    {"share", RunShare},
};

// Commands that take no further word.
struct SingleCommand {
  const char* word;
  Handler handler;
};
constexpr SingleCommand kSingleCommands[] = {
    {"status", RunStatus},
    {"session", RunSession},
    {"participants", RunParticipants},
    {"leave", RunLeave},
    {"version", RunVersion},
    {"agents", RunAgents},
    {"check", RunCheck},
};

constexpr Handler kStatusSet = RunStatusSet;
constexpr Handler kMcpServer = RunMcp;
constexpr Handler kMcpInstall = RunMcpInstall;

int UnknownCommand(const CliContext& context, const std::string& word) {
  context.err() << "kalmet: unknown command " << word << '\n' << kUsageText;
  context.err().flush();
  return kExitUsage;
}

int RunOrUnknown(const CliContext& context, Handler handler) {
  return handler ? handler(context)
                 : UnknownCommand(context, context.args().front());
}

}  // namespace

int Dispatch(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  if (args.empty()) {
    context.out() << kUsageText;
    context.out().flush();
    return kExitUsage;
  }
  const std::string& word = args.front();
  if (word == "help" || word == "--help" || word == "-h") {
    context.out() << kUsageText;
    context.out().flush();
    return kExitOk;
  }
  for (const FamilyCommand& command : kFamilyCommands) {
    if (word == command.word) return RunOrUnknown(context, command.handler);
  }
  if (word == "mcp") {
    if (args.size() == 2 && args[1] == "install") {
      return RunOrUnknown(context, kMcpInstall);
    }
    if (args.size() == 1 && !context.json()) {
      return RunOrUnknown(context, kMcpServer);
    }
    return context.PrintUsageError("kalmet mcp [install]");
  }
  if (word == "status" && args.size() >= 2) {
    return RunOrUnknown(context, kStatusSet);
  }
  if (args.size() == 1) {
    for (const SingleCommand& command : kSingleCommands) {
      if (word == command.word) return RunOrUnknown(context, command.handler);
    }
    return UnknownCommand(context, word);
  }
  context.err() << "kalmet: " << word << " takes no argument\n";
  context.err().flush();
  return kExitUsage;
}

}  // namespace kalmet
