#include "sim/simulator.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "control/meeting_link.h"
#include "json/json_util.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "sim/picture.h"
#include "sim/story.h"

namespace kalmet::sim {
namespace {

constexpr std::size_t kKeptEvents = 1000;
// A simulator left running for days keeps its memory bounded.
constexpr std::size_t kKeptLines = 10000;
constexpr std::size_t kChatPage = 100;
constexpr std::size_t kChatLimit = 8192;
constexpr std::size_t kCardLimit = 500;
constexpr std::int64_t kRingMs = 60000;
constexpr int kDefaultCardSeconds = 120;

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Arguments from peers: a wrong type reads as absent, never throws.
bool ArgString(const Json::Value& args, const char* key, std::string* out) {
  const Json::Value& v = JsonMember(args, key);
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

bool ArgUInt64(const Json::Value& args, const char* key, std::uint64_t* out) {
  const Json::Value& v = JsonMember(args, key);
  if (v.isUInt64()) {
    *out = v.asUInt64();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      *out = static_cast<std::uint64_t>(d);
      return true;
    }
  }
  return false;
}

bool ArgInt64(const Json::Value& args, const char* key, std::int64_t* out) {
  const Json::Value& v = JsonMember(args, key);
  if (v.isInt64()) {
    *out = v.asInt64();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (std::fabs(d) < 9223372036854775808.0 && std::floor(d) == d) {
      *out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Simulator::Simulator(const SimSettings& settings, LogSink log)
    : settings_(settings), log_(std::move(log)), random_(settings.seed) {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::AccountName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return my_name_;
}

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

void Simulator::Start() {
  start_ns_ = platform::MonotonicNanos();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (stopped_) break;
      const std::int64_t now = static_cast<std::int64_t>(
          (platform::MonotonicNanos() - start_ns_) / 1000000);
      lock.unlock();
      Tick(now);
      lock.lock();
    }
  });
}

void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t Simulator::NowMs() const { return now_ms_; }

std::string Simulator::NowText() const {
  const std::int64_t seconds =
      platform::WallClockTicks() / platform::kTicksPerSecond;
  std::tm local{};
  if (!platform::ToLocalTime(seconds, &local)) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour,
                local.tm_min, local.tm_sec);
  return text;
}

void Simulator::After(int ms, std::function<void()> run) {
  timers_.push_back(Timer{NowMs() + ms, std::move(run)});
}

Json::Value& Simulator::Emit(const std::string& type,
                             const Json::Value& details) {
  Json::Value event = details.isObject() ? details : Json::objectValue;
  event["id"] = Json::UInt64(++last_event_);
  event["time"] = NowText();
  event["type"] = type;
  events_.push_back(event);
  if (events_.size() > kKeptEvents) events_.pop_front();
  if (log_) log_("event " + CompactJson(event));
  changed_.notify_all();
  return events_.back();
}

bool Simulator::WaitEvents(std::uint64_t* cursor,
                           std::vector<Json::Value>* events, int timeout_ms) {
  events->clear();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return stopped_ || last_event_ > *cursor; });
  if (stopped_) return false;
  for (const Json::Value& event : events_) {
    const std::uint64_t id = event["id"].asUInt64();
    if (id > *cursor) events->push_back(event);
  }
  if (last_event_ > *cursor) *cursor = last_event_;
  return true;
}

// ---- Records ----------------------------------------------------------------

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

Json::Value Simulator::ShareStateJson() const {
  Json::Value main(Json::objectValue);
  main["kind"] = main_kind_;
  if (main_kind_ != "none") {
    main["title"] = main_title_;
    main["source"] = Json::Int64(main_source_);
    main["follow_mouse"] = follow_mouse_;
  }
  Json::Value extras(Json::arrayValue);
  for (const Share& s : extras_) {
    Json::Value e(Json::objectValue);
    e["id"] = s.id;
    e["kind"] = s.kind;
    e["label"] = s.label;
    extras.append(e);
  }
  Json::Value state(Json::objectValue);
  state["main"] = main;
  state["presenting"] = in_session_ && main_kind_ != "none";
  state["extras"] = extras;
  state["portal"] = false;
  return state;
}

Json::Value Simulator::StatusJson() const {
  Json::Value session(Json::objectValue);
  session["active"] = in_session_;
  session["role"] = in_session_ ? (hosting_ ? "host" : "guest") : "";
  Json::Value v(Json::objectValue);
  v["email"] = my_email_;
  v["name"] = my_name_;
  v["status"] = in_session_ ? "in_call" : status_;
  v["muted"] = muted_;
  v["session"] = session;
  return v;
}

