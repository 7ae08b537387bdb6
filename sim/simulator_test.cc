/*
 * Tests the Simulator end to end by sending commands with JSON text through Handle and checking
 * the answers, error codes, frames and follow cursors. Events are read back through WaitEvents
 * from a chosen cursor. The fixture loads the default scenario fresh on every Load, with the
 * test's storyline steps and no repeat_from, and uses small 64 by 48 frames. Storyline timing is
 * driven by explicit Tick calls with chosen millisecond values, so step order and waits can be
 * traced exactly. A separate test without the fixture checks that the seed alone decides the
 * meeting link and the check report.
 */
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "control/meeting_link.h"
#include "json/json_util.h"
#include "sim/story.h"

namespace kalmet::sim {
namespace {

// A parse failure is recorded as a test failure, but the value is returned anyway, so the test
// carries on with a null value.
Json::Value J(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ParseJsonDefault(text.data(), text.data() + text.size(), &v))
      << text;
  return v;
}

// A simulator on the built-in people, without storyline steps unless a test
// gives them, driven by hand through Tick.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(""); }

  // Each call builds a new Simulator, so calling Load in the middle of a test starts over with no
  // session, events or rings. Removing repeat_from keeps the steps from looping, so each step runs
  // once.
  void Load(const std::string& steps) {
    Json::Value scenario;
    std::string err;
    ASSERT_TRUE(ParseScenario(DefaultScenarioText(), &scenario, &err)) << err;
    scenario["steps"] =
        steps.empty() ? Json::Value(Json::arrayValue) : J(steps);
    scenario.removeMember("repeat_from");
    SimSettings settings;
    settings.width = 64;
    settings.height = 48;
    settings.check_ms = 0;
    sim_ = std::make_unique<Simulator>(settings, nullptr);
    ASSERT_TRUE(sim_->LoadScenario(scenario, &err)) << err;
  }

  Outcome Run(const std::string& command, const std::string& args = "{}") {
    return sim_->Handle(command, J(args));
  }
  // Records a failure when the command fails but still returns its result, so later expectations
  // report what came back.
  Json::Value Ok(const std::string& command, const std::string& args = "{}") {
    Outcome o = Run(command, args);
    EXPECT_TRUE(o.ok) << command << " " << args << ": " << o.code << " "
                      << o.message;
    return o.result;
  }
  // Besides expecting failure, this requires a non-empty message, so every refusal must explain
  // itself.
  std::string Code(const std::string& command, const std::string& args = "{}") {
    Outcome o = Run(command, args);
    EXPECT_FALSE(o.ok) << command << " " << args;
    EXPECT_FALSE(o.message.empty()) << command;
    return o.code;
  }
  // cursor is taken by value, so a caller's cursor never moves. The result holds the events after
  // that id.
  std::vector<Json::Value> EventsAfter(std::uint64_t cursor) {
    std::vector<Json::Value> events;
    sim_->WaitEvents(&cursor, &events, 0);
    return events;
  }
  std::vector<std::string> Types(const std::vector<Json::Value>& events) {
    std::vector<std::string> types;
    for (const Json::Value& e : events) types.push_back(e["type"].asString());
    return types;
  }
  // The returned pointer points into participants_ and is valid only until the next call refreshes
  // that list.
  const Json::Value* ParticipantNamed(const std::string& name) {
    participants_ = Ok("participants")["participants"];
    for (const Json::Value& p : participants_) {
      if (p["name"].asString() == name) return &p;
    }
    return nullptr;
  }

  std::unique_ptr<Simulator> sim_;
  Json::Value participants_;
};

