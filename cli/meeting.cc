// Meeting, join, leave and participant commands: the ones that act on
// sessions and meetings rather than read them.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "control/control_client.h"
#include "control/meeting_link.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

constexpr char kMeetingUsage[] = "kalmet meeting link|create|end";
constexpr char kParticipantUsage[] =
    "kalmet participant restrict <participant> --to user|spectator\n"
    "       kalmet participant admit|deny <guest>";

// The commands that only confirm with a fixed line in text mode.
int Confirm(const CliContext& context, const char* command,
            const Json::Value& args, const char* line) {
  // Text mode prints only the fixed line, whatever the result holds; JSON mode prints the whole
  // result.
  return RunAndPrint(
      context, command, args,
      [line](const Json::Value&, std::ostream& out) { out << line; });
}

// Create sends kMeetingCreate and link sends kMeetingLink, both with an empty object; the progress
// note for create goes to standard error, keeping standard output for the link alone.
int MeetingLink(const CliContext& context, bool create) {
  if (create) {
    context.err() << "kalmet: creating a meeting\n";
    context.err().flush();
  }
  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(
      client, create ? command::kMeetingCreate : command::kMeetingLink,
      Json::Value(Json::objectValue), &result);
  if (exit_code != kExitOk) return exit_code;
  // JSON mode prints the result even when it is not active; the activity check below is for text
  // mode only, and create skips it.
  if (context.json()) {
    context.PrintJson(result);
    return kExitOk;
  }
  // A link that is no longer usable is not printed as if it were.
  if (!create && !JsonBool(result, "active")) {
    context.err()
        << "kalmet: no meeting, create one with kalmet meeting create\n";
    context.err().flush();
    return kExitError;
  }
  // MemberText gives an empty string for a missing link, so the printed line is then empty.
  context.out() << MemberText(result, "link") << '\n';
  context.out().flush();
  return kExitOk;
}

}  // namespace

int RunMeeting(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  // Exactly one word must follow meeting; extra words are a usage error.
  if (args.size() != 2) return context.PrintUsageError(kMeetingUsage);
  if (args[1] == "end") {
    return Confirm(context, command::kMeetingEnd,
                   Json::Value(Json::objectValue), "Meeting ended\n");
  }
  if (args[1] == "link") return MeetingLink(context, /*create=*/false);
  if (args[1] == "create") return MeetingLink(context, /*create=*/true);
  return context.PrintUsageError(kMeetingUsage);
}

int RunJoin(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  Json::Value link;
  // A word that ParseMeetingLink refuses never reaches the app; the parsed object itself is sent
  // as the arguments of kJoin.
  if (args.size() != 2 || !ParseMeetingLink(args[1], &link)) {
    return context.PrintUsageError(std::string("kalmet join <link>, where ") +
                                   "<link> is " + kLinkFormsText);
  }
  return Confirm(context, command::kJoin, link, "Joining the session\n");
}

// Dispatch runs this only when leave stands alone, so no words are checked here.
int RunLeave(const CliContext& context) {
  return Confirm(context, command::kLeave, Json::Value(Json::objectValue),
                 "Left the session\n");
}

int RunParticipant(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  Json::Value request(Json::objectValue);
  if (args.size() == 3 && (args[1] == "admit" || args[1] == "deny")) {
    request = command::AdmitArgs(args[2], args[1] == "admit");
    return RunAndPrint(context, command::kParticipantAdmit, request,
                       [](const Json::Value& result, std::ostream& out) {
                         // Prints the name the app returns, not the typed word:
                         // {"name":"Bo","admitted":false} gives "Bo is turned away".
                         out << MemberText(result, "name")
                             << (JsonBool(result, "admitted")
                                     ? " is admitted\n"
                                     : " is turned away\n");
                       });
  }
  // Word order is fixed: participant restrict p1 --to spectator works, while --to before the
  // participant falls to the usage error.
  if (args.size() == 5 && args[1] == "restrict" && args[3] == "--to" &&
      (args[4] == "user" || args[4] == "spectator")) {
    request = command::RestrictArgs(args[2], args[4]);
    // The word as typed: the name the app resolved is in the JSON result.
    return RunAndPrint(context, command::kParticipantRestrict, request,
                       [&args](const Json::Value&, std::ostream& out) {
                         out << args[2] << " is now " << args[4] << '\n';
                       });
  }
  // Anything else, such as admit without a guest, prints both usage lines.
  return context.PrintUsageError(kParticipantUsage);
}

}  // namespace kalmet
