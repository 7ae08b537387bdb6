/*
 * Holds the built-in scenario text and checks the form of scenario JSON before the simulator uses
 * it. ParseScenario parses text strictly, then hands the value to CheckScenario. CheckScenario
 * walks the account, the contact and participant lists (through CheckPeople) and every step. Each
 * step's action must be in kActions and carry the string members NeededText lists for it. Every
 * check stops at the first fault and writes one message into err, naming the list or step index at
 * fault; members not named here pass unchecked.
 */
#include "sim/story.h"

#include <set>

#include "json/json_util.h"

namespace kalmet::sim {
namespace {

// This text must itself pass CheckScenario, which a test enforces. Its steps list has 11 entries,
// so "repeat_from": 6 loops back to the seventh step and the first six run once. Two contacts
// share a name with different emails, which the checks allow.
const char kDefaultScenario[] = R"({
  "account": {"name": "Ada Lovelace", "email": "ada@example.com"},
  "contacts": [
    {"name": "Grace Hopper", "email": "grace@example.com", "group": "Team",
     "status": "available", "online": false},
    {"name": "Alan Turing", "email": "alan@example.com", "group": "Team",
     "status": "in_call"},
    {"name": "Katherine Johnson", "email": "katherine@example.com",
     "status": "busy"},
    {"name": "Sam Lee", "email": "sam.lee@example.com", "status": "away"},
    {"name": "Sam Lee", "email": "sam.lee@example.org", "online": false},
    {"name": "Margaret Hamilton", "email": "margaret@example.com",
     "contact_status": "approval"},
    {"name": "Edsger Dijkstra", "email": "edsger@example.com",
     "contact_status": "pending", "online": false}
  ],
  "participants": [
    {"name": "Grace Hopper", "email": "grace@example.com", "mic": "on",
     "share": "Screen 1",
     "extras": [{"kind": "window", "label": "Quarterly report"}],
     "answer": "accept", "answer_after": 2},
    {"name": "Alan Turing", "email": "alan@example.com", "mic": "off",
     "ai_screen_access": false, "answer": "refuse", "answer_after": 4},
    {"name": "Katherine Johnson", "email": "katherine@example.com",
     "privileges": "spectator", "ai_cards": false, "ai_captions": false}
  ],
  "steps": [
    {"after": 1, "do": "contact_online", "contact": "grace@example.com"},
    {"when": "hosting", "after": 2, "do": "guest", "name": "Linus Torvalds",
     "email": "linus@example.org"},
    {"when": "session", "after": 1, "do": "chat", "from": "Grace Hopper",
     "text": "Hello everyone, can you all see my screen?"},
    {"when": "session", "after": 0.5, "do": "captions", "on": true},
    {"when": "session", "after": 1, "do": "caption", "from": "Grace Hopper",
     "text": "Let's start with the quarterly numbers.", "language": "en"},
    {"after": 2, "do": "contact_status", "contact": "katherine@example.com",
     "status": "available"},
    {"when": "session", "after": 3, "do": "chat", "from": "Alan Turing",
     "text": "The chart on slide 3 is hard to read."},
    {"when": "session", "after": 2, "do": "caption", "from": "Alan Turing",
     "text": "Could you zoom in on the chart?", "language": "en"},
    {"when": "session", "after": 3, "do": "caption", "from": "Grace Hopper",
     "text": "Sure, here it is, bigger.", "language": "en"},
    {"after": 4, "do": "contact_invitation", "contact": "sam.lee@example.com"},
    {"when": "session", "after": 5, "do": "chat", "from": "Grace Hopper",
     "text": "Any questions before we move on?"}
  ],
  "repeat_from": 6
})";

// A step whose "do" is not one of these fails CheckScenario with an unknown-action message.
const std::set<std::string> kActions = {"chat",
                                        "caption",
                                        "captions",
                                        "recording",
                                        "guest",
                                        "join",
                                        "leave",
                                        "mic",
                                        "contact_online",
                                        "contact_offline",
                                        "contact_status",
                                        "contact_invitation",
                                        "contact_join_request",
                                        "contact_approval"};

// The text members each action needs.
std::vector<const char*> NeededText(const std::string& action) {
  if (action == "chat" || action == "caption") return {"from", "text"};
  if (action == "guest" || action == "join" || action == "leave") {
    return {"name"};
  }
  if (action == "mic") return {"name", "mic"};
  if (action == "contact_status") return {"contact", "status"};
  // This is tested after "contact_status", which also needs "status". The prefix test (rfind at
  // position 0) then gives the five other contact actions just "contact".
  if (action.rfind("contact_", 0) == 0) return {"contact"};
  // "captions" and "recording" land here, so their "on" member is never required.
  return {};
}