TEST_F(SimulatorTest, SessionCommandsWithoutASessionAnswerNoSession) {
  // Each case has well-formed arguments, so the only reason to refuse is the missing session.
  const char* const kCases[][2] = {
      {"participants", "{}"},
      {"chat.read", "{}"},
      {"chat.send", R"({"text":"hi","code_block":false})"},
      {"transcript.read", "{}"},
      {"screen", "{}"},
      {"ask", R"({"to":"all","text":"ok?"})"},
      {"notify", R"({"to":"all","text":"hello"})"},
      {"leave", "{}"},
      {"meeting.end", "{}"},
      {"share.add", R"({"kind":"screen","source":0})"},
      {"participant.admit", R"({"participant":"x","admit":true})"},
      {"participant.restrict", R"({"participant":"x","privileges":"user"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Code(c[0], c[1]), "no_session") << c[0];
  }
  // These work outside sessions.
  EXPECT_FALSE(Ok("session")["active"].asBool());
  Json::Value status = Ok("status");
  EXPECT_EQ(status["email"].asString(), "ada@example.com");
  EXPECT_FALSE(status["session"]["active"].asBool());
  EXPECT_FALSE(Ok("meeting.link")["active"].asBool());
  EXPECT_EQ(Ok("share")["main"]["kind"].asString(), "none");
  EXPECT_TRUE(Ok("events").isMember("since"));
}

// Each case has a wrong type, a negative or fractional id, a string where a number or boolean is
// expected, or a missing field. The test checks only that it is refused with a message, not the
// code.
TEST_F(SimulatorTest, BadArgumentsAreRefusedNeverThrown) {
  Ok("meeting.create");
  const char* const kCases[][2] = {
      {"status.set", R"({"status":3})"},
      {"mic", R"({"muted":"yes"})"},
      {"chat.read", R"({"since":"4"})"},
      {"chat.read", R"({"since":-1})"},
      {"chat.send", R"({"text":["a"]})"},
      {"events", R"({"since":1.5})"},
      {"contacts", R"({"query":{}})"},
      {"contact.invite", R"({"contact":7})"},
      {"contact.answer", R"({"contact":"grace@example.com","accept":"no"})"},
      {"share.set", R"({"kind":"screen","source":"3"})"},
      {"share.stop", R"({"share":5})"},
      {"ask", R"({"to":"all","text":"ok?","timeout_seconds":"9"})"},
      {"participant.admit", R"({"participant":"x"})"},
  };
  for (const auto& c : kCases) {
    Outcome o = Run(c[0], c[1]);
    EXPECT_FALSE(o.ok) << c[0] << " " << c[1];
    EXPECT_FALSE(o.message.empty()) << c[0] << " " << c[1];
  }
  EXPECT_EQ(Code("no.such", "{}"), "unknown_command");
  EXPECT_EQ(Code("share.spin", "{}"), "unknown_command");
}

// Every command the control protocol names reaches its own answer, and a
// family word with a verb nobody answers is unknown whatever it carries.
TEST_F(SimulatorTest, CommandsAreKnownExactlyByTheirFullName) {
  // These names must all reach a handler. With "{}" many of them fail for other reasons, so only
  // unknown_command is ruled out.
  std::istringstream known(
      "status status.set mic session participants "
      "meeting.link meeting.create meeting.end join leave "
      "participant.admit participant.restrict "
      "chat.read chat.send transcript.read events "
      "contacts contact.add contact.invite contact.join contact.cancel "
      "contact.answer contact.approve contact.remove contact.group "
      "share share.sources share.set share.add share.stop screen "
      "ask notify check");
  for (std::string command; known >> command;) {
    EXPECT_NE(Run(command, "{}").code, "unknown_command") << command;
  }
  const char* const kUnknown[][2] = {
      {"contact.spin", R"({"contact":"grace@example.com"})"},
      {"contact.spin", "{}"},
      {"contact.", R"({"contact":"grace@example.com"})"},
      {"share.", "{}"},
      {"meeting.", "{}"},
      {"meeting.spin", "{}"},
      {"status.get", "{}"},
      {"Status", "{}"},
      {"chat", "{}"},
  };
  // The message repeats the command exactly as sent, including an empty verb or wrong capitals.
  for (const auto& c : kUnknown) {
    const Outcome o = Run(c[0], c[1]);
    EXPECT_FALSE(o.ok) << c[0];
    EXPECT_EQ(o.code, "unknown_command") << c[0] << " " << c[1];
    EXPECT_EQ(o.message,
              std::string("This Kalmet app does not know the command ") + c[0]);
  }
}

TEST_F(SimulatorTest, MeetingCreateHostsASessionWithAWorkingLink) {
  Json::Value created = Ok("meeting.create");
  EXPECT_TRUE(created["active"].asBool());
  Json::Value link;
  ASSERT_TRUE(ParseMeetingLink(created["link"].asString(), &link))
      << created["link"];
  EXPECT_EQ(Ok("meeting.link")["link"], created["link"]);
  // Creating again reuses the meeting.
  EXPECT_EQ(Ok("meeting.create")["link"], created["link"]);

  Json::Value session = Ok("session");
  EXPECT_TRUE(session["active"].asBool());
  EXPECT_EQ(session["role"].asString(), "host");
  // Four participants are the user plus the three others. They match the three participant_joined
  // events after session_started.
  EXPECT_EQ(session["participants"].asUInt(), 4u);
  EXPECT_EQ(Ok("status")["session"]["role"].asString(), "host");
  const Json::Value* me = ParticipantNamed("Ada Lovelace");
  ASSERT_TRUE(me);
  EXPECT_TRUE((*me)["me"].asBool());
  EXPECT_TRUE((*me)["host"].asBool());

  std::vector<Json::Value> events = EventsAfter(0);
  ASSERT_EQ(Types(events), (std::vector<std::string>{
                               "session_started", "participant_joined",
                               "participant_joined", "participant_joined"}));
  EXPECT_EQ(events[0]["role"].asString(), "host");
  // Event ids start at 1 and rise by one per event, which lets other tests use a count of events
  // as a cursor.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"].asUInt64(), i + 1);
    EXPECT_FALSE(events[i]["time"].asString().empty());
  }

  // The status is in_call during the session and cannot be set.
  EXPECT_EQ(Ok("status")["status"].asString(), "in_call");
  EXPECT_EQ(Code("status.set", R"({"status":"busy"})"), "in_session");

  Json::Value ended = Ok("meeting.end");
  EXPECT_FALSE(Ok("session")["active"].asBool());
  EXPECT_FALSE(Ok("meeting.link")["active"].asBool());
  // Cursor 4 skips the four events of meeting creation.
  EXPECT_EQ(Types(EventsAfter(4)).back(), "session_ended");
}

