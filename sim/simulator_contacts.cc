// The contacts family: the contact list, ringing contacts and answering
// them, and managing contacts.
#include <cstddef>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {

// A contact that is not online shows offline as its status, whatever status it last had; the
// stored status survives going offline and coming back.
Json::Value Simulator::ContactJson(const Contact& c) const {
  Json::Value v(Json::objectValue);
  v["email"] = c.email;
  v["name"] = c.name;
  v["uid"] = c.uid;
  v["group"] = c.group;
  v["online"] = c.online;
  v["status"] = c.online ? c.status : "offline";
  v["contact_status"] = c.contact_status;
  return v;
}

// Resolves a word to one contact. An email match that ignores case wins first; otherwise the name
// must match exactly and belong to only one contact. No match, or several contacts with that name,
// sets *error and returns nullptr.
Simulator::Contact* Simulator::FindContact(const std::string& word,
                                           Outcome* error) {
  for (Contact& c : contacts_) {
    if (Lower(c.email) == Lower(word)) return &c;
  }
  std::vector<Contact*> named;
  for (Contact& c : contacts_) {
    if (c.name == word) named.push_back(&c);
  }
  // Two contacts with the same name give not_unique with the count, for example "2 contacts are
  // named X, give the email".
  if (named.size() == 1) return named[0];
  *error = named.empty()
               ? Fail("not_found", "No contact is " + word)
               : Fail("not_unique",
                      Plural(named.size(), "contact is", "contacts are") +
                          " named " + word + ", give the email");
  return nullptr;
}

// An empty status keeps the current one. At most one event is emitted, and a change of online
// state outranks a status change: going online while also changing status emits only
// contact_online.
void Simulator::SetContactPresence(Contact* c, bool online,
                                   const std::string& status) {
  const bool was_online = c->online;
  const std::string was_status = c->status;
  c->online = online;
  if (!status.empty()) c->status = status;
  Json::Value details(Json::objectValue);
  // The event carries the contact as it is after the update.
  details["contact"] = ContactJson(*c);
  if (online && !was_online) {
    Emit("contact_online", details);
  } else if (!online && was_online) {
    Emit("contact_offline", details);
  } else if (c->status != was_status) {
    Emit("contact_status_changed", details);
  }
}

Outcome Simulator::Contacts(const Json::Value& args) {
  std::string query;
  // A missing query lists every contact; a query that is present but not text is an error rather
  // than being ignored.
  const bool filter = ArgString(args, "query", &query);
  if (!filter && !JsonMember(args, "query").isNull()) {
    return Fail("invalid_args", "query is text");
  }
  Json::Value list(Json::arrayValue);
  for (const Contact& c : contacts_) {
    // Matches a substring of the name or email, ignoring case. An empty query matches every
    // contact, because finding an empty string returns 0.
    if (filter && Lower(c.name).find(Lower(query)) == std::string::npos &&
        Lower(c.email).find(Lower(query)) == std::string::npos) {
      continue;
    }
    list.append(ContactJson(c));
  }
  Json::Value v(Json::objectValue);
  v["contacts"] = list;
  return Ok(v);
}

Outcome Simulator::ContactAdd(const Json::Value& args) {
  std::string email;
  if (!ArgString(args, "email", &email)) {
    return Fail("invalid_args", "email is required");
  }
  const std::size_t at = email.find('@');
  // Needs at least one character before and after the first '@': a@b passes, while @b and a@ fail.
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) {
    return Fail("invalid_email", email + " is not an email address");
  }
  for (const Contact& c : contacts_) {
    // Duplicates are found ignoring case, so A@x and a@x count as the same contact.
    if (Lower(c.email) == Lower(email)) {
      return Fail("already_contact", c.name + " is a contact already");
    }
  }
  Contact c;
  c.email = email;
  // The new contact is named by the part before '@' and starts offline and pending, so
  // ContactInvite refuses it while it stays pending.
  c.name = email.substr(0, at);
  // The uid number follows the list size: with 3 contacts, the new one gets u2003.
  c.uid = "u" + std::to_string(2000 + contacts_.size());
  c.online = false;
  c.contact_status = "pending";
  contacts_.push_back(c);
  Json::Value details(Json::objectValue);
  details["contact"] = ContactJson(c);
  Emit("contact_added", details);
  return Ok(ContactJson(c));
}

// Reads the contact argument and resolves it through FindContact; on any failure it sets *error
// and returns nullptr.
Simulator::Contact* Simulator::ContactArg(const Json::Value& args,
                                          Outcome* error) {
  std::string word;
  if (!ArgString(args, "contact", &word)) {
    *error = Fail("invalid_args", "contact is required, an email or a name");
    return nullptr;
  }
  return FindContact(word, error);
}

// Removes the first ring with exactly this email and reports whether there was one; callers use it
// both to consume a ring and to test for one.
bool Simulator::TakeRing(std::vector<Ring>* rings, const std::string& email) {
  for (auto it = rings->begin(); it != rings->end(); ++it) {
    if (it->email == email) {
      rings->erase(it);
      return true;
    }
  }
  return false;
}

