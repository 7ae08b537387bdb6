// contacts and the contact family, run for real against the fake meeting
// application: what they send, what they print, how they end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/command_case.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

using Case = CommandCase;
// Play is a plain alias of PlayCommand, so every row runs in its own pipe folder with its own fake
// app.
constexpr auto Play = PlayCommand;

// Exact stderr for any malformed contacts call: only this command's usage line, not the full usage
// text.
const char kContactsUsage[] =
    "kalmet: usage: kalmet contacts [--query <text>]\n";
// Exact stderr for any malformed contact subcommand, giving the forms: one contact for invite,
// join, cancel, approve and remove, one for accept and decline, an email for add, and a contact
// and a group for group.
const char kContactUsage[] =
    "kalmet: usage: kalmet contact invite|join|cancel|approve|remove "
    "<contact>\n"
    "       kalmet contact accept|decline <contact>\n"
    "       kalmet contact add <email>\n"
    "       kalmet contact group <contact> <group>\n";

// The app expects no connection and reports any.
TEST(ContactCommands, UsageErrorsNeverConnect) {
  // An empty script: the fake app expects no connection, so a row that reaches the app fails
  // through its complaints.
  const Json::Value none(Json::arrayValue);
  // Rows cover missing and extra words, option and subcommand names matched case-sensitively
  // (--Query, Invite), the unknown short form -q, an unknown subcommand, and --json placed before
  // or after the command; each leaves stdout empty and exits 2.
  const Case cases[] = {
      {"contacts --query without text",
       {"contacts", "--query"},
       none,
       "",
       kContactsUsage,
       2},
      {"contacts --query with two texts",
       {"contacts", "--query", "a", "b"},
       none,
       "",
       kContactsUsage,
       2},
      {"contacts with a bare word",
       {"contacts", "ann"},
       none,
       "",
       kContactsUsage,
       2},
      {"contacts --Query",
       {"contacts", "--Query", "ann"},
       none,
       "",
       kContactsUsage,
       2},
      {"contacts -q, JSON",
       {"--json", "contacts", "-q", "ann"},
       none,
       "",
       kContactsUsage,
       2},
      {"contact alone", {"contact"}, none, "", kContactUsage, 2},
      {"contact invite without a contact",
       {"contact", "invite"},
       none,
       "",
       kContactUsage,
       2},
      {"contact invite two words",
       {"contact", "invite", "Ann", "Bo"},
       none,
       "",
       kContactUsage,
       2},
      {"contact group and one word",
       {"contact", "group", "Ann"},
       none,
       "",
       kContactUsage,
       2},
      {"contact group and three words",
       {"contact", "group", "Ann", "work", "x"},
       none,
       "",
       kContactUsage,
       2},
      {"contact add two words",
       {"contact", "add", "a@b.c", "Ann"},
       none,
       "",
       kContactUsage,
       2},
      {"contact Invite",
       {"contact", "Invite", "Ann"},
       none,
       "",
       kContactUsage,
       2},
      {"contact ring", {"contact", "ring", "Ann"}, none, "", kContactUsage, 2},
      {"contact accept and a group",
       {"contact", "accept", "Ann", "work"},
       none,
       "",
       kContactUsage,
       2},
      {"contact remove, JSON",
       {"contact", "--json", "remove"},
       none,
       "",
       kContactUsage,
       2},
  };
  for (const Case& c : cases) Play(c);
}