TEST_F(SimulatorTest, JoinTakesOwnServerLinksAndMakesAGuest) {
  Json::Value link;
  ASSERT_TRUE(ParseMeetingLink("https://elsewhere.example/meet/abc", &link));
  EXPECT_EQ(Run("join", CompactJson(link)).code, "foreign_server");
  ASSERT_TRUE(ParseMeetingLink("kalmet:join?uid=u1&invite=zz", &link));
  Json::Value joined = Ok("join", CompactJson(link));
  EXPECT_EQ(joined["role"].asString(), "guest");
  Json::Value session = Ok("session");
  EXPECT_EQ(session["role"].asString(), "guest");
  EXPECT_EQ(session["host"].asString(), "Grace Hopper");
  EXPECT_EQ(Code("join", CompactJson(link)), "in_session");
  // A guest neither admits, restricts nor ends the meeting.
  EXPECT_EQ(Code("participant.restrict",
                 R"({"participant":"p3","privileges":"spectator"})"),
            "not_hosting");
  EXPECT_EQ(Code("meeting.end"), "not_hosting");
  EXPECT_EQ(Code("meeting.create"), "in_session");
  // The host's main share is the default screen.
  Outcome screen = Run("screen");
  ASSERT_TRUE(screen.ok) << screen.message;
  EXPECT_EQ(screen.result["name"].asString(), "Grace Hopper");
  Json::Value left = Ok("leave");
  EXPECT_FALSE(left["ended_for_everyone"].asBool());
  EXPECT_EQ(Code("leave"), "no_session");
}

