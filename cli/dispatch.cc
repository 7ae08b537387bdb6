/*
 * Chooses and runs the handler for the first command-line word. Help words print the usage on
 * standard output with success. Words in the family table get every further word to parse
 * themselves. mcp and status are then checked by their word count, and words in the single table
 * run only when they stand alone.
 */
#include "cli/handlers.h"
#include "cli/usage.h"

namespace kalmet {
namespace {

struct Command {
  const char* word;
  Handler handler;
};

// Commands whose handler reads its own further words.
constexpr Command kFamilyCommands[] = {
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
constexpr Command kSingleCommands[] = {
    {"status", RunStatus},
    {"session", RunSession},
    {"participants", RunParticipants},
    {"leave", RunLeave},
    {"version", RunVersion},
    {"agents", RunAgents},
    {"check", RunCheck},
};

// Prints the message and then the usage on standard error with the usage exit code, unlike help,
// which prints the usage on standard output with success.
int UnknownCommand(const CliContext& context, const std::string& word) {
  context.err() << "kalmet: unknown command " << word << '\n' << kUsageText;
  context.err().flush();
  return kExitUsage;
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
  for (const Command& command : kFamilyCommands) {
    if (word == command.word) return command.handler(context);
  }
  if (word == "mcp") {
    if (args.size() == 2 && args[1] == "install") return RunMcpInstall(context);
    // Bare mcp in JSON mode falls to the usage error, as does mcp followed by any word but
    // install.
    if (args.size() == 1 && !context.json()) return RunMcp(context);
    return context.PrintUsageError("kalmet mcp [install]");
  }
  // Checked before the single table, so status with further words sets the status, while bare
  // status reads it.
  if (word == "status" && args.size() >= 2) return RunStatusSet(context);
  if (args.size() == 1) {
    for (const Command& command : kSingleCommands) {
      if (word == command.word) return command.handler(context);
    }
    return UnknownCommand(context, word);
  }
  // Reached by every unmatched word that has further words after it, whether or not it names a
  // single command.
  context.err() << "kalmet: " << word << " takes no argument\n";
  context.err().flush();
  return kExitUsage;
}

}  // namespace kalmet
