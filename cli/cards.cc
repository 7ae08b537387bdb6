// "ask" and "notify": cards shown to participants by the meeting application.
// The app collects the answers and replies when it has them or its time is
// up, so the tool waits for the one reply without a limit of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

constexpr std::size_t kMaxCardBytes = 500;
constexpr std::uint64_t kMinTimeout = 10;
constexpr std::uint64_t kMaxTimeout = 600;

constexpr char kAskUsage[] =
    "kalmet ask <participant id|all> <text> [--timeout <seconds>] "
    "[--all-answers]";
constexpr char kNotifyUsage[] = "kalmet notify <participant id|all> <text>";

enum class Card { kAsk, kNotify };

std::size_t Count(const Json::Value& result, const char* key) {
  const Json::Value& list = JsonMember(result, key);
  return list.isArray() ? list.size() : 0;
}

void PrintAnswers(const Json::Value& result, Card card, std::ostream& out) {
  if (card == Card::kNotify) {
    out << "Shown to " << Count(result, "delivered") << " participant(s)\n";
  }
  const Json::Value& answers = JsonMember(result, "answers");
  if (answers.isArray()) {
    for (const Json::Value& answer : answers) {
      out << MemberText(answer, "name") << " [" << MemberText(answer, "id")
          << "]: "
          << (JsonString(answer, "answer") == "accept" ? "accepted" : "refused")
          << '\n';
    }
  }
  if (card == Card::kAsk && Count(result, "answers") == 0 &&
      Count(result, "unanswered") > 0) {
    out << "No answer in time\n";
  }
  const std::size_t unreachable = Count(result, "unreachable");
  if (unreachable > 0) {
    out << unreachable << " participant(s) do not take cards from AI apps\n";
  }
}

int RunCard(const CliContext& context, Card card) {
  const std::vector<std::string>& args = context.args();
  const bool ask = card == Card::kAsk;
  const char* usage = ask ? kAskUsage : kNotifyUsage;
  Json::Value request(Json::objectValue);
  std::vector<const std::string*> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (ask && args[i] == "--timeout" && i + 1 < args.size()) {
      // Digits only: a sign or a blank in front is no number of seconds.
      std::uint64_t seconds = 0;
      if (!ParseIdWord(args[++i], &seconds) || seconds < kMinTimeout ||
          seconds > kMaxTimeout) {
        return WordError(context, "--timeout takes " +
                                      std::to_string(kMinTimeout) + " to " +
                                      std::to_string(kMaxTimeout) + " seconds");
      }
      request["timeout_seconds"] = static_cast<Json::Int>(seconds);
    } else if (ask && args[i] == "--all-answers") {
      request["all_answers"] = true;
    } else {
      positional.push_back(&args[i]);
    }
  }
  if (positional.size() != 2 || positional[1]->empty()) {
    return context.PrintUsageError(usage);
  }
  // Bytes of UTF-8, the form the words reach the app in.
  if (positional[1]->size() > kMaxCardBytes) {
    return WordError(context, "the text is longer than " +
                                  std::to_string(kMaxCardBytes) + " bytes");
  }
  request["to"] = *positional[0];
  request["text"] = *positional[1];
  return RunAndPrint(context, ask ? command::kAsk : command::kNotify, request,
                     [card](const Json::Value& result, std::ostream& out) {
                       PrintAnswers(result, card, out);
                     });
}

}  // namespace

int RunAsk(const CliContext& context) { return RunCard(context, Card::kAsk); }

int RunNotify(const CliContext& context) {
  return RunCard(context, Card::kNotify);
}

}  // namespace kalmet
