// The state of a simulated meeting application: account, microphone, meeting
// and session, participants and waiting guests, chat, captions, contacts,
// shares, cards and the device check. Answers control commands, records every
// change as an event and plays a storyline that keeps a session alive.
//
// Thread-safe: every public call takes the one state lock.
//
// simulator.cc holds the lock, the events and the command table; the commands
// live in one file per family, as cli/ has them (simulator_account.cc,
// _session, _streams, _contacts, _share, _cards, _check), the storyline in
// simulator_story.cc.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kalmet::sim {

/// The version the simulator gives in its hello reply.
inline constexpr const char kSimVersion[] = "3.7.2-sim";
/// The largest frame the simulator draws.
inline constexpr std::uint32_t kMaxWidth = 3840;
inline constexpr std::uint32_t kMaxHeight = 2160;

/// Settings fixed at start.
struct SimSettings {
  std::uint64_t seed = 1;
  std::uint32_t width = 1280;  ///< size of every shared screen's frames
  std::uint32_t height = 720;
  int check_ms = 10000;  ///< how long the device check takes
  /// The server whose links the simulator accepts and hands out.
  std::string server = "https://meet.kalmet.example";
};

/// Which events a streaming connection receives.
enum class Follow { kNone, kEvents, kChat, kCaptions };

/// What a control command comes to.
struct Outcome {
  bool ok = false;
  Json::Value result;   ///< on success
  std::string code;     ///< on failure
  std::string message;  ///< on failure, worded for the user
  int delay_ms = 0;     ///< the reply is due this long after the request
  Follow follow = Follow::kNone;  ///< events that follow the reply
  std::uint64_t cursor = 0;       ///< the last event id already covered
  bool has_frame = false;         ///< a binary frame follows the reply
  std::vector<std::uint8_t> frame;
};

/// Receives one line for the log of the simulator.
using LogSink = std::function<void(const std::string& line)>;

