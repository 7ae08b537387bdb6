// The session family: the meeting and its link, join, leave, admitting
// guests and restricting participants, and the session's participants.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "control/meeting_link.h"
#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {

// Full view for the participants listing: everything in ParticipantEventJson, plus the host and me
// flags, the AI card and caption flags, and the shares.
Json::Value Simulator::ParticipantJson(const Participant& p) const {
  Json::Value v(Json::objectValue);
  v["id"] = p.id;
  v["name"] = p.name;
  v["email"] = p.email;
  v["host"] = p.host;
  v["me"] = p.me;
  v["privileges"] = p.privileges;
  v["mic"] = p.mic;
  v["ai_screen_access"] = p.ai_screen_access;
  v["ai_cards"] = p.ai_cards;
  v["ai_captions"] = p.ai_captions;
  v["main_share"] = p.main_label;
  Json::Value shares(Json::arrayValue);
  for (const Share& s : p.shares) {
    Json::Value share(Json::objectValue);
    share["id"] = s.id;
    share["kind"] = s.kind;
    share["label"] = s.label;
    shares.append(share);
  }
  v["shares"] = shares;
  return v;
}

// Smaller view carried in participant events, without the host and me flags, the card and caption
// flags, or the shares.
Json::Value Simulator::ParticipantEventJson(const Participant& p) const {
  Json::Value v(Json::objectValue);
  v["id"] = p.id;
  v["name"] = p.name;
  v["email"] = p.email;
  v["privileges"] = p.privileges;
  v["mic"] = p.mic;
  v["ai_screen_access"] = p.ai_screen_access;
  return v;
}