// The host of a joined session arrives as host, in the event too; an
// invitation link leads to its sender's session.
TEST_F(SimulatorTest, AJoinedSessionsHostArrivesAsHost) {
  const struct {
    const char* uid;
    const char* host;
    const char* email;
  } kCases[] = {
      {"u1001", "Alan Turing", "alan@example.com"},    // one of the others
      {"u1003", "Sam Lee", "sam.lee@example.com"},     // a contact only
      {"u9999", "Grace Hopper", "grace@example.com"},  // unknown: the first
  };
  for (const auto& c : kCases) {
    Load("");
    Json::Value link;
    ASSERT_TRUE(ParseMeetingLink(
        std::string("kalmet:join?uid=") + c.uid + "&invite=zz", &link));
    Ok("join", CompactJson(link));
    EXPECT_EQ(Ok("session")["host"].asString(), c.host) << c.uid;
    int hosts = 0;
    // Across every event naming the host, exactly one must carry it, with host privileges and its
    // email.
    for (const Json::Value& e : EventsAfter(0)) {
      const Json::Value& p = e["participant"];
      if (p["name"] != c.host) continue;
      EXPECT_EQ(p["privileges"].asString(), "host") << c.uid;
      EXPECT_EQ(p["email"].asString(), c.email) << c.uid;
      ++hosts;
    }
    EXPECT_EQ(hosts, 1) << c.uid;
    for (const Json::Value& p : Ok("participants")["participants"]) {
      EXPECT_EQ(p["host"].asBool(), p["name"] == c.host) << p;
    }
  }
}

TEST_F(SimulatorTest, ChatSendAppearsInChatReadWithIncreasingIds) {
  Ok("meeting.create");
  Ok("chat.send", R"({"text":"first","code_block":false})");
  Ok("chat.send", R"({"text":"int x;","code_block":true})");
  Json::Value messages = Ok("chat.read")["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"].asString(), "first");
  EXPECT_TRUE(messages[0]["me"].asBool());
  EXPECT_TRUE(messages[0]["from_cli"].asBool());
  EXPECT_EQ(messages[0]["author"]["name"].asString(), "Ada Lovelace");
  EXPECT_LT(messages[0]["id"].asUInt64(), messages[1]["id"].asUInt64());
  EXPECT_TRUE(messages[1]["code_block"].asBool());
  // since is the first message's id, so only the second message is newer.
  Json::Value since =
      Ok("chat.read", R"({"since":)" + messages[0]["id"].asString() + "}");
  ASSERT_EQ(since["messages"].size(), 1u);
  EXPECT_EQ(since["messages"][0]["text"].asString(), "int x;");
  // A real number without fraction counts as an id, as the MCP server sends.
  EXPECT_EQ(Ok("chat.read", R"({"since":1.0})")["messages"].size(), 1u);

  EXPECT_EQ(Code("chat.send", R"({"text":""})"), "empty_text");
  // 8193 bytes is one past the limit, and exactly 8192 is accepted.
  EXPECT_EQ(
      Code("chat.send", R"({"text":")" + std::string(8193, 'a') + R"("})"),
      "too_long");
  EXPECT_TRUE(
      Run("chat.send", R"({"text":")" + std::string(8192, 'a') + R"("})").ok);

  Outcome follow = Run("chat.read", R"({"follow":true})");
  EXPECT_EQ(follow.follow, Follow::kChat);
}

// The first step waits 1 s from 0, so Tick(500) runs nothing and Tick(1000) runs it. At 5000 the
// guest step's "hosting" condition fails, so its wait stays unstarted. After meeting.create,
// Tick(5100) starts the 2 s wait. 7000 minus 5100 is 1900 ms, not enough, and 7100 reaches 2000
// and runs it.
TEST_F(SimulatorTest, StorylineRunsStepsInOrderOnceTheirConditionHolds) {
  Load(R"([
    {"after": 1, "do": "contact_online", "contact": "grace@example.com"},
    {"when": "hosting", "after": 2, "do": "guest", "name": "Linus",
     "email": "linus@example.org"},
    {"when": "session", "do": "captions", "on": true},
    {"when": "session", "do": "caption", "from": "Grace Hopper",
     "text": "Hello"},
    {"when": "session", "do": "caption", "from": "Katherine Johnson",
     "text": "Not kept"},
    {"when": "session", "do": "chat", "from": "Alan Turing", "text": "Hi"}
  ])");
  sim_->Tick(500);
  EXPECT_TRUE(EventsAfter(0).empty());
  sim_->Tick(1000);
  EXPECT_EQ(Types(EventsAfter(0)),
            (std::vector<std::string>{"contact_online"}));
  // The guest waits for a hosted session, then for its two seconds.
  sim_->Tick(5000);
  EXPECT_EQ(EventsAfter(0).size(), 1u);
  Ok("meeting.create");
  const std::uint64_t before = 5;  // contact_online + 4 session events
  sim_->Tick(5100);
  sim_->Tick(7000);
  EXPECT_TRUE(EventsAfter(before).empty());
  sim_->Tick(7100);
  std::vector<Json::Value> events = EventsAfter(before);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"admission_requested"}));
  // Each Tick runs at most one step. The four remaining steps (captions on, two captions, chat)
  // need four of these eight ticks.
  for (int t = 7200; t < 8000; t += 100) sim_->Tick(t);
  // Katherine does not let AI apps read her captions: nothing of her is kept.
  Json::Value transcript = Ok("transcript.read");
  EXPECT_TRUE(transcript["captions_on"].asBool());
  ASSERT_EQ(transcript["captions"].size(), 1u);
  EXPECT_EQ(transcript["captions"][0]["speaker"]["name"].asString(),
            "Grace Hopper");
  EXPECT_EQ(Ok("chat.read")["messages"][0]["text"].asString(), "Hi");
}

