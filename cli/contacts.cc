// The contact list and the contact family: ringing contacts, answering their
// invitations and join requests, and changing the list.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

constexpr char kContactsUsage[] = "kalmet contacts [--query <text>]";
// Shown for any word count or sub-command RunContact does not match.
constexpr char kContactUsage[] =
    "kalmet contact invite|join|cancel|approve|remove <contact>\n"
    "       kalmet contact accept|decline <contact>\n"
    "       kalmet contact add <email>\n"
    "       kalmet contact group <contact> <group>";

// The relation values "pending" and "approval" take precedence over the contact's own status; any
// other relation, including a missing one, falls back to the text of "status".
std::string ContactState(const Json::Value& contact) {
  const std::string relation = JsonString(contact, "contact_status");
  if (relation == "pending") return "waiting for their approval";
  if (relation == "approval") return "asks to be a contact";
  return MemberText(contact, "status");
}

// With name N, email E, group G and status S the line reads "N <E> [G]: S"; the bracketed group is
// left out when it is empty.
std::string ContactLine(const Json::Value& contact) {
  std::string line =
      MemberText(contact, "name") + " <" + MemberText(contact, "email") + ">";
  const std::string group = MemberText(contact, "group");
  if (!group.empty()) line += " [" + group + "]";
  return line + ": " + ContactState(contact);
}

void PrintContactList(const Json::Value& result, std::ostream& out) {
  const Json::Value& contacts = JsonMember(result, "contacts");
  // An absent list, a non-array, and an empty array all print the same "No contact" line.
  if (!contacts.isArray() || contacts.empty()) {
    out << "No contact\n";
    return;
  }
  for (const Json::Value& contact : contacts) {
    out << ContactLine(contact) << '\n';
  }
}

// The text before the name in the answer to "contact accept|decline".
const char* AnswerText(const Json::Value& result) {
  // Any "request" other than "invitation" is read as a join request, so "Let in" or "Kept out" is
  // printed.
  const bool accepted = JsonBool(result, "accepted");
  if (JsonString(result, "request") == "invitation") {
    return accepted ? "Joining the session of " : "Declined the invitation of ";
  }
  return accepted ? "Let in " : "Kept out ";
}

// The sub-commands whose one further word is a contact, and the control
// command each sends.
struct ContactCommand {
  const char* word;
  const char* command;
};
// accept and decline send the same answer command, and RunContactCommand tells them apart by the
// word. "add" and "group" are absent because they take different words.
constexpr ContactCommand kContactCommands[] = {
    {"invite", command::kContactInvite},  {"join", command::kContactJoin},
    {"cancel", command::kContactCancel},  {"approve", command::kContactApprove},
    {"remove", command::kContactRemove},  {"accept", command::kContactAnswer},
    {"decline", command::kContactAnswer},
};

int RunContactCommand(const CliContext& context, const std::string& action,
                      const char* command, const std::string& who) {
  // The plain contact arguments, replaced for accept and decline by answer arguments that carry
  // the choice.
  Json::Value request = command::ContactArgs(who);
  if (action == "accept" || action == "decline") {
    request = command::ContactAnswerArgs(who, action == "accept");
    return RunAndPrint(context, command, request,
                       [](const Json::Value& result, std::ostream& out) {
                         out << AnswerText(result) << MemberText(result, "name")
                             << '\n';
                       });
  }
  if (action == "invite") {
    // This line goes to stderr before the wait, so stdout holds only the result or the JSON line.
    context.err() << "kalmet: inviting " << who << '\n';
    context.err().flush();
    return RunAndPrint(context, command, request,
                       [](const Json::Value& result, std::ostream& out) {
                         out << "Invited " << MemberText(result, "name")
                             << (JsonBool(result, "voice_only")
                                     ? " to a voice call"
                                     : " to the session")
                             << ", the invitation rings for a minute\n";
                       });
  }
  return RunAndPrint(context, command, request,
                     [&action, &who](const Json::Value&, std::ostream& out) {
                       if (action == "join") {
                         out << "Asked to join, you join if " << who
                             << " accepts\n";
                       } else if (action == "cancel") {
                         out << "Invitation cancelled\n";
                       } else if (action == "approve") {
                         out << who << " is now a contact\n";
                       } else {
                         out << who << " removed from the contacts\n";
                       }
                     });
}

}  // namespace

int RunContacts(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  Json::Value request(Json::objectValue);
  // Only "contacts" alone (an empty request object) or "contacts --query <text>" is accepted; an
  // empty query text is sent as is.
  if (args.size() == 3 && args[1] == "--query") {
    request["query"] = args[2];
  } else if (args.size() != 1) {
    return context.PrintUsageError(kContactsUsage);
  }
  return RunAndPrint(context, command::kContacts, request, PrintContactList);
}

int RunContact(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  // "add" is checked before the table, which takes only contacts, and its word is passed on as an
  // email.
  if (args.size() == 3 && args[1] == "add") {
    return RunAndPrint(context, command::kContactAdd,
                       command::ContactAddArgs(args[2]),
                       [&args](const Json::Value&, std::ostream& out) {
                         out << "Asked " << args[2] << " to be a contact\n";
                       });
  }
  // Three words whose second is not in the table fall through to the usage error.
  if (args.size() == 3) {
    for (const ContactCommand& c : kContactCommands) {
      if (args[1] == c.word) {
        return RunContactCommand(context, args[1], c.command, args[2]);
      }
    }
  }
  if (args.size() == 4 && args[1] == "group") {
    return RunAndPrint(context, command::kContactGroup,
                       command::ContactGroupArgs(args[2], args[3]),
                       [&args](const Json::Value&, std::ostream& out) {
                         out << args[2];
                         // An empty group word, as in "contact group X ''", is sent unchanged and
                         // reported as no group.
                         if (args[3].empty()) {
                           out << " is in no group\n";
                         } else {
                           out << " is in " << args[3] << '\n';
                         }
                       });
  }
  return context.PrintUsageError(kContactUsage);
}

}  // namespace kalmet
