// Scenarios of the simulator: who the user is, their contacts, the people in
// a session, and a storyline of timed steps.
//
// A scenario is one JSON object:
//   "account":      {"name", "email"}
//   "contacts":     [{"name", "email", "group", "status", "online",
//                     "contact_status"}]
//   "participants": [{"name", "email", "privileges", "mic",
//                     "ai_screen_access", "ai_cards", "ai_captions",
//                     "share" (label of the main share, "" for none),
//                     "extras": [{"kind", "label"}],
//                     "answer" ("accept" or "refuse"), "answer_after" (s,
//                     never answers when missing)}]
//                   the others in every session; in a session the user joins,
//                   the first of them hosts
//   "steps":        [{"after" (seconds), "when", "do", ...}]
//   "repeat_from":  index of the step to go on with after the last one
// A step runs "after" seconds once the previous step ran and its "when" holds
// ("always", "session", "hosting" or "guest"). Actions ("do"):
//   "chat" from, text            "caption" from, text, language
//   "captions" on                "recording" on
//   "guest" name, email          a guest asks to be admitted
//   "join" name, email, ...      a participant joins (fields as above)
//   "leave" name                 a participant leaves
//   "mic" name, mic              a participant's microphone changes
//   "contact_online" contact     "contact_offline" contact
//   "contact_status" contact, status
//   "contact_invitation" contact "contact_join_request" contact
//   "contact_approval" contact   a pending contact approves the user
#pragma once

#include <json/json.h>

#include <string>

namespace kalmet::sim {

/// The built-in scenario, as JSON text.
const char* DefaultScenarioText();

/// Parses scenario text and checks its form; `err` says what is wrong, with
/// the index of the step or person at fault.
bool ParseScenario(const std::string& text, Json::Value* scenario,
                   std::string* err);

/// Checks the form of a parsed scenario.
bool CheckScenario(const Json::Value& scenario, std::string* err);

}  // namespace kalmet::sim