// The four guest steps have no delay, and each Tick runs one of them, so Tick 0 to 400 queues all
// four.
TEST_F(SimulatorTest, GuestsAreAdmittedByEventIdEmailOrUniqueName) {
  Load(R"([
    {"when": "hosting", "do": "guest", "name": "Linus", "email": "l@x.org"},
    {"when": "hosting", "do": "guest", "name": "Pat", "email": "p1@x.org"},
    {"when": "hosting", "do": "guest", "name": "Pat", "email": "p2@x.org"},
    {"when": "hosting", "do": "guest", "name": "Mo", "email": "mo@x.org"}
  ])");
  Ok("meeting.create");
  for (int t = 0; t < 5; ++t) sim_->Tick(t * 100);
  std::vector<Json::Value> waiting;
  for (const Json::Value& e : EventsAfter(0)) {
    if (e["type"] == "admission_requested") waiting.push_back(e);
  }
  ASSERT_EQ(waiting.size(), 4u);
  EXPECT_EQ(waiting[0]["participant"]["id"].asString(),
            waiting[0]["id"].asString());

  Json::Value admitted = Ok(
      "participant.admit", R"({"participant":")" + waiting[0]["id"].asString() +
                               R"(","admit":true})");
  EXPECT_EQ(admitted["name"].asString(), "Linus");
  EXPECT_TRUE(admitted["admitted"].asBool());
  EXPECT_TRUE(ParticipantNamed("Linus"));
  // Two waiting guests are named Pat, so the name alone is refused.
  EXPECT_EQ(Code("participant.admit", R"({"participant":"Pat","admit":true})"),
            "not_unique");
  // Denying by email removes the second Pat from the queue. No Pat has been admitted, so none is a
  // participant.
  Json::Value denied =
      Ok("participant.admit", R"({"participant":"p2@x.org","admit":false})");
  EXPECT_FALSE(denied["admitted"].asBool());
  EXPECT_FALSE(ParticipantNamed("Pat"));
  // One Pat left: the name is unique now.
  EXPECT_TRUE(Ok("participant.admit",
                 R"({"participant":"Pat","admit":true})")["admitted"]
                  .asBool());
  EXPECT_EQ(Code("participant.admit", R"({"participant":"Zed","admit":true})"),
            "not_found");
  // Only Mo is left waiting.
  EXPECT_EQ(Ok("session")["waiting"].asUInt(), 1u);
}