// Text lines read "name <email>", then " [group]" only for a non-empty group, then ": " and a
// state.
TEST(ContactCommands, ContactList) {
  const Case cases[] = {
      {"every state and group",
       {"contacts"},
       OneRequest("contacts", "{}", Ok(R"({"contacts":[
           {"email":"ann@example.com","name":"Ann","uid":"u1","group":"Work",
            "online":true,"status":"available","contact_status":"added"},
           {"email":"bo@example.com","name":"Bo","group":"",
            "status":"busy","contact_status":"pending"},
           {"email":"cy@example.com","name":"Cy","status":"offline",
            "contact_status":"approval"},
           {"email":"di@example.com","name":"Jos\u00e9","status":"in_call"},
           {}]})")),
       "Ann <ann@example.com> [Work]: available\n"
       "Bo <bo@example.com>: waiting for their approval\n"
       "Cy <cy@example.com>: asks to be a contact\n"
       "Jos\xc3\xa9 <di@example.com>: in_call\n"
       " <>: \n",
       "",
       0},
      {"no contact",
       {"contacts"},
       OneRequest("contacts", "{}", Ok(R"({"contacts":[]})")),
       "No contact\n",
       "",
       0},
      {"contacts missing",
       {"contacts"},
       OneRequest("contacts", "{}", Ok("{}")),
       "No contact\n",
       "",
       0},
      {"contacts not a list",
       {"contacts"},
       OneRequest("contacts", "{}", Ok(R"({"contacts":{"a":1}})")),
       "No contact\n",
       "",
       0},
      {"--query sends the text, two-byte characters as they are",
       {"contacts", "--query", "Jos\xc3\xa9"},
       OneRequest("contacts", "{\"query\":\"Jos\\u00e9\"}",
                  Ok(R"({"contacts":[{"name":"Jos\u00e9","email":"j@e.x",
                       "status":"away","group":"Fam\u00edlia"}]})")),
       "Jos\xc3\xa9 <j@e.x> [Fam\xc3\xad"
       "lia]: away\n",
       "",
       0},
      {"--query with an empty text",
       {"contacts", "--query", ""},
       OneRequest("contacts", R"({"query":""})", Ok(R"({"contacts":[]})")),
       "No contact\n",
       "",
       0},
      {"--query whose text looks like an option",
       {"contacts", "--query", "--query"},
       OneRequest("contacts", R"({"query":"--query"})", Ok("{}")),
       "No contact\n",
       "",
       0},
      {"empty list, JSON: the result unchanged",
       {"contacts", "--json"},
       OneRequest("contacts", "{}", Ok(R"({"contacts":[],"total":0})")),
       "{\"contacts\":[],\"total\":0}\n",
       "",
       0},
      {"JSON keeps every member",
       {"--json", "contacts", "--query", "a"},
       OneRequest(
           "contacts", R"({"query":"a"})",
           Ok(R"({"contacts":[{"uid":7,"online":1,"name":"Jos\u00e9"}]})")),
       "{\"contacts\":[{\"name\":\"Jos\\u00e9\",\"online\":1,\"uid\":7}]}\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Each subcommand's pipe command and args, and the text made from the reply.
TEST(ContactCommands, SendTheirArgsAndPrintText) {
  // Only invite writes a notice to stderr, naming the contact as typed.
  const char kInviting[] = "kalmet: inviting ann@example.com\n";
  // voice_only true prints "a voice call"; anything else, a string included, prints "the session",
  // and a missing name prints as empty. For accept and decline the printed text follows the reply:
  // request "invitation" gives "Joining the session of" or "Declined the invitation of" by
  // accepted. Any other request, "Invitation" or a missing one included, counts as a join:
  // accepted true gives "Let in", false or missing gives "Kept out". approve and remove print the
  // contact as typed, not the reply's name. add prints the email. An empty group prints "no
  // group".
  const Case cases[] = {
      {"invite to the session",
       {"contact", "invite", "ann@example.com"},
       OneRequest("contact.invite", R"({"contact":"ann@example.com"})",
                  Ok(R"({"name":"Ann","voice_only":false})")),
       "Invited Ann to the session, the invitation rings for a minute\n",
       kInviting,
       0},
      {"invite to a voice call",
       {"contact", "invite", "ann@example.com"},
       OneRequest("contact.invite", R"({"contact":"ann@example.com"})",
                  Ok(R"({"name":"Ann","voice_only":true})")),
       "Invited Ann to a voice call, the invitation rings for a minute\n",
       kInviting,
       0},
      {"invite, voice_only not a boolean",
       {"contact", "invite", "Jos\xc3\xa9"},
       OneRequest("contact.invite", "{\"contact\":\"Jos\\u00e9\"}",
                  Ok(R"({"voice_only":"yes"})")),
       "Invited  to the session, the invitation rings for a minute\n",
       "kalmet: inviting Jos\xc3\xa9\n",
       0},
      {"join",
       {"contact", "join", "Ann"},
       OneRequest("contact.join", R"({"contact":"Ann"})", Ok("{}")),
       "Asked to join, you join if Ann accepts\n",
       "",
       0},
      {"cancel",
       {"contact", "cancel", "Ann"},
       OneRequest("contact.cancel", R"({"contact":"Ann"})", Ok("{}")),
       "Invitation cancelled\n",
       "",
       0},
      {"accept an invitation",
       {"contact", "accept", "Ann"},
       OneRequest("contact.answer", R"({"accept":true,"contact":"Ann"})",
                  Ok(R"({"request":"invitation","accepted":true,
                       "name":"Ann Lee"})")),
       "Joining the session of Ann Lee\n",
       "",
       0},
      {"decline an invitation",
       {"contact", "decline", "Ann"},
       OneRequest("contact.answer", R"({"accept":false,"contact":"Ann"})",
                  Ok(R"({"request":"invitation","accepted":false,
                       "name":"Ann Lee"})")),
       "Declined the invitation of Ann Lee\n",
       "",
       0},
      {"accept a join request",
       {"contact", "accept", "Bo"},
       OneRequest("contact.answer", R"({"accept":true,"contact":"Bo"})",
                  Ok(R"({"request":"join","accepted":true,"name":"Bo"})")),
       "Let in Bo\n",
       "",
       0},
      {"decline a join request",
       {"contact", "decline", "Bo"},
       OneRequest("contact.answer", R"({"accept":false,"contact":"Bo"})",
                  Ok(R"({"request":"join","accepted":false,"name":"Bo"})")),
       "Kept out Bo\n",
       "",
       0},
      {"answer without request or accepted",
       {"contact", "accept", "Bo"},
       OneRequest("contact.answer", R"({"accept":true,"contact":"Bo"})",
                  Ok(R"({"name":"Bo"})")),
       "Kept out Bo\n",
       "",
       0},
      {"request compared exactly",
       {"contact", "accept", "Bo"},
       OneRequest(
           "contact.answer", R"({"accept":true,"contact":"Bo"})",
           Ok(R"({"request":"Invitation","accepted":true,"name":"Bo"})")),
       "Let in Bo\n",
       "",
       0},
      {"add sends only the email",
       {"contact", "add", "cy@example.com"},
       OneRequest("contact.add", R"({"email":"cy@example.com"})",
                  Ok(R"({"name":"Cy"})")),
       "Asked cy@example.com to be a contact\n",
       "",
       0},
      {"approve",
       {"contact", "approve", "Cy"},
       OneRequest("contact.approve", R"({"contact":"Cy"})",
                  Ok(R"({"name":"Cy Young"})")),
       "Cy is now a contact\n",
       "",
       0},
      {"remove",
       {"contact", "remove", "Zo\xc3\xab"},
       OneRequest("contact.remove", "{\"contact\":\"Zo\\u00eb\"}", Ok("{}")),
       "Zo\xc3\xab removed from the contacts\n",
       "",
       0},
      {"group",
       {"contact", "group", "Ann", "Fam\xc3\xadlia"},
       OneRequest("contact.group",
                  "{\"contact\":\"Ann\",\"group\":\"Fam\\u00edlia\"}",
                  Ok("{}")),
       "Ann is in Fam\xc3\xadlia\n",
       "",
       0},
      {"group \"\" for none",
       {"contact", "group", "Ann", ""},
       OneRequest("contact.group", R"({"contact":"Ann","group":""})", Ok("{}")),
       "Ann is in no group\n",
       "",
       0},
  };
  for (const Case& c : cases) Play(c);
}

// Every contact command prints the result whole in JSON mode, and nothing
// else; only the invite notice still goes to stderr.
TEST(ContactCommands, JsonPrintsTheWholeResult) {
  // A result with members of several types, already in key order, so the printed line equals it
  // plus a line feed.
  const std::string result =
      R"({"accepted":true,"name":"Ann","request":"invitation","x":[null]})";
  const std::string printed = result + "\n";
  // The words after "contact", the pipe command and args they must send, and the stderr expected.
  struct Row {
    std::vector<std::string> words;
    const char* command;
    const char* args;
    const char* err;
  };
  const Row rows[] = {
      {{"invite", "Ann"},
       "contact.invite",
       R"({"contact":"Ann"})",
       "kalmet: inviting Ann\n"},
      {{"join", "Ann"}, "contact.join", R"({"contact":"Ann"})", ""},
      {{"cancel", "Ann"}, "contact.cancel", R"({"contact":"Ann"})", ""},
      {{"accept", "Ann"},
       "contact.answer",
       R"({"accept":true,"contact":"Ann"})",
       ""},
      {{"decline", "Ann"},
       "contact.answer",
       R"({"accept":false,"contact":"Ann"})",
       ""},
      {{"add", "a@b.c"}, "contact.add", R"({"email":"a@b.c"})", ""},
      {{"approve", "Ann"}, "contact.approve", R"({"contact":"Ann"})", ""},
      {{"remove", "Ann"}, "contact.remove", R"({"contact":"Ann"})", ""},
      {{"group", "Ann", ""},
       "contact.group",
       R"({"contact":"Ann","group":""})",
       ""},
  };
  // Builds "contact <words> --json" with --json last, and names the case after the pipe command.
  for (const Row& row : rows) {
    std::vector<std::string> args = {"contact"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    args.push_back("--json");
    Play({row.command, args, OneRequest(row.command, row.args, Ok(result)),
          printed, row.err, 0});
  }
}

// A failure prints "kalmet: " and the message on stderr, or in JSON mode the error object on
// stdout. The exit code follows the error code: not_found, not_unique and offline give 1,
// not_authorized 3, no app 4 (code app_not_running), no_session 5. The invite notice goes out
// first and stays on stderr in JSON mode, even with no app running.
TEST(ContactCommands, FailuresAndTheirExitCodes) {
  const Case cases[] = {
      {"contact not found",
       {"contact", "join", "Nobody"},
       OneRequest("contact.join", R"({"contact":"Nobody"})",
                  Failed("not_found", "No contact is called Nobody")),
       "",
       "kalmet: No contact is called Nobody\n",
       1},
      {"contact not unique, JSON",
       {"--json", "contact", "remove", "Ann"},
       OneRequest("contact.remove", R"({"contact":"Ann"})",
                  Failed("not_unique", "Two contacts are called Ann")),
       R"({"error":{"code":"not_unique","message":"Two contacts are called Ann"}})"
       "\n",
       "",
       1},
      {"contact offline: the invite notice came first",
       {"contact", "invite", "Bo"},
       OneRequest("contact.invite", R"({"contact":"Bo"})",
                  Failed("offline", "Bo is offline")),
       "",
       "kalmet: inviting Bo\nkalmet: Bo is offline\n",
       1},
      {"refused by the user",
       {"contacts"},
       OneRequest("contacts", "{}", Failed("not_authorized", "Refused")),
       "",
       "kalmet: Refused\n",
       3},
      {"no session",
       {"contact", "accept", "Bo"},
       OneRequest("contact.answer", R"({"accept":true,"contact":"Bo"})",
                  Failed("no_session", "You are in no session")),
       "",
       "kalmet: You are in no session\n",
       5},
      {"app not running",
       {"contact", "group", "Ann", "x"},
       Json::Value(),
       "",
       "kalmet: Kalmet is not running\n",
       4},
      {"app not running, JSON, invite notice on stderr",
       {"contact", "invite", "Ann", "--json"},
       Json::Value(),
       R"({"error":{"code":"app_not_running","message":"Kalmet is not running"}})"
       "\n",
       "kalmet: inviting Ann\n",
       4},
  };
  for (const Case& c : cases) Play(c);
}

}  // namespace
}  // namespace kalmet::testing