// A missing (null) list passes; otherwise each entry must be an object whose "name" is a non-empty
// string. The first bad entry sets err to `what` plus its index, e.g. "participants 0: ..." for an
// entry holding only an email.
bool CheckPeople(const Json::Value& list, const char* what, std::string* err) {
  if (list.isNull()) return true;
  if (!list.isArray()) {
    *err = std::string("\"") + what + "\" must be an array";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (!list[i].isObject() || !list[i]["name"].isString() ||
        list[i]["name"].asString().empty()) {
      *err = std::string(what) + " " + std::to_string(i) +
             ": an object with a \"name\" is needed";
      return false;
    }
  }
  return true;
}

}  // namespace

const char* DefaultScenarioText() { return kDefaultScenario; }

bool CheckScenario(const Json::Value& scenario, std::string* err) {
  if (!scenario.isObject()) {
    *err = "a scenario is a JSON object";
    return false;
  }
  // A missing account passes; a present one needs "name" and "email" both to be strings, but
  // either may be empty.
  const Json::Value& account = JsonMember(scenario, "account");
  if (!account.isNull() &&
      (!account.isObject() || !JsonMember(account, "name").isString() ||
       !JsonMember(account, "email").isString())) {
    *err = "\"account\" needs a \"name\" and an \"email\"";
    return false;
  }
  // Contacts are checked first, so when both lists have faults only the contact fault is reported.
  if (!CheckPeople(JsonMember(scenario, "contacts"), "contacts", err) ||
      !CheckPeople(JsonMember(scenario, "participants"), "participants", err)) {
    return false;
  }
  const Json::Value& contacts = JsonMember(scenario, "contacts");
  // The isArray guard skips an absent list; CheckPeople has already rejected any other non-array.
  for (Json::ArrayIndex i = 0; contacts.isArray() && i < contacts.size(); ++i) {
    if (JsonString(contacts[i], "email").empty()) {
      *err = "contacts " + std::to_string(i) + ": an \"email\" is needed";
      return false;
    }
  }
  const Json::Value& steps = JsonMember(scenario, "steps");
  if (!steps.isNull() && !steps.isArray()) {
    *err = "\"steps\" must be an array";
    return false;
  }
  // An absent steps list counts as zero steps, which makes any repeat_from fail below.
  const Json::ArrayIndex count = steps.isArray() ? steps.size() : 0;
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const std::string at = "step " + std::to_string(i) + ": ";
    const Json::Value& step = steps[i];
    if (!step.isObject()) {
      *err = at + "a step is an object";
      return false;
    }
    const Json::Value& after = JsonMember(step, "after");
    // Fractions pass, e.g. 0.5; -1 and 90000 fail.
    if (!after.isNull() && (!after.isNumeric() || after.asDouble() < 0 ||
                            after.asDouble() > 86400)) {
      *err = at + "\"after\" is a number of seconds, 0 to 86400";
      return false;
    }
    const Json::Value& when = JsonMember(step, "when");
    // Built once, on first use, and shared by every later call.
    static const std::set<std::string> kWhen = {"always", "session", "hosting",
                                                "guest"};
    if (!when.isNull() && (!when.isString() || !kWhen.count(when.asString()))) {
      *err = at + "\"when\" is always, session, hosting or guest";
      return false;
    }
    const std::string action = JsonString(step, "do");
    if (!kActions.count(action)) {
      *err = at + "unknown action \"" + action + "\"";
      return false;
    }
    // Only the type is checked: an empty "text" passes, and members like "language" or "email" are
    // not required.
    for (const char* key : NeededText(action)) {
      if (!JsonMember(step, key).isString()) {
        *err = at + "\"" + action + "\" needs \"" + key + "\"";
        return false;
      }
    }
  }
  const Json::Value& repeat = JsonMember(scenario, "repeat_from");
  // This must be an unsigned integer below the step count. With 11 steps, 0 to 10 pass and 11
  // fails; with no steps, every value fails.
  if (!repeat.isNull() && (!repeat.isUInt() || repeat.asUInt() >= count)) {
    *err = "\"repeat_from\" must be the index of a step";
    return false;
  }
  return true;
}

bool ParseScenario(const std::string& text, Json::Value* scenario,
                   std::string* err) {
  Json::Value value;
  std::string errors;
  if (!ParseJsonStrict(text.data(), text.data() + text.size(), &value,
                       &errors)) {
    *err = "not valid JSON: " + errors;
    // Trailing newlines and spaces from the parser's message are trimmed; the emptiness test keeps
    // pop_back off an empty string.
    while (!err->empty() && (err->back() == '\n' || err->back() == ' ')) {
      err->pop_back();
    }
    return false;
  }
  // *scenario is written only after parsing and checking both succeed, so on failure the caller's
  // value stays as it was.
  if (!CheckScenario(value, err)) return false;
  *scenario = value;
  return true;
}

}  // namespace kalmet::sim