TEST_F(SimulatorTest, RestrictOnlyLowersRights) {
  Ok("meeting.create");
  // Ids start at 1 and have no gaps, so the count of events so far works as the cursor for the
  // events that follow.
  const std::uint64_t before = EventsAfter(0).size();
  Json::Value r =
      Ok("participant.restrict",
         R"({"participant":"Grace Hopper","privileges":"spectator"})");
  EXPECT_EQ(r["privileges"].asString(), "spectator");
  EXPECT_EQ((*ParticipantNamed("Grace Hopper"))["privileges"].asString(),
            "spectator");
  std::vector<Json::Value> events = EventsAfter(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"].asString(), "participant_changed");
  EXPECT_EQ(events[0]["participant"]["privileges"].asString(), "spectator");

  // The refused cases are: raising rights back, granting host, restricting oneself (p1 is the
  // user), and an unknown name.
  const char* const kRefused[][2] = {
      {R"({"participant":"Grace Hopper","privileges":"user"})", "not_lower"},
      {R"({"participant":"p3","privileges":"host"})", "invalid_privileges"},
      {R"({"participant":"p1","privileges":"user"})", "own_rights"},
      {R"({"participant":"Nobody","privileges":"user"})", "not_found"},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(Code("participant.restrict", c[0]), c[1]) << c[0];
  }
}

TEST_F(SimulatorTest, ContactsResolveByEmailOrUniqueName) {
  Json::Value all = Ok("contacts")["contacts"];
  ASSERT_GE(all.size(), 5u);
  for (const Json::Value& c : all) {
    for (const char* key : {"email", "name", "uid", "group", "online", "status",
                            "contact_status"}) {
      EXPECT_TRUE(c.isMember(key)) << key;
    }
  }
  // The query "sam" is expected to match two contacts of the default scenario, which is why the
  // name "Sam Lee" alone is not unique.
  EXPECT_EQ(Ok("contacts", R"({"query":"sam"})")["contacts"].size(), 2u);
  EXPECT_EQ(Code("contact.invite", R"({"contact":"Sam Lee"})"), "not_unique");
  EXPECT_EQ(Code("contact.invite", R"({"contact":"nobody@x.org"})"),
            "not_found");
  EXPECT_EQ(Code("contact.invite", R"({"contact":"sam.lee@example.org"})"),
            "offline");

  // Inviting works outside a session and is answered as voice only. Cancelling then leaves no
  // invitation to cancel a second time.
  Json::Value invited = Ok("contact.invite", R"({"contact":"Alan Turing"})");
  EXPECT_EQ(invited["name"].asString(), "Alan Turing");
  EXPECT_TRUE(invited["voice_only"].asBool());
  EXPECT_TRUE(
      Ok("contact.cancel", R"({"contact":"alan@example.com"})")["cancelled"]
          .asBool());
  EXPECT_EQ(Code("contact.cancel", R"({"contact":"alan@example.com"})"),
            "no_invitation");

  // A new address starts as pending, and adding it again is refused.
  Json::Value added = Ok("contact.add", R"({"email":"new@example.net"})");
  EXPECT_EQ(added["contact_status"].asString(), "pending");
  EXPECT_EQ(Code("contact.add", R"({"email":"new@example.net"})"),
            "already_contact");
  EXPECT_EQ(Code("contact.add", R"({"email":"not-an-email"})"),
            "invalid_email");
  EXPECT_EQ(Ok("contact.approve",
               R"({"contact":"Margaret Hamilton"})")["contact_status"]
                .asString(),
            "added");
  EXPECT_EQ(Code("contact.approve", R"({"contact":"Margaret Hamilton"})"),
            "not_asking");
  EXPECT_EQ(
      Ok("contact.group",
         R"({"contact":"katherine@example.com","group":"Space"})")["group"]
          .asString(),
      "Space");
  Ok("contact.remove", R"({"contact":"Katherine Johnson"})");
  EXPECT_EQ(Ok("contacts", R"({"query":"katherine"})")["contacts"].size(), 0u);
  EXPECT_EQ(Code("contact.answer", R"({"contact":"grace@example.com",)"
                                   R"("accept":true})"),
            "no_request");
}

TEST_F(SimulatorTest, AnInvitationAcceptedJoinsTheContactsSession) {
  Load(R"([{"do": "contact_invitation", "contact": "sam.lee@example.com"}])");
  sim_->Tick(0);
  ASSERT_EQ(Types(EventsAfter(0)),
            (std::vector<std::string>{"contact_invitation"}));
  // Accepting the invitation joins the session of its sender, who becomes host.
  Json::Value answer = Ok("contact.answer",
                          R"({"contact":"sam.lee@example.com","accept":true})");
  EXPECT_EQ(answer["request"].asString(), "invitation");
  EXPECT_TRUE(answer["accepted"].asBool());
  EXPECT_EQ(Ok("session")["host"].asString(), "Sam Lee");
  // An invitation rings for a minute only.
  Load(R"([{"do": "contact_invitation", "contact": "sam.lee@example.com"}])");
  sim_->Tick(0);
  sim_->Tick(60000);
  EXPECT_EQ(Code("contact.answer",
                 R"({"contact":"sam.lee@example.com","accept":true})"),
            "no_request");
}

TEST_F(SimulatorTest, ScreenServesOnlyOthersWhoLetAiAppsSee) {
  Ok("meeting.create");
  // With no arguments the owner is the host, who is the user here, so own_screen comes first.
  EXPECT_EQ(Code("screen"), "own_screen");
  EXPECT_EQ(Code("screen", R"({"participant":"Alan Turing"})"),
            "screen_closed");
  EXPECT_EQ(Code("screen", R"({"participant":"p4"})"), "not_sharing");
  Outcome shot = Run("screen", R"({"participant":"p2"})");
  ASSERT_TRUE(shot.ok) << shot.message;
  EXPECT_EQ(shot.result["width"].asUInt(), 64u);
  EXPECT_EQ(shot.result["height"].asUInt(), 48u);
  EXPECT_EQ(shot.result["participant"].asString(), "p2");
  ASSERT_TRUE(shot.has_frame);
  // The frame holds four bytes per pixel at the configured 64 by 48.
  EXPECT_EQ(shot.frame.size(), 64u * 48u * 4u);
  const std::string extra =
      (*ParticipantNamed("Grace Hopper"))["shares"][0]["id"].asString();
  Outcome by_share = Run("screen", R"({"share":")" + extra + R"("})");
  ASSERT_TRUE(by_share.ok) << by_share.message;
  EXPECT_EQ(by_share.result["label"].asString(), "Quarterly report");
  EXPECT_EQ(Code("screen", R"({"share":"s999"})"), "not_found");
}

TEST_F(SimulatorTest, SharesOfTheUserShowInShareAndParticipants) {
  Json::Value sources = Ok("share.sources");
  ASSERT_EQ(sources["screens"].size(), 2u);
  ASSERT_GE(sources["windows"].size(), 1u);
  const Json::Value window = sources["windows"][0];
  // A main share can be set before any meeting, and creating the meeting then makes it presenting.
  Json::Value set = Ok("share.set", R"({"kind":"window","source":)" +
                                        window["id"].asString() + "}");
  EXPECT_EQ(set["main"]["kind"].asString(), "window");
  EXPECT_EQ(set["main"]["title"], window["title"]);
  EXPECT_TRUE(Ok("share.set",
                 R"({"kind":"screen","source":"any"})")["main"]["follow_mouse"]
                  .asBool());
  // Screen 7 is outside the two screens and gives not_found, while an unknown kind gives
  // invalid_kind.
  EXPECT_EQ(Code("share.set", R"({"kind":"screen","source":7})"), "not_found");
  EXPECT_EQ(Code("share.set", R"({"kind":"tab","source":1})"), "invalid_kind");

  Ok("meeting.create");
  EXPECT_TRUE(Ok("share")["presenting"].asBool());
  Json::Value added = Ok("share.add", R"({"kind":"screen","source":1})");
  const std::string id = added["id"].asString();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Ok("share")["extras"][0]["id"].asString(), id);
  EXPECT_EQ((*ParticipantNamed("Ada Lovelace"))["shares"][0]["id"].asString(),
            id);
  // Stopping an extra by id leaves none. The same id then fails, and share.stop with no share
  // resets the main share.
  EXPECT_EQ(Ok("share.stop", R"({"share":")" + id + R"("})")["extras"].size(),
            0u);
  EXPECT_EQ(Code("share.stop", R"({"share":")" + id + R"("})"), "not_found");
  EXPECT_EQ(Ok("share.stop")["main"]["kind"].asString(), "none");
}