// Exact name match, returning the first hit; callers use it to avoid adding someone twice.
Simulator::Participant* Simulator::FindByName(const std::string& name) {
  for (Participant& p : participants_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Resolves a word to one participant: an exact id wins first, then an exact name, or an email
// matched ignoring case. Participants without an email are never matched by email, so an empty
// word cannot match them that way.
Simulator::Participant* Simulator::FindParticipant(const std::string& word,
                                                   Outcome* error) {
  for (Participant& p : participants_) {
    if (p.id == word) return &p;
  }
  std::vector<Participant*> named;
  for (Participant& p : participants_) {
    if (p.name == word || (!p.email.empty() && Lower(p.email) == Lower(word))) {
      named.push_back(&p);
    }
  }
  if (named.size() == 1) return named[0];
  *error = named.empty()
               ? Fail("not_found", "No participant is " + word +
                                       ": give an id from kalmet participants")
               : Fail("not_unique", Plural(named.size(), "participant is",
                                           "participants are") +
                                        " named " + word + ", give the id");
  return nullptr;
}

// Builds a participant from a scenario-style object, appends it, emits participant_joined, and
// returns a reference to the stored entry.
Simulator::Participant& Simulator::AddParticipant(const Json::Value& who,
                                                  bool host) {
  Participant p;
  // StartSession sets next_participant_ to 1 after adding you as p1, so the first participant
  // added gets p2.
  p.id = "p" + std::to_string(++next_participant_);
  p.name = JsonString(who, "name");
  p.email = JsonString(who, "email");
  p.host = host;
  const std::string privileges = JsonString(who, "privileges");
  // host forces host privileges; otherwise only spectator is taken from who, and any other value
  // keeps the Participant default.
  if (host) {
    p.privileges = "host";
  } else if (privileges == "spectator") {
    p.privileges = privileges;
  }
  const std::string mic = JsonString(who, "mic");
  if (!mic.empty()) p.mic = mic;
  // The three AI flags default to true when who does not give them.
  p.ai_screen_access = JsonBool(who, "ai_screen_access", true);
  p.ai_cards = JsonBool(who, "ai_cards", true);
  p.ai_captions = JsonBool(who, "ai_captions", true);
  p.main_label = JsonString(who, "share");
  const Json::Value& extras = JsonMember(who, "extras");
  for (Json::ArrayIndex i = 0; extras.isArray() && i < extras.size(); ++i) {
    Share s;
    // Share ids keep counting across sessions, because StartSession does not reset next_share_.
    s.id = "s" + std::to_string(next_share_++);
    s.kind = JsonString(extras[i], "kind");
    s.label = JsonString(extras[i], "label");
    p.shares.push_back(s);
  }
  const Json::Value& after = JsonMember(who, "answer_after");
  if (after.isNumeric()) {
    // The seed varies the answer times by up to a tenth, reproducibly,
    // keeping the order the scenario gives.
    const int base = static_cast<int>(
        std::min(std::max(0.0, after.asDouble()), 86400.0) * 1000);
    // answer_after is in seconds; it is clamped to 0 through 86400, turned into ms, and given an
    // extra delay of 0 to base/10 ms. For example, 2.5 gives base 2500 and a result from 2500 to
    // 2750, while 0 gives exactly 0.
    p.answer_after_ms =
        base +
        static_cast<int>(random_() % static_cast<unsigned>(base / 10 + 1));
  }
  const std::string answer = JsonString(who, "answer");
  if (!answer.empty()) p.answer = answer;
  participants_.push_back(p);
  Json::Value details(Json::objectValue);
  // The event is built from the stored entry, so it shows the id and fields the session now holds.
  details["participant"] = ParticipantEventJson(participants_.back());
  Emit("participant_joined", details);
  return participants_.back();
}

// An unknown id does nothing and emits nothing. The event is built before erase, because erase
// invalidates the element.
void Simulator::RemoveParticipant(const std::string& id) {
  for (auto it = participants_.begin(); it != participants_.end(); ++it) {
    if (it->id != id) continue;
    Json::Value details(Json::objectValue);
    details["participant"] = ParticipantEventJson(*it);
    participants_.erase(it);
    Emit("participant_left", details);
    return;
  }
}

// Makes a fresh session with you as p1, emits session_started, then adds the roster and, for a
// guest, makes sure a host is present.
void Simulator::StartSession(bool hosting, const std::string& host_name,
                             const std::string& host_email) {
  // Resets all per-session state without emitting session_ended, so ContactAnswer calls EndSession
  // first when switching sessions.
  in_session_ = true;
  hosting_ = hosting;
  recording_ = false;
  captions_on_ = false;
  participants_.clear();
  guests_.clear();
  chat_.clear();
  captions_.clear();
  // You are always p1; your mic follows muted_, and your role follows hosting.
  Participant me;
  me.id = "p1";
  me.name = my_name_;
  me.email = my_email_;
  me.me = true;
  me.host = hosting;
  me.privileges = hosting ? "host" : "user";
  me.mic = muted_ ? "off" : "on";
  participants_.push_back(me);
  SyncMyShares();
  next_participant_ = 1;
  host_name_ = hosting ? my_name_ : host_name;
  Json::Value details(Json::objectValue);
  details["role"] = hosting ? "host" : "guest";
  Emit("session_started", details);
  // Roster entries join in order after session_started; as guest, the entry whose name equals
  // host_name becomes the host.
  for (Json::ArrayIndex i = 0; i < roster_.size(); ++i) {
    AddParticipant(roster_[i],
                   !hosting && JsonString(roster_[i], "name") == host_name);
  }
  // If the roster has no one named host_name, a host sharing Screen 1 is made from host_name and
  // host_email.
  if (!hosting && !FindByName(host_name)) {
    Json::Value host(Json::objectValue);
    host["name"] = host_name;
    host["email"] = host_email;
    host["share"] = "Screen 1";
    AddParticipant(host, true);
  }
}

void Simulator::EndSession() {
  if (!in_session_) return;
  Json::Value details(Json::objectValue);
  // The role is captured before hosting_ is reset, so session_ended reports the role just left.
  details["role"] = hosting_ ? "host" : "guest";
  in_session_ = hosting_ = recording_ = captions_on_ = false;
  participants_.clear();
  guests_.clear();
  extras_.clear();
  host_name_.clear();
  // Outgoing rings are dropped, so a pending pickup from ContactInvite finds no ring; incoming
  // rings are kept.
  invitations_out_.clear();
  Emit("session_ended", details);
}

Outcome Simulator::MeetingLink(const Json::Value& /*args*/) {
  Json::Value v(Json::objectValue);
  // The link exists as long as a meeting token does, whether or not a session is running.
  const bool active = !meeting_token_.empty();
  v["active"] = active;
  v["link"] = active ? settings_.server + "/meet/" + meeting_token_ : "";
  return Ok(v);
}

Outcome Simulator::MeetingCreate(const Json::Value& /*args*/) {
  if (in_session_ && !hosting_) {
    return Fail("in_session",
                "You are a guest in a session: leave it before creating a "
                "meeting");
  }
  // The token is made once and reused until MeetingEnd clears it: ten draws from kAlphabet, where
  // sizeof minus 1 leaves out the terminating NUL.
  if (meeting_token_.empty()) {
    static const char kAlphabet[] =
        "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    for (int i = 0; i < 10; ++i) {
      meeting_token_ += kAlphabet[random_() % (sizeof kAlphabet - 1)];
    }
  }
  // If you are already hosting, the running session is kept and only the link is returned.
  if (!in_session_) StartSession(true, my_name_);
  Json::Value v(Json::objectValue);
  v["active"] = true;
  v["link"] = settings_.server + "/meet/" + meeting_token_;
  return Ok(v);
}

Outcome Simulator::MeetingEnd(const Json::Value& /*args*/) {
  if (!in_session_ || !hosting_) return NeedHosting();
  EndSession();
  // Cleared after ending, so the next MeetingCreate makes a new token.
  meeting_token_.clear();
  Json::Value v(Json::objectValue);
  v["ended"] = true;
  return Ok(v);
}

Outcome Simulator::Join(const Json::Value& args) {
  std::string server, token, uid, invite;
  // Each missing argument leaves its string empty, because ArgString does not write on failure.
  ArgString(args, "meeting_token", &token);
  ArgString(args, "uid", &uid);
  ArgString(args, "invite", &invite);
  // server is optional; when given, it must equal the configured server exactly.
  if (ArgString(args, "server", &server) && server != settings_.server) {
    return Fail("foreign_server", server +
                                      " is not the server of this Kalmet "
                                      "app, which is " +
                                      settings_.server);
  }
  if (!IsValidToken(token) && !(IsValidToken(uid) && IsValidToken(invite))) {
    return Fail("invalid_link",
                "The link holds neither a meeting token nor an invitation");
  }
  if (in_session_) {
    return Fail("in_session", "Leave the session you are in first");
  }
  // Your own meeting token puts you in as host.
  if (!token.empty() && token == meeting_token_) {
    StartSession(true, my_name_);
  } else {
    // As guest, the host is the first roster name, or a fixed name when the roster is empty.
    std::string host = roster_.size() > 0 ? JsonString(roster_[0], "name")
                                          : std::string("Grace Hopper");
    std::string email;
    // An invitation link leads into the session of the contact who sent it.
    for (const Contact& c : contacts_) {
      // Only an invitation link, which has no token, takes the host from the contact with that
      // uid; with several matches, the last one wins.
      if (token.empty() && c.uid == uid) {
        host = c.name;
        email = c.email;
      }
    }
    StartSession(false, host, email);
  }
  Json::Value v(Json::objectValue);
  v["joined"] = true;
  v["role"] = hosting_ ? "host" : "guest";
  v["host"] = host_name_;
  return Ok(v);
}

Outcome Simulator::Leave(const Json::Value& /*args*/) {
  if (!in_session_) return NoSession();
  // Leaving as host ends the session for everyone, which the reply reports.
  const bool ended = hosting_;
  EndSession();
  Json::Value v(Json::objectValue);
  v["left"] = true;
  v["ended_for_everyone"] = ended;
  return Ok(v);
}

Outcome Simulator::Admit(const Json::Value& args) {
  if (!in_session_ || !hosting_) return NeedHosting();
  std::string word;
  const Json::Value& admit = JsonMember(args, "admit");
  if (!ArgString(args, "participant", &word) || !admit.isBool()) {
    return Fail("invalid_args", "participant and admit are required");
  }
  std::vector<std::size_t> matches;
  // A match on event id, or on email ignoring case, selects that guest at once and discards
  // earlier name matches. Names count only when no such match occurs, and two guests with the same
  // name give not_unique.
  for (std::size_t i = 0; i < guests_.size(); ++i) {
    if (std::to_string(guests_[i].event_id) == word ||
        Lower(guests_[i].email) == Lower(word)) {
      matches = {i};
      break;
    }
    if (guests_[i].name == word) matches.push_back(i);
  }
  if (matches.empty()) {
    return Fail("not_found", "No guest waiting is " + word);
  }
  if (matches.size() > 1) {
    return Fail("not_unique", Plural(matches.size(), "guest", "guests") +
                                  " waiting are named " + word +
                                  ", give the email");
  }
  // Copied before erase, because erase invalidates the element.
  const Guest guest = guests_[matches[0]];
  guests_.erase(guests_.begin() + static_cast<std::ptrdiff_t>(matches[0]));
  Json::Value v(Json::objectValue);
  v["name"] = guest.name;
  v["admitted"] = admit.asBool();
  // Declining removes the guest as well; only admitting adds them, and then the reply carries the
  // new participant id.
  if (admit.asBool()) {
    Json::Value who(Json::objectValue);
    who["name"] = guest.name;
    who["email"] = guest.email;
    v["participant"] = AddParticipant(who).id;
  }
  return Ok(v);
}

Outcome Simulator::Restrict(const Json::Value& args) {
  if (!in_session_ || !hosting_) return NeedHosting();
  std::string word, privileges;
  if (!ArgString(args, "participant", &word) ||
      !ArgString(args, "privileges", &privileges)) {
    return Fail("invalid_args", "participant and privileges are required");
  }
  // Only user and spectator can be set, so this command never grants host.
  if (privileges != "user" && privileges != "spectator") {
    return Fail("invalid_privileges",
                "Rights are lowered to user or spectator, not " + privileges);
  }
  Outcome error;
  Participant* p = FindParticipant(word, &error);
  if (!p) return error;
  if (p->me) return Fail("own_rights", "You cannot restrict yourself");
  // Rights only go down: spectator to user is refused, while user to spectator, or the same value
  // again, is accepted.
  if (p->privileges == "spectator" && privileges == "user") {
    return Fail("not_lower", p->name +
                                 " is a spectator: rights are only lowered, "
                                 "never raised");
  }
  // Setting the current value again succeeds without an event.
  if (p->privileges != privileges) {
    p->privileges = privileges;
    Json::Value details(Json::objectValue);
    details["participant"] = ParticipantEventJson(*p);
    Emit("participant_changed", details);
  }
  Json::Value v(Json::objectValue);
  v["participant"] = p->id;
  v["name"] = p->name;
  v["privileges"] = p->privileges;
  return Ok(v);
}

}  // namespace kalmet::sim