/// The simulated meeting application.
class Simulator {
 public:
  Simulator(const SimSettings& settings, LogSink log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// Sets the people and the storyline (see story.h for the format). False
  /// with `err` set when the scenario does not fit; call before Start.
  bool LoadScenario(const Json::Value& scenario, std::string* err);
  /// Starts the storyline and the timers in a background thread.
  void Start();
  /// Stops the background thread and wakes every WaitEvents.
  void Stop();

  /// Answers one control command other than "hello".
  Outcome Handle(const std::string& command, const Json::Value& args);

  /// Waits up to `timeout_ms` for events after `*cursor`, hands them back
  /// oldest first and moves the cursor past them. False once stopped.
  bool WaitEvents(std::uint64_t* cursor, std::vector<Json::Value>* events,
                  int timeout_ms);

  /// Runs the timers and storyline steps due at `now_ms` (milliseconds since
  /// Start); the background thread calls it, tests may call it directly.
  void Tick(std::int64_t now_ms);

  /// The display name of the signed-in user.
  std::string AccountName() const;

 private:
  struct Share {
    std::string id, kind, label;
    std::int64_t source = 0;
  };
  struct Participant {
    std::string id, name, email, privileges = "user", mic = "on";
    bool host = false, me = false;
    bool ai_screen_access = true, ai_cards = true, ai_captions = true;
    std::string main_label;  // empty when the main share shows nothing
    std::vector<Share> shares;
    int answer_after_ms = -1;  // card answer delay, -1 for never
    std::string answer = "accept";
  };
  struct Guest {
    std::uint64_t event_id = 0;
    std::string name, email;
  };
  struct Contact {
    std::string email, name, uid, group, status = "available";
    std::string contact_status = "added";
    bool online = true;
  };
  struct Ring {  // an invitation or join request ringing for a minute
    std::string email;
    std::int64_t until_ms = 0;
  };
  struct Timer {
    std::int64_t at_ms;
    std::function<void()> run;
  };

  /// A control command's answer, as a member of the command table.
  using CommandMethod = Outcome (Simulator::*)(const Json::Value& args);
  struct CommandEntry {
    const char* name;
    CommandMethod method;
  };
  /// Every control command but "hello", with the method that answers it.
  static const CommandEntry kCommands[];

  Outcome NoSession() const;
  Outcome NeedHosting() const;

  Json::Value& Emit(const std::string& type, const Json::Value& details);
  std::string NowText() const;
  std::int64_t NowMs() const;
  void After(int ms, std::function<void()> run);

  Json::Value ParticipantJson(const Participant& p) const;
  Json::Value ParticipantEventJson(const Participant& p) const;
  Json::Value ContactJson(const Contact& c) const;
  Json::Value ShareStateJson() const;
  Json::Value StatusJson() const;
  void SyncMyShares();

  // Resolution of the words a user types: ids, emails and unique names.
  Participant* FindParticipant(const std::string& word, Outcome* error);
  Contact* FindContact(const std::string& word, Outcome* error);
  Contact* ContactArg(const Json::Value& args, Outcome* error);
  Participant* FindByName(const std::string& name);

  void StartSession(bool hosting, const std::string& host_name,
                    const std::string& host_email = "");
  void EndSession();
  Participant& AddParticipant(const Json::Value& who, bool host = false);
  void RemoveParticipant(const std::string& id);
  void AddChat(const std::string& name, bool me, bool from_cli,
               const std::string& text, bool code_block);
  void AddCaption(const std::string& name, bool me, const std::string& text,
                  const std::string& language);
  void SetContactPresence(Contact* c, bool online, const std::string& status);
  static bool TakeRing(std::vector<Ring>* rings, const std::string& email);

  // simulator_story.cc
  void RunStep(const Json::Value& step);
  void RunGuestStep(const Json::Value& step);
  void RunContactStep(const std::string& action, Contact* c,
                      const Json::Value& step);
  bool StepCondition(const std::string& when) const;

  // Commands, each with the state lock held; one file per family, as in cli/.
  // simulator_account.cc
  Outcome Status(const Json::Value& args);
  Outcome StatusSet(const Json::Value& args);
  Outcome Mic(const Json::Value& args);
  Outcome Session(const Json::Value& args);
  Outcome Participants(const Json::Value& args);
  // simulator_session.cc
  Outcome MeetingLink(const Json::Value& args);
  Outcome MeetingCreate(const Json::Value& args);
  Outcome MeetingEnd(const Json::Value& args);
  Outcome Join(const Json::Value& args);
  Outcome Leave(const Json::Value& args);
  Outcome Admit(const Json::Value& args);
  Outcome Restrict(const Json::Value& args);
  // simulator_streams.cc
  Outcome ChatRead(const Json::Value& args);
  Outcome ChatSend(const Json::Value& args);
  Outcome TranscriptRead(const Json::Value& args);
  Outcome Events(const Json::Value& args);
  // simulator_contacts.cc
  Outcome Contacts(const Json::Value& args);
  Outcome ContactAdd(const Json::Value& args);
  Outcome ContactInvite(const Json::Value& args);
  Outcome ContactJoin(const Json::Value& args);
  Outcome ContactCancel(const Json::Value& args);
  Outcome ContactAnswer(const Json::Value& args);
  Outcome ContactApprove(const Json::Value& args);
  Outcome ContactRemove(const Json::Value& args);
  Outcome ContactGroup(const Json::Value& args);
  // simulator_share.cc
  Outcome ShareState(const Json::Value& args);
  Outcome ShareSources(const Json::Value& args);
  Outcome ShareSet(const Json::Value& args);
  Outcome ShareAdd(const Json::Value& args);
  Outcome ShareStop(const Json::Value& args);
  Outcome Screen(const Json::Value& args);
  void EmitShareChange();
  Participant* ScreenOwner(const Json::Value& args, Outcome* error);
  // simulator_cards.cc
  Outcome Ask(const Json::Value& args);
  Outcome Notify(const Json::Value& args);
  Outcome Card(bool ask, const Json::Value& args);
  bool CardTargets(const std::string& to, std::vector<Participant*>* targets,
                   Outcome* error);
  static std::int64_t CollectAnswers(
      const std::vector<const Participant*>& reachable, bool all,
      std::int64_t limit_ms, Json::Value* result);
  // simulator_check.cc
  Outcome Check(const Json::Value& args);

  const SimSettings settings_;
  LogSink log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
  std::uint64_t start_ns_ = 0;
  std::mt19937_64 random_;

  // Account.
  std::string my_name_ = "Ada Lovelace", my_email_ = "ada@example.com";
  std::string status_ = "available";
  bool muted_ = true;

  // Meeting and session.
  std::string meeting_token_;
  bool in_session_ = false, hosting_ = false, recording_ = false;
  bool captions_on_ = false;
  std::string host_name_;
  std::vector<Participant> participants_;
  std::vector<Guest> guests_;
  int next_participant_ = 1;
  Json::Value roster_ = Json::Value(Json::arrayValue);

  // Conversation.
  std::vector<Json::Value> chat_;
  std::vector<Json::Value> captions_;
  std::uint64_t next_chat_ = 1, next_caption_ = 1;

  // Contacts.
  std::vector<Contact> contacts_;
  std::vector<Ring> invitations_in_, join_requests_in_, invitations_out_;

  // Shares of the user.
  std::string main_kind_ = "none", main_title_;
  std::int64_t main_source_ = 0;
  bool follow_mouse_ = false;
  std::vector<Share> extras_;
  int next_share_ = 1;

  // Events, timers, storyline.
  std::deque<Json::Value> events_;
  std::uint64_t last_event_ = 0;
  std::vector<Timer> timers_;
  Json::Value steps_ = Json::Value(Json::arrayValue);
  Json::ArrayIndex next_step_ = 0;
  Json::ArrayIndex repeat_from_ = 0;
  bool repeat_ = false;
  std::int64_t now_ms_ = 0;           // the time of the last Tick
  std::int64_t step_wait_from_ = -1;  // when the current step's condition held
};

}  // namespace kalmet::sim