TEST_F(SimulatorTest, AskWaitsForTheFirstOrEveryAnswer) {
  Ok("meeting.create");
  // Grace accepts after about 2 s, Alan refuses after about 4 s, Katherine
  // takes no cards.
  Outcome first = Run("ask", R"({"to":"all","text":"Record?"})");
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.result["delivered"].size(), 2u);
  EXPECT_EQ(first.result["unreachable"].size(), 1u);
  ASSERT_EQ(first.result["answers"].size(), 1u);
  EXPECT_EQ(first.result["answers"][0]["name"].asString(), "Grace Hopper");
  EXPECT_EQ(first.result["answers"][0]["answer"].asString(), "accept");
  EXPECT_GE(first.delay_ms, 2000);
  EXPECT_LT(first.delay_ms, 3000);

  Outcome all =
      Run("ask", R"({"to":"all","text":"Record?","all_answers":true})");
  ASSERT_EQ(all.result["answers"].size(), 2u);
  EXPECT_EQ(all.result["answers"][1]["answer"].asString(), "refuse");
  EXPECT_GE(all.delay_ms, 4000);

  // A participant who takes no cards is unreachable, so the ask returns at once with delay 0.
  Outcome nobody = Run("ask", R"({"to":"p4","text":"Record?"})");
  EXPECT_EQ(nobody.result["unreachable"].size(), 1u);
  EXPECT_EQ(nobody.delay_ms, 0);

  EXPECT_EQ(Code("ask", R"({"to":"p9","text":"x"})"), "not_found");
  EXPECT_EQ(Code("ask", R"({"to":"all","text":"x","timeout_seconds":5})"),
            "invalid_timeout");
  EXPECT_EQ(
      Code("ask", R"({"to":"all","text":")" + std::string(501, 'a') + "\"}"),
      "invalid_text");

  Json::Value shown = Ok("notify", R"({"to":"all","text":"Break"})");
  EXPECT_EQ(shown["delivered"].size(), 2u);
  EXPECT_FALSE(shown.isMember("answers"));
}

