// The cards family: questions (ask) and notices (notify) shown to
// participants, and the answers that come back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {
namespace {

// The bound is in bytes, not characters, because text.size() counts bytes.
constexpr std::size_t kCardLimit = 500;
// Seconds an ask waits for answers when timeout_seconds is not given.
constexpr int kDefaultCardSeconds = 120;

Json::Value Brief(const std::string& id, const std::string& name) {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["name"] = name;
  return v;
}

}  // namespace

Outcome Simulator::Ask(const Json::Value& args) { return Card(true, args); }

Outcome Simulator::Notify(const Json::Value& args) { return Card(false, args); }

// For "all" it fills targets with every participant except yourself; otherwise it adds the one
// whose id equals to. An unknown id or your own id sets *error and returns false, and "all" with
// nobody else succeeds with an empty list.
bool Simulator::CardTargets(const std::string& to,
                            std::vector<Participant*>* targets,
                            Outcome* error) {
  if (to == "all") {
    for (Participant& p : participants_) {
      if (!p.me) targets->push_back(&p);
    }
    return true;
  }
  Participant* found = nullptr;
  for (Participant& p : participants_) {
    // Ids are unique within a session (p1, then p2, p3 and so on), so there is at most one match.
    if (p.id == to) found = &p;
  }
  if (!found) {
    *error = Fail("not_found", "No participant has the id " + to +
                                   ": see kalmet participants");
    return false;
  }
  if (found->me) {
    *error = Fail("own_card", "You cannot send yourself a card");
    return false;
  }
  targets->push_back(found);
  return true;
}

Outcome Simulator::Card(bool ask, const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::string to, text;
  if (!ArgString(args, "to", &to) || !ArgString(args, "text", &text)) {
    return Fail("invalid_args", "to and text are required");
  }
  if (text.empty() || text.size() > kCardLimit) {
    return Fail("invalid_text", "The card text must be 1 to " +
                                    std::to_string(kCardLimit) + " bytes");
  }
  std::int64_t timeout = kDefaultCardSeconds;
  // timeout_seconds is read only for ask, and notify ignores it; a value that is present but not
  // an integer fails the same way as one out of range.
  if (ask && !JsonMember(args, "timeout_seconds").isNull()) {
    if (!ReadInt64(JsonMember(args, "timeout_seconds"), &timeout) ||
        timeout < 10 || timeout > 600) {
      return Fail("invalid_timeout", "timeout_seconds is 10 to 600");
    }
  }
  // all_answers has no effect on notices.
  const bool all = ask && JsonBool(args, "all_answers");
  std::vector<Participant*> targets;
  Outcome error;
  if (!CardTargets(to, &targets, &error)) return error;
  Json::Value delivered(Json::arrayValue), unreachable(Json::arrayValue);
  std::vector<const Participant*> reachable;
  // Participants with ai_cards off are listed as unreachable and are never asked; only the
  // reachable ones go on to CollectAnswers.
  for (const Participant* p : targets) {
    if (p->ai_cards) {
      delivered.append(Brief(p->id, p->name));
      reachable.push_back(p);
    } else {
      unreachable.append(Brief(p->id, p->name));
    }
  }
  Json::Value result(Json::objectValue);
  result["delivered"] = delivered;
  result["unreachable"] = unreachable;
  result["asked_by"] = my_name_ + "'s AI app";
  // A notice needs no answers, so it returns at once with the delivery lists and no delay.
  if (!ask) {
    if (log_) log_("card shown: " + text);
    return Ok(result);
  }
  const std::int64_t reply_ms =
      CollectAnswers(reachable, all, timeout * 1000, &result);
  Outcome o = Ok(result);
  // delay_ms holds the reply until the last answer it carries would arrive; the limit is at most
  // 600000 ms, which fits an int.
  o.delay_ms = static_cast<int>(reply_ms);
  return o;
}

// Who answers when is known as the question is asked; the reply waits for
// the answers it carries.
std::int64_t Simulator::CollectAnswers(
    const std::vector<const Participant*>& reachable, bool all,
    std::int64_t limit_ms, Json::Value* result) {
  // Sorts the earliest answerer first, and those who never answer (negative answer_after_ms) go
  // last; stable_sort keeps ties in roster order. For example, A at 5000, B at 3000 and C at -1
  // give the order B, A, C.
  std::vector<const Participant*> order = reachable;
  std::stable_sort(order.begin(), order.end(),
                   [](const Participant* a, const Participant* b) {
                     return a->answer_after_ms >= 0 &&
                            (b->answer_after_ms < 0 ||
                             a->answer_after_ms < b->answer_after_ms);
                   });
  Json::Value answers(Json::arrayValue), unanswered(Json::arrayValue);
  std::int64_t reply_ms = 0;
  for (const Participant* p : order) {
    const bool answers_in_time =
        p->answer_after_ms >= 0 && p->answer_after_ms <= limit_ms;
    // Without all, only the first in-time answerer is taken; later in-time answerers fall through
    // both branches and appear in neither answers nor unanswered.
    if (answers_in_time && (all || answers.empty())) {
      Json::Value a = Brief(p->id, p->name);
      a["answer"] = p->answer;
      answers.append(a);
      reply_ms = std::max<std::int64_t>(reply_ms, p->answer_after_ms);
    } else if (!answers_in_time) {
      unanswered.append(Brief(p->id, p->name));
    }
  }
  // For B, A, C above with a 120000 ms limit and all false: answers is [B], the reply comes at
  // 3000, and unanswered is emptied below. With all true: answers is [B, A], and because C is
  // unanswered the reply waits the full 120000.
  if (answers.empty() || (all && !unanswered.empty())) reply_ms = limit_ms;
  if (!all && !answers.empty()) unanswered = Json::Value(Json::arrayValue);
  // No reachable participant means nobody was asked, so the reply is immediate instead of waiting
  // the full limit.
  if (reachable.empty()) reply_ms = 0;
  (*result)["answers"] = answers;
  (*result)["unanswered"] = unanswered;
  return reply_ms;
}

}  // namespace kalmet::sim