Outcome Simulator::ContactInvite(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  Json::Value result = ContactJson(*c);
  // These are copied because the deferred callback below must not hold c, a pointer into contacts_
  // that ContactRemove can invalidate.
  const std::string email = c->email, name = c->name;
  if (!c->online) return Fail("offline", name + " is offline");
  if (c->contact_status != "added") {
    return Fail("not_contact", name + " has not approved you as a contact");
  }
  // Any earlier ring to the same contact is dropped, so each contact has one ring, with a fresh
  // deadline kRingMs from now.
  TakeRing(&invitations_out_, email);
  invitations_out_.push_back(Ring{email, NowMs() + kRingMs});
  if (in_session_ && hosting_) {
    // They pick up after a moment and come into the session.
    After(1500, [this, email, name] {
      // If ContactCancel or EndSession removed the ring first, the pickup stops here. The session
      // checks repeat because the session may have ended or changed role during the 1500 ms.
      if (!TakeRing(&invitations_out_, email)) return;
      if (!in_session_ || !hosting_ || FindByName(name)) return;
      Json::Value who(Json::objectValue);
      who["name"] = name;
      who["email"] = email;
      AddParticipant(who);
    });
  }
  // Outside a hosted session nobody is brought in, and the reply marks the invitation as voice
  // only.
  result["voice_only"] = !(in_session_ && hosting_);
  return Ok(result);
}

Outcome Simulator::ContactJoin(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  const std::string email = c->email, name = c->name;
  // Only a contact shown as online and in_call can be joined.
  if (!c->online || c->status != "in_call") {
    return Fail("not_in_session", name + " is not in a session");
  }
  if (in_session_) {
    return Fail("in_session", "Leave the session you are in first");
  }
  After(1500, [this, name, email] {
    // Checked again after the delay, so a session started in the meantime is left alone.
    if (!in_session_) StartSession(false, name, email);
  });
  return Ok(ContactJson(*c));
}

Outcome Simulator::ContactCancel(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  Json::Value result = ContactJson(*c);
  // Cancelling consumes the outgoing ring, which also stops the pending pickup from ContactInvite.
  if (!TakeRing(&invitations_out_, c->email)) {
    return Fail("no_invitation", "No invitation to " + c->name + " is ringing");
  }
  result["cancelled"] = true;
  return Ok(result);
}

Outcome Simulator::ContactAnswer(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  Json::Value result = ContactJson(*c);
  const std::string email = c->email, name = c->name;
  const Json::Value& accept = JsonMember(args, "accept");
  if (!accept.isBool()) {
    return Fail("invalid_args", "accept is true or false");
  }
  result["accepted"] = accept.asBool();
  // An incoming invitation is checked before a join request; if both are ringing, this call
  // consumes only the invitation. Declining still consumes it.
  if (TakeRing(&invitations_in_, email)) {
    result["request"] = "invitation";
    if (accept.asBool()) {
      // Accepting an invitation ends any current session before joining the contact's session as
      // guest.
      if (in_session_) EndSession();
      StartSession(false, name, email);
    }
    return Ok(result);
  }
  if (TakeRing(&join_requests_in_, email)) {
    result["request"] = "join_request";
    // The contact is added only when a session exists and nobody with that name is in it yet; the
    // request is consumed either way.
    if (accept.asBool() && in_session_ && !FindByName(name)) {
      Json::Value who(Json::objectValue);
      who["name"] = name;
      who["email"] = email;
      AddParticipant(who);
    }
    return Ok(result);
  }
  return Fail("no_request",
              name + " has no invitation or join request ringing");
}

Outcome Simulator::ContactApprove(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  // Only contacts in approval state can be approved; they become added, which ContactInvite
  // requires.
  if (c->contact_status != "approval") {
    return Fail("not_asking", c->name + " has not asked to be a contact");
  }
  c->contact_status = "added";
  Json::Value details(Json::objectValue);
  details["contact"] = ContactJson(*c);
  Emit("contact_status_changed", details);
  return Ok(ContactJson(*c));
}

Outcome Simulator::ContactRemove(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  Json::Value result = ContactJson(*c);
  Json::Value details(Json::objectValue);
  // The event copy is taken before erase, since c points into contacts_ and is invalid afterwards.
  details["contact"] = result;
  // The index is c's offset in contacts_, which works because FindContact returns pointers into
  // that vector.
  contacts_.erase(contacts_.begin() + (c - contacts_.data()));
  Emit("contact_removed", details);
  result["removed"] = true;
  return Ok(result);
}

Outcome Simulator::ContactGroup(const Json::Value& args) {
  Outcome error;
  Contact* c = ContactArg(args, &error);
  if (!c) return error;
  std::string group;
  // Any string is accepted as the group, including an empty one.
  if (!ArgString(args, "group", &group)) {
    return Fail("invalid_args", "contact and group are required");
  }
  c->group = group;
  Json::Value details(Json::objectValue);
  details["contact"] = ContactJson(*c);
  Emit("contact_changed", details);
  return Ok(ContactJson(*c));
}

}  // namespace kalmet::sim
