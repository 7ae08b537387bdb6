// The account family: status, status.set, mic, session and participants.
#include <string>

#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {

Json::Value Simulator::StatusJson() const {
  Json::Value session(Json::objectValue);
  session["active"] = in_session_;
  // Role is set to an empty string outside a session, so the key is present in both cases.
  session["role"] = in_session_ ? (hosting_ ? "host" : "guest") : "";
  Json::Value v(Json::objectValue);
  v["email"] = my_email_;
  v["name"] = my_name_;
  // During a session the reported status is in_call, while status_ keeps the chosen one; that
  // value shows again once the session ends, and StatusSet refuses changes in the meantime.
  v["status"] = in_session_ ? "in_call" : status_;
  v["muted"] = muted_;
  v["session"] = session;
  return v;
}

Outcome Simulator::Status(const Json::Value& /*args*/) {
  return Ok(StatusJson());
}

Outcome Simulator::StatusSet(const Json::Value& args) {
  std::string status;
  if (!ArgString(args, "status", &status)) {
    return Fail("invalid_args", "status is required");
  }
  // The status is validated before the session check, so an unknown status reports invalid_status
  // even during a session.
  if (status != "available" && status != "busy" && status != "away" &&
      status != "invisible") {
    return Fail("invalid_status", "The status " + status +
                                      " does not exist: use available, busy, "
                                      "away or invisible");
  }
  if (in_session_) {
    return Fail("in_session",
                "The status shows in_call during a session and changes once "
                "it ends");
  }
  // Setting the current status again succeeds without emitting status_changed.
  if (status != status_) {
    status_ = status;
    Json::Value details(Json::objectValue);
    details["status"] = status;
    Emit("status_changed", details);
  }
  Json::Value result(Json::objectValue);
  result["status"] = status_;
  return Ok(result);
}

Outcome Simulator::Mic(const Json::Value& args) {
  const Json::Value& muted = JsonMember(args, "muted");
  if (!muted.isBool()) return Fail("invalid_args", "muted is true or false");
  // Only a real change touches state or emits an event; repeating the current value just echoes it
  // back.
  if (muted.asBool() != muted_) {
    muted_ = muted.asBool();
    Participant* me = nullptr;
    // The own entry exists only while a session runs, because StartSession adds a me participant
    // and EndSession clears participants_.
    for (Participant& p : participants_) {
      if (p.me) me = &p;
    }
    Json::Value details(Json::objectValue);
    // In a session the change travels as participant_changed, with the own mic set to off or on;
    // outside one there is no participant, so mic_changed carries the flag.
    if (me) {
      me->mic = muted_ ? "off" : "on";
      details["participant"] = ParticipantEventJson(*me);
      Emit("participant_changed", details);
    } else {
      details["muted"] = muted_;
      Emit("mic_changed", details);
    }
  }
  Json::Value result(Json::objectValue);
  result["muted"] = muted_;
  return Ok(result);
}

Outcome Simulator::Session(const Json::Value& /*args*/) {
  Json::Value v(Json::objectValue);
  v["active"] = in_session_;
  // The detail fields appear only while in a session; outside one the reply holds active false
  // alone.
  if (in_session_) {
    v["role"] = hosting_ ? "host" : "guest";
    v["host"] = host_name_;
    v["participants"] = Json::UInt64(participants_.size());
    v["recording"] = recording_;
    v["captions_on"] = captions_on_;
    v["waiting"] = Json::UInt64(guests_.size());
  }
  return Ok(v);
}

Outcome Simulator::Participants(const Json::Value& /*args*/) {
  if (!in_session_) return NoSession();
  Json::Value list(Json::arrayValue);
  for (const Participant& p : participants_) list.append(ParticipantJson(p));
  Json::Value waiting(Json::arrayValue);
  for (const Guest& g : guests_) {
    Json::Value guest(Json::objectValue);
    // The guest id is event_id as text, which is the same form Admit matches a word against.
    guest["id"] = std::to_string(g.event_id);
    guest["name"] = g.name;
    guest["email"] = g.email;
    waiting.append(guest);
  }
  Json::Value v(Json::objectValue);
  v["participants"] = list;
  v["waiting"] = waiting;
  return Ok(v);
}

}  // namespace kalmet::sim