void Simulator::SyncMyShares() {
  for (Participant& p : participants_) {
    if (!p.me) continue;
    p.main_label = main_kind_ == "none" ? "" : main_title_;
    p.shares = extras_;
  }
}

// ---- Resolution -------------------------------------------------------------

Simulator::Participant* Simulator::FindByName(const std::string& name) {
  for (Participant& p : participants_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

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

Simulator::Contact* Simulator::FindContact(const std::string& word,
                                           Outcome* error) {
  for (Contact& c : contacts_) {
    if (Lower(c.email) == Lower(word)) return &c;
  }
  std::vector<Contact*> named;
  for (Contact& c : contacts_) {
    if (c.name == word) named.push_back(&c);
  }
  if (named.size() == 1) return named[0];
  *error = named.empty()
               ? Fail("not_found", "No contact is " + word)
               : Fail("not_unique",
                      Plural(named.size(), "contact is", "contacts are") +
                          " named " + word + ", give the email");
  return nullptr;
}

// ---- Session ----------------------------------------------------------------

Simulator::Participant& Simulator::AddParticipant(const Json::Value& who,
                                                  bool host) {
  Participant p;
  p.id = "p" + std::to_string(++next_participant_);
  p.name = JsonString(who, "name");
  p.email = JsonString(who, "email");
  p.host = host;
  const std::string privileges = JsonString(who, "privileges");
  if (host) {
    p.privileges = "host";
  } else if (privileges == "spectator") {
    p.privileges = privileges;
  }
  const std::string mic = JsonString(who, "mic");
  if (!mic.empty()) p.mic = mic;
  p.ai_screen_access = JsonBool(who, "ai_screen_access", true);
  p.ai_cards = JsonBool(who, "ai_cards", true);
  p.ai_captions = JsonBool(who, "ai_captions", true);
  p.main_label = JsonString(who, "share");
  const Json::Value& extras = JsonMember(who, "extras");
  for (Json::ArrayIndex i = 0; extras.isArray() && i < extras.size(); ++i) {
    Share s;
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
    p.answer_after_ms =
        base +
        static_cast<int>(random_() % static_cast<unsigned>(base / 10 + 1));
  }
  const std::string answer = JsonString(who, "answer");
  if (!answer.empty()) p.answer = answer;
  participants_.push_back(p);
  Json::Value details(Json::objectValue);
  details["participant"] = ParticipantEventJson(participants_.back());
  Emit("participant_joined", details);
  return participants_.back();
}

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

void Simulator::StartSession(bool hosting, const std::string& host_name,
                             const std::string& host_email) {
  in_session_ = true;
  hosting_ = hosting;
  recording_ = false;
  captions_on_ = false;
  participants_.clear();
  guests_.clear();
  chat_.clear();
  captions_.clear();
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
  for (Json::ArrayIndex i = 0; i < roster_.size(); ++i) {
    AddParticipant(roster_[i],
                   !hosting && JsonString(roster_[i], "name") == host_name);
  }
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
  details["role"] = hosting_ ? "host" : "guest";
  in_session_ = hosting_ = recording_ = captions_on_ = false;
  participants_.clear();
  guests_.clear();
  extras_.clear();
  host_name_.clear();
  invitations_out_.clear();
  Emit("session_ended", details);
}

void Simulator::AddChat(const std::string& name, bool me, bool from_cli,
                        const std::string& text, bool code_block) {
  Json::Value author(Json::objectValue);
  author["name"] = name;
  if (Participant* p = FindByName(name)) author["id"] = p->id;
  Json::Value message(Json::objectValue);
  message["id"] = Json::UInt64(next_chat_++);
  message["time"] = NowText();
  message["author"] = author;
  message["me"] = me;
  message["from_cli"] = from_cli;
  message["text"] = text;
  message["code_block"] = code_block;
  chat_.push_back(message);
  if (chat_.size() > kKeptLines) chat_.erase(chat_.begin());
  Json::Value details(Json::objectValue);
  details["message"] = message;
  Emit("chat", details);
}

void Simulator::AddCaption(const std::string& name, bool me,
                           const std::string& text,
                           const std::string& language) {
  if (!captions_on_) return;
  Participant* p = FindByName(name);
  // Nothing is kept of what a participant says while not letting AI apps
  // read it.
  if (!me && p && !p->ai_captions) return;
  Json::Value speaker(Json::objectValue);
  speaker["name"] = name;
  if (p) speaker["id"] = p->id;
  Json::Value caption(Json::objectValue);
  caption["id"] = Json::UInt64(next_caption_++);
  caption["time"] = NowText();
  caption["speaker"] = speaker;
  caption["me"] = me;
  caption["text"] = text;
  caption["language"] = language.empty() ? "en" : language;
  captions_.push_back(caption);
  if (captions_.size() > kKeptLines) captions_.erase(captions_.begin());
  Json::Value details(Json::objectValue);
  details["caption"] = caption;
  Emit("caption", details);
}

void Simulator::SetContactPresence(Contact* c, bool online,
                                   const std::string& status) {
  const bool was_online = c->online;
  const std::string was_status = c->status;
  c->online = online;
  if (!status.empty()) c->status = status;
  Json::Value details(Json::objectValue);
  details["contact"] = ContactJson(*c);
  if (online && !was_online) {
    Emit("contact_online", details);
  } else if (!online && was_online) {
    Emit("contact_offline", details);
  } else if (c->status != was_status) {
    Emit("contact_status_changed", details);
  }
}

// ---- Storyline --------------------------------------------------------------

bool Simulator::StepCondition(const std::string& when) const {
  if (when == "session") return in_session_;
  if (when == "hosting") return in_session_ && hosting_;
  if (when == "guest") return in_session_ && !hosting_;
  return true;
}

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
    captions_on_ = in_session_ && JsonBool(step, "on", true);
  } else if (action == "recording") {
    recording_ = in_session_ && JsonBool(step, "on", true);
  } else if (action == "guest") {
    if (in_session_ && hosting_) {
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
  } else if (action == "join") {
    if (in_session_) AddParticipant(step);
  } else if (action == "leave") {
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
    Json::Value details(Json::objectValue);
    if (action == "contact_online") {
      SetContactPresence(c, true, "");
    } else if (action == "contact_offline") {
      SetContactPresence(c, false, "");
    } else if (action == "contact_status") {
      SetContactPresence(c, c->online, JsonString(step, "status"));
    } else if (action == "contact_invitation") {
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
}

void Simulator::Tick(std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ms_ = now_ms;
  // Timers may add timers: run the due ones from a copy.
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->at_ms <= now_ms) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (Timer& t : due) t.run();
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
  if (!StepCondition(when)) {
    step_wait_from_ = -1;
    return;
  }
  if (step_wait_from_ < 0) step_wait_from_ = now_ms;
  const Json::Value& after = JsonMember(step, "after");
  const std::int64_t wait =
      after.isNumeric() ? static_cast<std::int64_t>(after.asDouble() * 1000)
                        : 0;
  if (now_ms - step_wait_from_ < wait) return;
  RunStep(step);
  // The next step's wait starts now, or once its condition holds.
  step_wait_from_ = now_ms;
  if (++next_step_ >= steps_.size() && repeat_) next_step_ = repeat_from_;
}

// ---- Replies ----------------------------------------------------------------

Outcome Simulator::Fail(const std::string& code,
                        const std::string& message) const {
  Outcome o;
  o.ok = false;
  o.code = code;
  o.message = message;
  return o;
}

Outcome Simulator::Ok(Json::Value result) const {
  Outcome o;
  o.ok = true;
  o.result = std::move(result);
  return o;
}

Outcome Simulator::NoSession() const {
  return Fail("no_session", "You are not in a session");
}

Outcome Simulator::NeedHosting() const {
  if (!in_session_) return NoSession();
  return Fail("not_hosting", "Only the host can do this: " + host_name_ +
                                 " hosts this session");
}

Outcome Simulator::Handle(const std::string& command, const Json::Value& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (command == "status") return Status();
  if (command == "status.set") return StatusSet(args);
  if (command == "mic") return Mic(args);
  if (command == "session") return Session();
  if (command == "participants") return Participants();
  if (command == "chat.read") return ChatRead(args);
  if (command == "chat.send") return ChatSend(args);
  if (command == "transcript.read") return TranscriptRead(args);
  if (command == "events") return Events(args);
  if (command == "contacts") return Contacts(args);
  if (command.rfind("contact.", 0) == 0) {
    return ContactCommand(command.substr(8), args);
  }
  if (command == "share" || command.rfind("share.", 0) == 0) {
    return ShareCommand(command == "share" ? "" : command.substr(6), args);
  }
  if (command == "screen") return Screen(args);
  if (command == "ask") return Card(true, args);
  if (command == "notify") return Card(false, args);
  if (command.rfind("meeting.", 0) == 0) return Meeting(command.substr(8));
  if (command == "join") return Join(args);
  if (command == "leave") return Leave();
  if (command == "participant.admit") return Admit(args);
  if (command == "participant.restrict") return Restrict(args);
  if (command == "check") return Check();
  return Fail("unknown_command",
              "This Kalmet app does not know the command " + command);
}

Outcome Simulator::Status() { return Ok(StatusJson()); }

Outcome Simulator::StatusSet(const Json::Value& args) {
  std::string status;
  if (!ArgString(args, "status", &status)) {
    return Fail("invalid_args", "status is required");
  }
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
  if (muted.asBool() != muted_) {
    muted_ = muted.asBool();
    Participant* me = nullptr;
    for (Participant& p : participants_) {
      if (p.me) me = &p;
    }
    Json::Value details(Json::objectValue);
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

Outcome Simulator::Session() {
  Json::Value v(Json::objectValue);
  v["active"] = in_session_;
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

Outcome Simulator::Participants() {
  if (!in_session_) return NoSession();
  Json::Value list(Json::arrayValue);
  for (const Participant& p : participants_) list.append(ParticipantJson(p));
  Json::Value waiting(Json::arrayValue);
  for (const Guest& g : guests_) {
    Json::Value guest(Json::objectValue);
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

Outcome Simulator::ChatRead(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::uint64_t since = 0;
  if (!JsonMember(args, "since").isNull() &&
      !ArgUInt64(args, "since", &since)) {
    return Fail("invalid_args", "since is a message id");
  }
  Json::Value messages(Json::arrayValue);
  std::vector<const Json::Value*> newer;
  for (const Json::Value& m : chat_) {
    if (m["id"].asUInt64() > since) newer.push_back(&m);
  }
  const std::size_t skip =
      newer.size() > kChatPage ? newer.size() - kChatPage : 0;
  for (std::size_t i = skip; i < newer.size(); ++i) messages.append(*newer[i]);
  Json::Value v(Json::objectValue);
  v["messages"] = messages;
  Outcome o = Ok(v);
  if (JsonBool(args, "follow")) {
    o.follow = Follow::kChat;
    o.cursor = last_event_;
  }
  return o;
}

Outcome Simulator::ChatSend(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::string text;
  if (!ArgString(args, "text", &text)) {
    return Fail("invalid_args", "text is required");
  }
  if (text.empty()) return Fail("empty_text", "The message is empty");
  if (text.size() > kChatLimit) {
    return Fail("too_long", "The message is longer than " +
                                std::to_string(kChatLimit) + " bytes");
  }
  AddChat(my_name_, true, true, text, JsonBool(args, "code_block"));
  Json::Value v(Json::objectValue);
  v["message"] = chat_.back();
  v["id"] = chat_.back()["id"];
  return Ok(v);
}

Outcome Simulator::TranscriptRead(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::uint64_t since = 0;
  if (!JsonMember(args, "since").isNull() &&
      !ArgUInt64(args, "since", &since)) {
    return Fail("invalid_args", "since is a caption id");
  }
  Json::Value list(Json::arrayValue);
  for (const Json::Value& c : captions_) {
    if (c["id"].asUInt64() > since) list.append(c);
  }
  Json::Value v(Json::objectValue);
  v["captions_on"] = captions_on_;
  v["captions"] = list;
  Outcome o = Ok(v);
  if (JsonBool(args, "follow")) {
    o.follow = Follow::kCaptions;
    o.cursor = last_event_;
  }
  return o;
}

Outcome Simulator::Events(const Json::Value& args) {
  std::uint64_t since = last_event_;
  if (!JsonMember(args, "since").isNull()) {
    if (!ArgUInt64(args, "since", &since)) {
      return Fail("invalid_args", "since is an event id");
    }
    // Events older than those kept are gone; an id from the future waits.
    since = std::min(since, last_event_);
  }
  Json::Value v(Json::objectValue);
  v["since"] = Json::UInt64(since);
  Outcome o = Ok(v);
  o.follow = Follow::kEvents;
  o.cursor = since;
  return o;
}

Outcome Simulator::Contacts(const Json::Value& args) {
  std::string query;
  const bool filter = ArgString(args, "query", &query);
  if (!filter && !JsonMember(args, "query").isNull()) {
    return Fail("invalid_args", "query is text");
  }
  Json::Value list(Json::arrayValue);
  for (const Contact& c : contacts_) {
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

Outcome Simulator::ContactCommand(const std::string& verb,
                                  const Json::Value& args) {
  if (verb == "add") {
    std::string email;
    if (!ArgString(args, "email", &email)) {
      return Fail("invalid_args", "email is required");
    }
    const std::size_t at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email.size()) {
      return Fail("invalid_email", email + " is not an email address");
    }
    for (const Contact& c : contacts_) {
      if (Lower(c.email) == Lower(email)) {
        return Fail("already_contact", c.name + " is a contact already");
      }
    }
    Contact c;
    c.email = email;
    c.name = email.substr(0, at);
    c.uid = "u" + std::to_string(2000 + contacts_.size());
    c.online = false;
    c.contact_status = "pending";
    contacts_.push_back(c);
    Json::Value details(Json::objectValue);
    details["contact"] = ContactJson(c);
    Emit("contact_added", details);
    return Ok(ContactJson(c));
  }
  std::string word;
  if (!ArgString(args, "contact", &word)) {
    return Fail("invalid_args", "contact is required, an email or a name");
  }
  Outcome error;
  Contact* c = FindContact(word, &error);
  if (!c) return error;
  Json::Value result = ContactJson(*c);
  Json::Value details(Json::objectValue);
  const std::string email = c->email, name = c->name;
  auto take_ring = [&](std::vector<Ring>* rings) {
    for (auto it = rings->begin(); it != rings->end(); ++it) {
      if (it->email == email) {
        rings->erase(it);
        return true;
      }
    }
    return false;
  };

  if (verb == "invite") {
    if (!c->online) return Fail("offline", name + " is offline");
    if (c->contact_status != "added") {
      return Fail("not_contact", name + " has not approved you as a contact");
    }
    take_ring(&invitations_out_);
    invitations_out_.push_back(Ring{email, NowMs() + kRingMs});
    if (in_session_ && hosting_) {
      // They pick up after a moment and come into the session.
      After(1500, [this, email, name] {
        for (auto it = invitations_out_.begin(); it != invitations_out_.end();
             ++it) {
          if (it->email != email) continue;
          invitations_out_.erase(it);
          if (!in_session_ || !hosting_ || FindByName(name)) return;
          Json::Value who(Json::objectValue);
          who["name"] = name;
          who["email"] = email;
          AddParticipant(who);
          return;
        }
      });
    }
    result["voice_only"] = !(in_session_ && hosting_);
    return Ok(result);
  }
  if (verb == "join") {
    if (!c->online || c->status != "in_call") {
      return Fail("not_in_session", name + " is not in a session");
    }
    if (in_session_) {
      return Fail("in_session", "Leave the session you are in first");
    }
    After(1500, [this, name, email] {
      if (!in_session_) StartSession(false, name, email);
    });
    return Ok(result);
  }
  if (verb == "cancel") {
    if (!take_ring(&invitations_out_)) {
      return Fail("no_invitation", "No invitation to " + name + " is ringing");
    }
    result["cancelled"] = true;
    return Ok(result);
  }
  if (verb == "answer") {
    const Json::Value& accept = JsonMember(args, "accept");
    if (!accept.isBool()) {
      return Fail("invalid_args", "accept is true or false");
    }
    result["accepted"] = accept.asBool();
    if (take_ring(&invitations_in_)) {
      result["request"] = "invitation";
      if (accept.asBool()) {
        if (in_session_) EndSession();
        StartSession(false, name, email);
      }
      return Ok(result);
    }
    if (take_ring(&join_requests_in_)) {
      result["request"] = "join_request";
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
  if (verb == "approve") {
    if (c->contact_status != "approval") {
      return Fail("not_asking", name + " has not asked to be a contact");
    }
    c->contact_status = "added";
    details["contact"] = ContactJson(*c);
    Emit("contact_status_changed", details);
    return Ok(ContactJson(*c));
  }
  if (verb == "remove") {
    details["contact"] = result;
    contacts_.erase(contacts_.begin() + (c - contacts_.data()));
    Emit("contact_removed", details);
    result["removed"] = true;
    return Ok(result);
  }
  if (verb == "group") {
    std::string group;
    if (!ArgString(args, "group", &group)) {
      return Fail("invalid_args", "contact and group are required");
    }
    c->group = group;
    details["contact"] = ContactJson(*c);
    Emit("contact_changed", details);
    return Ok(ContactJson(*c));
  }
  return Fail("unknown_command",
              "This Kalmet app does not know the command contact." + verb);
}

Outcome Simulator::ShareCommand(const std::string& verb,
                                const Json::Value& args) {
  static const char* const kScreens[] = {"Built-in display", "DELL U2723QE"};
  static const struct {
    std::int64_t id;
    const char* title;
  } kWindows[] = {{4242, "Quarterly report.pdf - Document Viewer"},
                  {5151, "Inbox - Mail"},
                  {6060, "Terminal"}};
  if (verb == "") return Ok(ShareStateJson());
  if (verb == "sources") {
    Json::Value screens(Json::arrayValue);
    for (int i = 0; i < 2; ++i) {
      Json::Value s(Json::objectValue);
      s["index"] = i;
      s["title"] = kScreens[i];
      s["width"] = Json::UInt(settings_.width);
      s["height"] = Json::UInt(settings_.height);
      s["primary"] = i == 0;
      screens.append(s);
    }
    Json::Value windows(Json::arrayValue);
    for (const auto& w : kWindows) {
      Json::Value win(Json::objectValue);
      win["id"] = Json::Int64(w.id);
      win["title"] = w.title;
      windows.append(win);
    }
    Json::Value v(Json::objectValue);
    v["screens"] = screens;
    v["windows"] = windows;
    v["picked_by_system"] = false;
    return Ok(v);
  }
  auto emit_change = [&] {
    SyncMyShares();
    Emit("share_changed", ShareStateJson());
  };
  if (verb == "set" || verb == "add") {
    std::string kind;
    std::int64_t source = 0;
    std::string any;
    const bool is_any =
        verb == "set" && ArgString(args, "source", &any) && any == "any";
    if (!ArgString(args, "kind", &kind) ||
        (!is_any && !ArgInt64(args, "source", &source))) {
      return Fail("invalid_args",
                  "kind (screen or window) and source are required");
    }
    std::string title;
    if (kind == "screen" && is_any) {
      title = kScreens[0];
    } else if (kind == "screen" && source >= 0 && source < 2) {
      title = kScreens[source];
    } else if (kind == "window") {
      for (const auto& w : kWindows) {
        if (w.id == source) title = w.title;
      }
    } else if (kind != "screen") {
      return Fail("invalid_kind", "kind is screen or window, not " + kind);
    }
    if (title.empty()) {
      return Fail("not_found", "No " + kind + " " + std::to_string(source) +
                                   ": see kalmet share sources");
    }
    if (verb == "set") {
      main_kind_ = kind;
      main_title_ = title;
      main_source_ = source;
      follow_mouse_ = is_any;
      emit_change();
      return Ok(ShareStateJson());
    }
    if (!in_session_) return NoSession();
    Share s;
    s.id = "s" + std::to_string(next_share_++);
    s.kind = kind;
    s.label = title;
    s.source = source;
    extras_.push_back(s);
    emit_change();
    Json::Value v = ShareStateJson();
    v["id"] = s.id;
    v["kind"] = s.kind;
    v["label"] = s.label;
    return Ok(v);
  }
  if (verb == "stop") {
    std::string id;
    if (ArgString(args, "share", &id)) {
      auto it = std::find_if(extras_.begin(), extras_.end(),
                             [&](const Share& s) { return s.id == id; });
      if (it == extras_.end()) {
        return Fail("not_found",
                    "You share nothing as " + id + ": see kalmet share");
      }
      extras_.erase(it);
    } else if (!JsonMember(args, "share").isNull()) {
      return Fail("invalid_args", "share is a share id from kalmet share");
    } else {
      main_kind_ = "none";
      main_title_.clear();
      follow_mouse_ = false;
      extras_.clear();
    }
    emit_change();
    return Ok(ShareStateJson());
  }
  return Fail("unknown_command",
              "This Kalmet app does not know the command share." + verb);
}

Outcome Simulator::Screen(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::string who, share_id;
  const bool named = ArgString(args, "participant", &who);
  const bool by_share = ArgString(args, "share", &share_id);
  Participant* p = nullptr;
  if (named) {
    Outcome error;
    p = FindParticipant(who, &error);
    if (!p) return error;
  } else if (by_share) {
    for (Participant& candidate : participants_) {
      for (const Share& s : candidate.shares) {
        if (s.id == share_id) p = &candidate;
      }
    }
    if (!p) return Fail("not_found", "Nobody shares " + share_id);
  } else {
    for (Participant& candidate : participants_) {
      if (candidate.host) p = &candidate;
    }
  }
  if (!p) return Fail("not_found", "Nobody hosts this session");
  if (p->me) {
    return Fail("own_screen",
                "Your own screen is not served: name another participant "
                "with --participant");
  }
  if (!p->ai_screen_access) {
    return Fail("screen_closed",
                p->name + " does not let AI apps see " + "their screen");
  }
  std::string label = p->main_label;
  if (by_share) {
    label.clear();
    for (const Share& s : p->shares) {
      if (s.id == share_id) label = s.label;
    }
    if (label.empty()) {
      return Fail("not_found", p->name + " shares nothing as " + share_id);
    }
  }
  if (label.empty()) return Fail("not_sharing", p->name + " shares nothing");
  Outcome o;
  o.ok = true;
  o.result["width"] = Json::UInt(settings_.width);
  o.result["height"] = Json::UInt(settings_.height);
  o.result["participant"] = p->id;
  o.result["name"] = p->name;
  o.result["share"] = by_share ? share_id : "main";
  o.result["label"] = label;
  o.has_frame = true;
  o.frame = DrawTestPattern(settings_.width, settings_.height,
                            {p->name, label, NowText(), "Kalmet simulator"});
  return o;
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
  if (ask && !JsonMember(args, "timeout_seconds").isNull()) {
    if (!ArgInt64(args, "timeout_seconds", &timeout) || timeout < 10 ||
        timeout > 600) {
      return Fail("invalid_timeout", "timeout_seconds is 10 to 600");
    }
  }
  const bool all = ask && JsonBool(args, "all_answers");
  std::vector<Participant*> targets;
  if (to == "all") {
    for (Participant& p : participants_) {
      if (!p.me) targets.push_back(&p);
    }
  } else {
    Participant* found = nullptr;
    for (Participant& p : participants_) {
      if (p.id == to) found = &p;
    }
    if (!found) {
      return Fail("not_found", "No participant has the id " + to +
                                   ": see kalmet participants");
    }
    if (found->me) return Fail("own_card", "You cannot send yourself a card");
    targets.push_back(found);
  }
  auto brief = [](const Participant& p) {
    Json::Value v(Json::objectValue);
    v["id"] = p.id;
    v["name"] = p.name;
    return v;
  };
  Json::Value delivered(Json::arrayValue), unreachable(Json::arrayValue);
  std::vector<const Participant*> reachable;
  for (const Participant* p : targets) {
    if (p->ai_cards) {
      delivered.append(brief(*p));
      reachable.push_back(p);
    } else {
      unreachable.append(brief(*p));
    }
  }
  Json::Value result(Json::objectValue);
  result["delivered"] = delivered;
  result["unreachable"] = unreachable;
  result["asked_by"] = my_name_ + "'s AI app";
  if (!ask) {
    if (log_) log_("card shown: " + text);
    return Ok(result);
  }
  // Who answers when is known now; the reply waits for it.
  const std::int64_t limit_ms = timeout * 1000;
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
    if (answers_in_time && (all || answers.empty())) {
      Json::Value a = brief(*p);
      a["answer"] = p->answer;
      answers.append(a);
      reply_ms = std::max<std::int64_t>(reply_ms, p->answer_after_ms);
    } else if (!answers_in_time) {
      unanswered.append(brief(*p));
    }
  }
  if (answers.empty() || (all && !unanswered.empty())) reply_ms = limit_ms;
  if (!all && !answers.empty()) unanswered = Json::Value(Json::arrayValue);
  if (reachable.empty()) reply_ms = 0;
  result["answers"] = answers;
  result["unanswered"] = unanswered;
  Outcome o = Ok(result);
  o.delay_ms = static_cast<int>(reply_ms);
  return o;
}

Outcome Simulator::Meeting(const std::string& verb) {
  if (verb == "link") {
    Json::Value v(Json::objectValue);
    const bool active = !meeting_token_.empty();
    v["active"] = active;
    v["link"] = active ? settings_.server + "/meet/" + meeting_token_ : "";
    return Ok(v);
  }
  if (verb == "create") {
    if (in_session_ && !hosting_) {
      return Fail("in_session",
                  "You are a guest in a session: leave it before creating a "
                  "meeting");
    }
    if (meeting_token_.empty()) {
      static const char kAlphabet[] =
          "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
      for (int i = 0; i < 10; ++i) {
        meeting_token_ += kAlphabet[random_() % (sizeof kAlphabet - 1)];
      }
    }
    if (!in_session_) StartSession(true, my_name_);
    Json::Value v(Json::objectValue);
    v["active"] = true;
    v["link"] = settings_.server + "/meet/" + meeting_token_;
    return Ok(v);
  }
  if (verb == "end") {
    if (!in_session_ || !hosting_) return NeedHosting();
    EndSession();
    meeting_token_.clear();
    Json::Value v(Json::objectValue);
    v["ended"] = true;
    return Ok(v);
  }
  return Fail("unknown_command",
              "This Kalmet app does not know the command meeting." + verb);
}

Outcome Simulator::Join(const Json::Value& args) {
  std::string server, token, uid, invite;
  ArgString(args, "meeting_token", &token);
  ArgString(args, "uid", &uid);
  ArgString(args, "invite", &invite);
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
  if (!token.empty() && token == meeting_token_) {
    StartSession(true, my_name_);
  } else {
    std::string host = roster_.size() > 0 ? JsonString(roster_[0], "name")
                                          : std::string("Grace Hopper");
    std::string email;
    // An invitation link leads into the session of the contact who sent it.
    for (const Contact& c : contacts_) {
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

Outcome Simulator::Leave() {
  if (!in_session_) return NoSession();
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
  const Guest guest = guests_[matches[0]];
  guests_.erase(guests_.begin() + static_cast<std::ptrdiff_t>(matches[0]));
  Json::Value v(Json::objectValue);
  v["name"] = guest.name;
  v["admitted"] = admit.asBool();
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
  if (privileges != "user" && privileges != "spectator") {
    return Fail("invalid_privileges",
                "Rights are lowered to user or spectator, not " + privileges);
  }
  Outcome error;
  Participant* p = FindParticipant(word, &error);
  if (!p) return error;
  if (p->me) return Fail("own_rights", "You cannot restrict yourself");
  if (p->privileges == "spectator" && privileges == "user") {
    return Fail("not_lower", p->name +
                                 " is a spectator: rights are only lowered, "
                                 "never raised");
  }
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

Outcome Simulator::Check() {
  auto text = [](const std::string& t, Json::Value args = Json::Value()) {
    Json::Value v(Json::objectValue);
    v["text"] = t;
    if (!args.isNull()) v["args"] = args;
    return v;
  };
  auto list = [](std::initializer_list<Json::Value> items) {
    Json::Value a(Json::arrayValue);
    for (const Json::Value& i : items) a.append(i);
    return a;
  };
  auto point = [](const char* id, const char* verdict, Json::Value findings,
                  Json::Value advice, Json::Value details) {
    Json::Value p(Json::objectValue);
    p["id"] = id;
    p["verdict"] = verdict;
    p["findings"] = findings;
    p["advice"] = advice;
    p["details"] = details;
    return p;
  };
  const int server_ms = 20 + static_cast<int>(random_() % 60);
  const int socket_ms = server_ms + 10 + static_cast<int>(random_() % 40);
  const int fps = 24 + static_cast<int>(random_() % 37);
  const int load = 5 + static_cast<int>(random_() % 30);
  Json::Value details(Json::objectValue);
  Json::Value server_details = details;
  server_details["answer_ms"] = server_ms;
  server_details["websocket_ms"] = socket_ms;
  Json::Value encoding_details = details;
  encoding_details["fps"] = fps;
  Json::Value perf_details = details;
  perf_details["load_percent"] = load;

  Json::Value points(Json::arrayValue);
  points.append(point("permissions", "passed",
                      list({text("Kalmet has what it needs from the system.")}),
                      list({}), details));
  points.append(
      point("server", "passed",
            list({text("The server answered in %1 ms, the WebSocket connection "
                       "opened in %2 ms.",
                       list({server_ms, socket_ms}))}),
            list({}), server_details));
  points.append(point(
      "network", "watch",
      list({text("%1 of the %2 relays were reached. Not reached: %3.",
                 list({2, 3, "relay3.kalmet.example:443"})),
            text("The public address of this computer was found.")}),
      list({text("Ask your network administrator to let UDP, or TCP and TLS "
                 "on port 443, reach the media servers.")}),
      details));
  points.append(
      point("encoding", "passed",
            list({text("%1 encodes this %2x%3 screen at %4 images per second.",
                       list({"Simulated encoder", Json::UInt(settings_.width),
                             Json::UInt(settings_.height), fps}))}),
            list({}), encoding_details));
  points.append(point("devices", "passed",
                      list({text("%1 microphones, %2 audio outputs, %3 "
                                 "cameras.",
                                 list({1, 2, 1}))}),
                      list({}), details));
  points.append(
      point("performance", "passed",
            list({text("%1 cores, %2 GB of memory, the processor is %3% busy.",
                       list({8, 16, load}))}),
            list({}), perf_details));
  char code[16];
  std::snprintf(code, sizeof code, "SIM-%04u",
                static_cast<unsigned>(random_() % 10000));
  Json::Value report(Json::objectValue);
  report["points"] = points;
  report["verdict"] = "watch";
  report["code"] = code;
  report["limited"] = false;
  Outcome o = Ok(report);
  o.delay_ms = settings_.check_ms;
  return o;
}

}  // namespace kalmet::sim