TEST_F(SimulatorTest, EventsStreamFromTheGivenIdOrFromNow) {
  // Changing the mic and setting the status each emit one event, so the latest event id is 2.
  Ok("mic", R"({"muted":false})");
  Ok("status.set", R"({"status":"away"})");
  Outcome now = Run("events");
  EXPECT_EQ(now.follow, Follow::kEvents);
  EXPECT_EQ(now.cursor, 2u);
  EXPECT_EQ(now.result["since"].asUInt64(), 2u);
  Outcome replay = Run("events", R"({"since":1})");
  EXPECT_EQ(replay.cursor, 1u);
  // Cursor 1 replays only the second event, the status change.
  std::vector<Json::Value> events = EventsAfter(replay.cursor);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"].asString(), "status_changed");
  // An id from the future waits for the next event.
  EXPECT_EQ(Run("events", R"({"since":99})").cursor, 2u);
}

TEST_F(SimulatorTest, CheckReportsEveryPointWithPlaceholders) {
  Json::Value report = Ok("check");
  ASSERT_EQ(report["points"].size(), 6u);
  const char* const kIds[] = {"permissions", "server",  "network",
                              "encoding",    "devices", "performance"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(report["points"][i]["id"].asString(), kIds[i]);
    EXPECT_TRUE(report["points"][i]["findings"].isArray());
  }
  // The second point's first finding carries two arguments.
  EXPECT_EQ(report["points"][1]["findings"][0]["args"].size(), 2u);
  EXPECT_EQ(report["verdict"].asString(), "watch");
  EXPECT_TRUE(report["code"].isString());
}

TEST(SimulatorSeed, TheSameSeedGivesTheSameMeetingAndReport) {
  // Each run builds a simulator with the given seed and joins the meeting link with the check
  // report. Equal seeds must give equal text, and different seeds different text.
  auto run = [](std::uint64_t seed) {
    SimSettings settings;
    settings.seed = seed;
    settings.check_ms = 0;
    Simulator sim(settings, nullptr);
    Json::Value scenario;
    std::string err;
    EXPECT_TRUE(ParseScenario(DefaultScenarioText(), &scenario, &err));
    EXPECT_TRUE(sim.LoadScenario(scenario, &err));
    // A null Json::Value stands for no arguments here.
    std::string out =
        sim.Handle("meeting.create", Json::Value()).result["link"].asString();
    out += CompactJson(sim.Handle("check", Json::Value()).result);
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace kalmet::sim
