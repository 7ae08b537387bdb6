// The storyline: the people a scenario gives and the steps that keep a
// session alive, run by Tick.
#include <algorithm>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"
#include "sim/story.h"

namespace kalmet::sim {

// Validates the whole scenario before taking the lock, so a rejected scenario leaves the state
// untouched. err may be null, in which case a local string receives the message. The account is
// replaced only when the scenario has one. Contacts are rebuilt from scratch, roster and steps
// fall back to empty arrays, and the step cursor restarts at 0. repeat_from counts only when it is
// an unsigned integer. Example: contacts at index 2 get uid "u1002"; an "offline" status is stored
// as "available", while the online flag keeps presence separately.
bool Simulator::LoadScenario(const Json::Value& scenario, std::string* err) {
  std::string why;
  if (!CheckScenario(scenario, err ? err : &why)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const Json::Value& account = JsonMember(scenario, "account");
  if (account.isObject()) {
    my_name_ = JsonString(account, "name");
    my_email_ = JsonString(account, "email");
  }
  contacts_.clear();
  const Json::Value& contacts = JsonMember(scenario, "contacts");
  for (Json::ArrayIndex i = 0; contacts.isArray() && i < contacts.size(); ++i) {
    const Json::Value& c = contacts[i];
    Contact contact;
    contact.name = JsonString(c, "name");
    contact.email = JsonString(c, "email");
    contact.uid = "u" + std::to_string(1000 + i);
    contact.group = JsonString(c, "group");
    contact.online = JsonBool(c, "online", true);
    contact.status = JsonString(c, "status");
    if (contact.status.empty() || contact.status == "offline") {
      contact.status = "available";
    }
    contact.contact_status = JsonString(c, "contact_status");
    if (contact.contact_status.empty()) contact.contact_status = "added";
    contacts_.push_back(contact);
  }
  roster_ = JsonMember(scenario, "participants");
  if (!roster_.isArray()) roster_ = Json::Value(Json::arrayValue);
  steps_ = JsonMember(scenario, "steps");
  if (!steps_.isArray()) steps_ = Json::Value(Json::arrayValue);
  repeat_ = JsonMember(scenario, "repeat_from").isUInt();
  repeat_from_ = repeat_ ? JsonMember(scenario, "repeat_from").asUInt() : 0;
  next_step_ = 0;
  step_wait_from_ = 0;
  return true;
}

// An empty or unrecognised condition always holds, so a step without "when" runs regardless of
// session state.
bool Simulator::StepCondition(const std::string& when) const {
  if (when == "session") return in_session_;
  if (when == "hosting") return in_session_ && hosting_;
  if (when == "guest") return in_session_ && !hosting_;
  return true;
}

// Runs one storyline step. Most actions are ignored outside a session. Any action not named here
// falls through to a contact lookup, and when no contact matches, or the action is unknown to
// RunContactStep too, the step does nothing. The lookup error in ignored is thrown away.
void Simulator::RunStep(const Json::Value& step) {
  const std::string action = JsonString(step, "do");
  Outcome ignored;
  if (action == "chat") {
    if (in_session_) {
      AddChat(JsonString(step, "from"), false, false, JsonString(step, "text"),
              false);
    }
  } else if (action == "caption") {
    if (in_session_) {
      AddCaption(JsonString(step, "from"), false, JsonString(step, "text"),
                 JsonString(step, "language"));
    }
  } else if (action == "captions") {
    // Outside a session this sets captions off even when the step asks for on. The recording step
    // below behaves the same way.
    captions_on_ = in_session_ && JsonBool(step, "on", true);
  } else if (action == "recording") {
    recording_ = in_session_ && JsonBool(step, "on", true);
  } else if (action == "guest") {
    if (in_session_ && hosting_) RunGuestStep(step);
  } else if (action == "join") {
    if (in_session_) AddParticipant(step);
  } else if (action == "leave") {
    // The leave step never removes the user or the host.
    if (Participant* p = FindByName(JsonString(step, "name"))) {
      if (!p->me && !p->host) RemoveParticipant(p->id);
    }
  } else if (action == "mic") {
    if (Participant* p = FindByName(JsonString(step, "name"))) {
      p->mic = JsonString(step, "mic");
      Json::Value details(Json::objectValue);
      details["participant"] = ParticipantEventJson(*p);
      Emit("participant_changed", details);
    }
  } else if (Contact* c = FindContact(JsonString(step, "contact"), &ignored)) {
    RunContactStep(action, c, step);
  }
}

// The guest's id is taken as last_event_ + 1 before Emit. The fixture tests expect this to equal
// the id of the admission_requested event, so participant.admit can take that event id. The guest
// joins the waiting list only after the event is emitted.
void Simulator::RunGuestStep(const Json::Value& step) {
  Guest guest;
  guest.name = JsonString(step, "name");
  guest.email = JsonString(step, "email");
  Json::Value who(Json::objectValue);
  who["name"] = guest.name;
  who["email"] = guest.email;
  Json::Value details(Json::objectValue);
  details["participant"] = who;
  guest.event_id = last_event_ + 1;
  details["participant"]["id"] = std::to_string(guest.event_id);
  Emit("admission_requested", details);
  guests_.push_back(guest);
}

void Simulator::RunContactStep(const std::string& action, Contact* c,
                               const Json::Value& step) {
  Json::Value details(Json::objectValue);
  if (action == "contact_online") {
    SetContactPresence(c, true, "");
  } else if (action == "contact_offline") {
    SetContactPresence(c, false, "");
  } else if (action == "contact_status") {
    SetContactPresence(c, c->online, JsonString(step, "status"));
  } else if (action == "contact_invitation") {
    // An invitation rings only while the user is outside a session, and a join request only while
    // hosting. Each ring lasts kRingMs from now and is dropped by the expiry step in Tick.
    if (!in_session_) {
      invitations_in_.push_back(Ring{c->email, NowMs() + kRingMs});
      details["contact"] = ContactJson(*c);
      Emit("contact_invitation", details);
    }
  } else if (action == "contact_join_request") {
    if (in_session_ && hosting_) {
      join_requests_in_.push_back(Ring{c->email, NowMs() + kRingMs});
      details["contact"] = ContactJson(*c);
      Emit("contact_join_request", details);
    }
  } else if (action == "contact_approval") {
    if (c->contact_status == "pending") {
      c->contact_status = "added";
      details["contact"] = ContactJson(*c);
      Emit("contact_status_changed", details);
    }
  }
}

// Each call does three things in order. It runs the timers that are due, drops rings whose time is
// up, and then runs at most one storyline step.
void Simulator::Tick(std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ms_ = now_ms;
  // Timers may add timers: run the due ones from a copy.
  std::vector<Timer> due;
  // Due timers are moved out before any of them runs. A timer added by a running timer therefore
  // waits for a later Tick, even when it is already due.
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->at_ms <= now_ms) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (Timer& t : due) t.run();
  // A ring is gone once now_ms reaches its until_ms, not one millisecond later.
  auto expire = [&](std::vector<Ring>* rings) {
    rings->erase(
        std::remove_if(rings->begin(), rings->end(),
                       [&](const Ring& r) { return r.until_ms <= now_ms; }),
        rings->end());
  };
  expire(&invitations_in_);
  expire(&join_requests_in_);
  expire(&invitations_out_);

  if (next_step_ >= steps_.size()) return;
  const Json::Value& step = steps_[next_step_];
  std::string when = JsonString(step, "when");
  // The step stays current and blocks every later step. Its wait is marked unstarted, so the
  // "after" delay counts from the first Tick at which the condition holds.
  if (!StepCondition(when)) {
    step_wait_from_ = -1;
    return;
  }
  if (step_wait_from_ < 0) step_wait_from_ = now_ms;
  const Json::Value& after = JsonMember(step, "after");
  // "after" is in seconds and may be fractional, so 1.5 waits 1500 ms. A missing or non-numeric
  // value waits 0 ms. Because step_wait_from_ starts at 0 on load, a first step with after 1 runs
  // at the first Tick whose now_ms is at least 1000.
  const std::int64_t wait =
      after.isNumeric() ? static_cast<std::int64_t>(after.asDouble() * 1000)
                        : 0;
  if (now_ms - step_wait_from_ < wait) return;
  RunStep(step);
  // The next step's wait starts now, or once its condition holds.
  step_wait_from_ = now_ms;
  // At the end of the steps the cursor wraps to repeat_from_ when repeating. If repeat_from_ is
  // past the last step, the check at the top of the storyline phase ends the storyline on the next
  // Tick.
  if (++next_step_ >= steps_.size() && repeat_) next_step_ = repeat_from_;
}

}  // namespace kalmet::sim
