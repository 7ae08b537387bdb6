// Account and session commands: status, status set, mic, session,
// participants.
#include <string>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "control/control_client.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

// Name, then "(host)" and "(you)" marks, id in brackets, privileges and mic, an AI screen note,
// then one clause per extra share.
std::string ParticipantLine(const Json::Value& participant) {
  std::string line = MemberText(participant, "name");
  if (JsonBool(participant, "host")) line += " (host)";
  if (JsonBool(participant, "me")) line += " (you)";
  line += " [" + MemberText(participant, "id") +
          "]: " + MemberText(participant, "privileges") + ", mic " +
          MemberText(participant, "mic");
  if (JsonBool(participant, "ai_screen_access")) {
    line += ", screen open to AI apps";
  }
  const Json::Value& shares = JsonMember(participant, "shares");
  // When shares is not an array no share clause is added.
  if (shares.isArray()) {
    for (const Json::Value& share : shares) {
      line += ", also shares [" + MemberText(share, "id") + "] " +
              MemberText(share, "kind") + " " + MemberText(share, "label");
    }
  }
  return line;
}

}  // namespace

int RunStatus(const CliContext& context) {
  return RunAndPrint(
      context, command::kStatus, Json::Value(Json::objectValue),
      [](const Json::Value& result, std::ostream& out) {
        // An empty email is what marks the account as signed out.
        const std::string email = MemberText(result, "email");
        if (email.empty()) {
          out << "Not signed in\n";
        } else {
          out << "Signed in as " << email << '\n';
        }
        const Json::Value& session = JsonMember(result, "session");
        if (JsonBool(session, "active")) {
          out << "In a session as " << MemberText(session, "role") << '\n';
        } else {
          out << "Not in a session\n";
        }
      });
}

int RunStatusSet(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  // Exactly three words, the second "set"; anything else prints the usage text and its exit code.
  if (args.size() != 3 || args[1] != "set") {
    return context.PrintUsageError(
        "kalmet status set available|busy|away|invisible");
  }
  // The app knows which statuses exist; the word goes as it is.
  return RunAndPrint(context, command::kStatusSet,
                     command::StatusSetArgs(args[2]),
                     [](const Json::Value& result, std::ostream& out) {
                       out << "Status " << MemberText(result, "status") << '\n';
                     });
}

int RunMic(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  // Only "on" or "off"; "off" sends muted as true.
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
    return context.PrintUsageError("kalmet mic on|off");
  }
  // The line tells what the app did, not what was asked.
  return RunAndPrint(context, command::kMic, command::MicArgs(args[1] == "off"),
                     [](const Json::Value& result, std::ostream& out) {
                       out << (JsonBool(result, "muted") ? "Microphone off\n"
                                                         : "Microphone on\n");
                     });
}

int RunSession(const CliContext& context) {
  return RunAndPrint(
      context, command::kSession, Json::Value(Json::objectValue),
      [](const Json::Value& result, std::ostream& out) {
        // An inactive session prints one line and nothing else.
        if (!JsonBool(result, "active")) {
          out << "Not in a session\n";
          return;
        }
        const std::string host = MemberText(result, "host");
        // A host role wins over a host name; with neither, the guest line is printed.
        if (JsonString(result, "role") == "host") {
          out << "Hosting a session\n";
        } else if (!host.empty()) {
          out << "In a session hosted by " << host << '\n';
        } else {
          out << "In a session as a guest\n";
        }
        out << "Participants: " << MemberCount(result, "participants") << '\n';
        if (JsonBool(result, "recording")) out << "Recording\n";
      });
}

int RunParticipants(const CliContext& context) {
  return RunAndPrint(
      context, command::kParticipants, Json::Value(Json::objectValue),
      [](const Json::Value& result, std::ostream& out) {
        const Json::Value& list = JsonMember(result, "participants");
        // A missing or non-array list prints nothing.
        if (!list.isArray()) return;
        for (const Json::Value& participant : list) {
          out << ParticipantLine(participant) << '\n';
        }
      });
}

}  // namespace kalmet
