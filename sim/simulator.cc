/*
 * Holds the core of the simulator: its background tick thread, its event log and the dispatch of
 * commands by name. All state sits behind mutex_. Handle takes it and calls the matching entry of
 * kCommands. Commands and storyline steps record changes through Emit, which numbers each event,
 * keeps the newest ones and signals changed_ so that WaitEvents and the tick thread wake. Stop
 * sets stopped_ under the lock, wakes every waiter and joins the thread.
 */
#include "sim/simulator.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "control/commands.h"
#include "json/json_util.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {
namespace {

// Older events are dropped: with a cursor of 10 and last_event_ at 1500, WaitEvents hands back
// only ids 501 to 1500.
constexpr std::size_t kKeptEvents = 1000;

}  // namespace

// random_ is seeded from the settings, so the same --seed replays the same random choices.
Simulator::Simulator(const SimSettings& settings, LogSink log)
    : settings_(settings), log_(std::move(log)), random_(settings.seed) {}

// Joins the thread before the members it uses are destroyed; a second Stop finds the thread no
// longer joinable and returns.
Simulator::~Simulator() { Stop(); }

std::string Simulator::AccountName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return my_name_;
}

void Simulator::Start() {
  start_ns_ = platform::MonotonicNanos();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      // Wakes at least every 50 ms, and sooner when Emit or Stop notifies, so a tick can follow a
      // change at once.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (stopped_) break;
      // Milliseconds since Start: 1,250,000,000 ns elapsed gives 1250.
      const std::int64_t now = static_cast<std::int64_t>(
          (platform::MonotonicNanos() - start_ns_) / 1000000);
      // Tick is public and takes the state lock itself, so the loop must release it around the
      // call.
      lock.unlock();
      Tick(now);
      lock.lock();
    }
  });
}

void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a waiter between its predicate check and its wait cannot miss it.
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The time of the last Tick, not a fresh clock reading, so anything scheduled between ticks counts
// from that tick.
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

// The caller holds the lock. With the last tick at 1250 ms, After(3000, f) makes f due at 4250.
void Simulator::After(int ms, std::function<void()> run) {
  timers_.push_back(Timer{NowMs() + ms, std::move(run)});
}

Json::Value& Simulator::Emit(const std::string& type,
                             const Json::Value& details) {
  // Details that are not an object are replaced by an empty one; id, time and type overwrite any
  // keys of the same name.
  Json::Value event = details.isObject() ? details : Json::objectValue;
  event["id"] = Json::UInt64(++last_event_);
  event["time"] = NowText();
  event["type"] = type;
  events_.push_back(event);
  if (events_.size() > kKeptEvents) events_.pop_front();
  // The event is logged before the caller can add fields through the returned reference, so those
  // additions never reach the log.
  if (log_) log_("event " + CompactJson(event));
  changed_.notify_all();
  return events_.back();
}

bool Simulator::WaitEvents(std::uint64_t* cursor,
                           std::vector<Json::Value>* events, int timeout_ms) {
  events->clear();
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if newer events exist; after a timeout with nothing new it still returns true,
  // with an empty vector.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return stopped_ || last_event_ > *cursor; });
  if (stopped_) return false;
  for (const Json::Value& event : events_) {
    const std::uint64_t id = event["id"].asUInt64();
    if (id > *cursor) events->push_back(event);
  }
  // Never moves the cursor backward, even if the caller passed one beyond last_event_.
  if (last_event_ > *cursor) *cursor = last_event_;
  return true;
}

Outcome Simulator::NoSession() const {
  return Fail("no_session", "You are not in a session");
}

Outcome Simulator::NeedHosting() const {
  // Outside a session, the missing session is reported first rather than the missing host rights.
  if (!in_session_) return NoSession();
  return Fail("not_hosting", "Only the host can do this: " + host_name_ +
                                 " hosts this session");
}

// One entry per control command; a command not listed is unknown.
const Simulator::CommandEntry Simulator::kCommands[] = {
    {command::kStatus, &Simulator::Status},
    {command::kStatusSet, &Simulator::StatusSet},
    {command::kMic, &Simulator::Mic},
    {command::kSession, &Simulator::Session},
    {command::kParticipants, &Simulator::Participants},
    {command::kMeetingLink, &Simulator::MeetingLink},
    {command::kMeetingCreate, &Simulator::MeetingCreate},
    {command::kMeetingEnd, &Simulator::MeetingEnd},
    {command::kJoin, &Simulator::Join},
    {command::kLeave, &Simulator::Leave},
    {command::kParticipantAdmit, &Simulator::Admit},
    {command::kParticipantRestrict, &Simulator::Restrict},
    {command::kChatRead, &Simulator::ChatRead},
    {command::kChatSend, &Simulator::ChatSend},
    {command::kTranscriptRead, &Simulator::TranscriptRead},
    {command::kEvents, &Simulator::Events},
    {command::kContacts, &Simulator::Contacts},
    {command::kContactAdd, &Simulator::ContactAdd},
    {command::kContactInvite, &Simulator::ContactInvite},
    {command::kContactJoin, &Simulator::ContactJoin},
    {command::kContactCancel, &Simulator::ContactCancel},
    {command::kContactAnswer, &Simulator::ContactAnswer},
    {command::kContactApprove, &Simulator::ContactApprove},
    {command::kContactRemove, &Simulator::ContactRemove},
    {command::kContactGroup, &Simulator::ContactGroup},
    {command::kShare, &Simulator::ShareState},
    {command::kShareSources, &Simulator::ShareSources},
    {command::kShareSet, &Simulator::ShareSet},
    {command::kShareAdd, &Simulator::ShareAdd},
    {command::kShareStop, &Simulator::ShareStop},
    {command::kScreen, &Simulator::Screen},
    {command::kAsk, &Simulator::Ask},
    {command::kNotify, &Simulator::Notify},
    {command::kCheck, &Simulator::Check},
};

Outcome Simulator::Handle(const std::string& command, const Json::Value& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CommandEntry& entry : kCommands) {
    // The lock stays held for the whole command, so a command must not call a public method that
    // locks again.
    if (command == entry.name) return (this->*entry.method)(args);
  }
  return Fail("unknown_command",
              "This Kalmet app does not know the command " + command);
}

}  // namespace kalmet::sim
