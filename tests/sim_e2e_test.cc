// The real kalmet binary against the real kalmet-sim: commands change the
// simulated meeting and the next command sees the change.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "control/framing.h"
#include "platform/pipe.h"
#include "tests/child_runner.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet::testing {
namespace {

// Fast people and storyline: a guest and a join request a moment after a
// hosted session starts, captions on, answers within a second.
const char kScenario[] = R"({
  "account": {"name": "Ada Lovelace", "email": "ada@example.com"},
  "contacts": [
    {"name": "Grace Hopper", "email": "grace@example.com", "group": "Team"},
    {"name": "Alan Turing", "email": "alan@example.com", "status": "in_call"},
    {"name": "Katherine Johnson", "email": "katherine@example.com",
     "status": "busy"},
    {"name": "Sam Lee", "email": "sam.lee@example.com"},
    {"name": "Sam Lee", "email": "sam.lee@example.org", "online": false},
    {"name": "Margaret Hamilton", "email": "margaret@example.com",
     "contact_status": "approval"},
    {"name": "Edsger Dijkstra", "email": "edsger@example.com",
     "contact_status": "pending"}
  ],
  "participants": [
    {"name": "Grace Hopper", "email": "grace@example.com", "share": "Screen 1",
     "extras": [{"kind": "window", "label": "Quarterly report"}],
     "answer": "accept", "answer_after": 0.2},
    {"name": "Alan Turing", "email": "alan@example.com", "mic": "off",
     "ai_screen_access": false, "answer": "refuse", "answer_after": 0.4},
    {"name": "Katherine Johnson", "privileges": "spectator",
     "ai_cards": false}
  ],
  "steps": [
    {"when": "hosting", "after": 0.2, "do": "guest", "name": "Linus Torvalds",
     "email": "linus@example.org"},
    {"when": "hosting", "do": "guest", "name": "Mo", "email": "mo@x.org"},
    {"when": "hosting", "do": "contact_join_request",
     "contact": "sam.lee@example.com"},
    {"when": "session", "do": "captions", "on": true},
    {"when": "session", "do": "caption", "from": "Grace Hopper",
     "text": "Welcome, everyone.", "language": "en"},
    {"when": "session", "do": "chat", "from": "Grace Hopper",
     "text": "Hello from Grace"}
  ]
})";

// One kalmet-sim on a private pipe folder for each test.
class SimE2e : public ::testing::Test {
 protected:
  void SetUp() override { StartSim({}); }
  void TearDown() override { StopSim(); }

  void StartSim(const std::vector<std::string>& extra) {
    dir_ = UsePrivatePipeFolder();
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario, std::ios::binary) << kScenario;
    std::vector<std::string> argv = {KALMET_SIM_BINARY,
                                     "--seed",
                                     "5",
                                     "--scenario",
                                     scenario,
                                     "--resolution",
                                     "320x200",
                                     "--heartbeat-ms",
                                     "100",
                                     "--check-seconds",
                                     "1",
                                     "--stop-on-eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>();
    ASSERT_TRUE(sim_->Start(argv));
    const std::string banner = sim_->WaitForLines(1);
    ASSERT_NE(banner.find("serving Kalmet_Control_CP_"), std::string::npos)
        << banner;
  }
  // Ends the simulator as a person would and returns what it wrote.
  RunResult StopSim() {
    if (!sim_) return RunResult();
    sim_->CloseInput();
    RunResult result = sim_->Wait(10000);
    sim_.reset();
    return result;
  }

  // Runs kalmet; expects exit code `code`.
  RunResult Kalmet(const std::vector<std::string>& args, int code = 0) {
    RunResult r = RunKalmet(args);
    EXPECT_EQ(r.exit_code, code) << Words(args) << "\n" << r.out << r.err;
    return r;
  }
  static std::string Words(const std::vector<std::string>& args) {
    std::string words = "kalmet";
    for (const std::string& a : args) words += " " + a;
    return words;
  }
  // One tools/call through "kalmet mcp"; gives the tool result.
  Json::Value Tool(const std::string& name, const std::string& arguments) {
    return Tools({{name, arguments}})[0];
  }
  // Several calls in one "kalmet mcp" run, answers in order.
  std::vector<Json::Value> Tools(
      const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
        R"("protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
               R"(,"method":"tools/call","params":{"name":")" + calls[i].first +
               R"(","arguments":)" + calls[i].second + "}}\n";
    }
    RunResult r = RunKalmet({"mcp"}, input, {}, OutputMode::kBinary);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, Json::Value> by_id;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      Json::Value answer = J(r.out.substr(start, end - start));
      by_id[answer["id"].asInt()] = answer["result"];
      start = end + 1;
    }
    std::vector<Json::Value> results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      results.push_back(by_id[static_cast<int>(i + 1)]);
    }
    return results;
  }
  static std::vector<Json::Value> Lines(const std::string& out) {
    std::vector<Json::Value> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) break;
      lines.push_back(J(out.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  std::string dir_;
  std::unique_ptr<Child> sim_;
};

// The width and height in the IHDR chunk of a PNG given in Base64.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::string& base64) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : base64.substr(0, 32)) {
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if ((count += 6) >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]))
               << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1]))
               << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2]))
               << 8 |
           static_cast<std::uint32_t>(
               static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(SimE2e, CommandLineReadsAndChangesTheSimulatedMeeting) {
  EXPECT_EQ(Kalmet({"version"}).out, "kalmet 3.7.2\nKalmet app 3.7.2-sim\n");
  EXPECT_EQ(Kalmet({"status"}).out,
            "Signed in as ada@example.com\nNot in a session\n");
  EXPECT_EQ(Kalmet({"status", "set", "busy"}).out, "Status busy\n");
  EXPECT_EQ(Lines(Kalmet({"--json", "status"}).out)[0]["status"].asString(),
            "busy");
  EXPECT_EQ(Kalmet({"status", "set", "purple"}, 1).err.find("kalmet: "), 0u);
  EXPECT_EQ(Kalmet({"mic", "on"}).out, "Microphone on\n");
  EXPECT_EQ(Kalmet({"--json", "mic", "off"}).out, "{\"muted\":true}\n");
  EXPECT_EQ(Kalmet({"session"}).out, "Not in a session\n");
  EXPECT_EQ(Kalmet({"participants"}, 5).err,
            "kalmet: You are not in a session\n");
  EXPECT_EQ(Kalmet({"chat", "read"}, 5).err,
            "kalmet: You are not in a session\n");

  // A meeting through the MCP tool, since every later command needs one.
  Json::Value meeting = Tool("create_meeting", "{}");
  ASSERT_FALSE(meeting["isError"].asBool()) << meeting;
  EXPECT_EQ(Kalmet({"status"}).out,
            "Signed in as ada@example.com\nIn a session as host\n");
  EXPECT_EQ(Kalmet({"session"}).out, "Hosting a session\nParticipants: 4\n");
  Json::Value session = Lines(Kalmet({"--json", "session"}).out)[0];
  EXPECT_EQ(session["role"].asString(), "host");
  EXPECT_EQ(session["host"].asString(), "Ada Lovelace");
  Json::Value listed = Lines(Kalmet({"--json", "participants"}).out)[0];
  ASSERT_EQ(listed["participants"].size(), 4u);
  EXPECT_FALSE(listed["participants"][2]["ai_screen_access"].asBool());
  EXPECT_FALSE(listed["participants"][3]["ai_cards"].asBool());
  EXPECT_EQ(Kalmet({"participants"}).out,
            "Ada Lovelace (host) (you) [p1]: host, mic off, screen open to AI "
            "apps\n"
            "Grace Hopper [p2]: user, mic on, screen open to AI apps, also "
            "shares [s1] window Quarterly report\n"
            "Alan Turing [p3]: user, mic off\n"
            "Katherine Johnson [p4]: spectator, mic on, screen open to AI "
            "apps\n");

  // chat send then chat read, in both modes; a follower sees it live.
  Child follower;
  ASSERT_TRUE(follower.Start({KALMET_BINARY, "chat", "read", "--follow"}));
  platform::SleepMillis(300);
  Kalmet({"chat", "send", "hello from the test"});
  Kalmet({"chat", "send", "--code", "int x = 1;"});
  const std::string text = Kalmet({"chat", "read"}).out;
  EXPECT_NE(text.find(" Ada Lovelace (you) via CLI: hello from the test\n"),
            std::string::npos)
      << text;
  std::vector<Json::Value> json = Lines(Kalmet({"--json", "chat", "read"}).out);
  ASSERT_EQ(json.size(), 1u);
  bool code_seen = false;
  for (const Json::Value& m : json[0]["messages"]) {
    if (m["text"] == "int x = 1;") code_seen = m["code_block"].asBool();
  }
  EXPECT_TRUE(code_seen);
  const std::string followed = follower.WaitForLines(2, 10000);
  EXPECT_NE(followed.find("via CLI: hello from the test"), std::string::npos)
      << followed;

  // The storyline's captions, then events since the start: every change
  // made above is there, in order.
  platform::SleepMillis(500);
  EXPECT_NE(Kalmet({"transcript"}).out.find("Grace Hopper: Welcome, everyone."),
            std::string::npos);
  Json::Value transcript = Lines(Kalmet({"--json", "transcript"}).out)[0];
  EXPECT_TRUE(transcript["captions_on"].asBool());
  EXPECT_EQ(transcript["captions"][0]["language"].asString(), "en");
  Child events;
  ASSERT_TRUE(
      events.Start({KALMET_BINARY, "--json", "events", "--since", "0"}));
  std::string out = events.WaitForLines(10, 10000);
  std::vector<std::string> types;
  for (const Json::Value& e : Lines(out)) types.push_back(e["type"].asString());
  ASSERT_GE(types.size(), 5u) << out;
  EXPECT_EQ(types[0], "status_changed");
  EXPECT_NE(std::find(types.begin(), types.end(), "session_started"),
            types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "admission_requested"),
            types.end());
  Child text_events;
  ASSERT_TRUE(text_events.Start({KALMET_BINARY, "events"}));
  platform::SleepMillis(300);
  Kalmet({"mic", "on"});
  const std::string line = text_events.WaitForLines(1, 10000);
  EXPECT_NE(line.find(" participant_changed p1 name=Ada Lovelace"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" mic=on"), std::string::npos) << line;

  // Ending the session ends the follower with exit code 0.
  ASSERT_FALSE(Tool("end_meeting", "{}")["isError"].asBool());
  EXPECT_EQ(follower.Wait(10000).exit_code, 0);
  EXPECT_EQ(Kalmet({"session"}).out, "Not in a session\n");
}

TEST_F(SimE2e, EveryMcpToolWorksOnTheSimulatedMeeting) {
  std::vector<std::pair<std::string, std::string>> calls = {
      {"get_status", "{}"},
      {"set_status", R"({"status":"away"})"},
      {"set_microphone", R"({"on":true})"},
      {"create_meeting", "{}"},
      {"get_meeting_link", "{}"},
      {"get_session", "{}"},
      {"send_chat", R"({"text":"from mcp"})"},
      {"read_chat", "{}"},
      {"list_share_sources", "{}"},
      {"set_share", R"({"kind":"screen","source":1})"},
      {"add_share", R"({"kind":"window","source":4242})"},
      {"get_share", "{}"},
      {"stop_share", "{}"},
      {"get_screen", R"({"participant":"p2"})"},
      {"ask_participant", R"({"participant":"all","text":"Ready?"})"},
      {"notify_participant", R"({"participant":"all","text":"Break"})"},
      {"restrict_participant", R"({"participant":"p3","to":"spectator"})"},
      {"wait_for_events", R"({"since":0,"timeout_seconds":2})"},
      {"read_transcript", "{}"},
      {"admit_participant", R"({"participant":"Linus Torvalds"})"},
      {"deny_participant", R"({"participant":"mo@x.org"})"},
      {"accept_contact", R"({"contact":"sam.lee@example.com"})"},
      {"list_participants", "{}"},
      {"decline_contact", R"({"contact":"grace@example.com"})"},
      {"list_contacts", R"({"query":"sam"})"},
      {"add_contact", R"({"email":"new@example.net"})"},
      {"approve_contact", R"({"contact":"Margaret Hamilton"})"},
      {"set_contact_group", R"({"contact":"Alan Turing","group":"Friends"})"},
      {"remove_contact", R"({"contact":"edsger@example.com"})"},
      {"invite_contact", R"({"contact":"katherine@example.com"})"},
      {"cancel_invitation", R"({"contact":"katherine@example.com"})"},
      {"check_device", "{}"},
      {"end_meeting", "{}"},
      {"join_session", R"({"link":"https://meet.kalmet.example/meet/abc"})"},
      {"leave_session", "{}"},
      {"request_to_join", R"({"contact":"alan@example.com"})"},
  };
  std::vector<Json::Value> r = Tools(calls);
  ASSERT_EQ(r.size(), calls.size());
  std::map<std::string, Json::Value> by;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool expect_error = calls[i].first == "decline_contact";
    EXPECT_EQ(r[i]["isError"].asBool(), expect_error)
        << calls[i].first << ": " << r[i];
    by[calls[i].first] = r[i]["structuredContent"];
  }
  EXPECT_EQ(r[23]["content"][0]["text"].asString(),
            "Grace Hopper has no invitation or join request ringing");
  EXPECT_FALSE(by["set_microphone"]["muted"].asBool());
  EXPECT_EQ(by["get_meeting_link"]["link"], by["create_meeting"]["link"]);
  EXPECT_EQ(by["get_session"]["role"].asString(), "host");
  EXPECT_EQ(by["read_chat"]["messages"][0]["text"].asString(), "from mcp");
  EXPECT_EQ(by["get_share"]["extras"][0]["label"].asString(),
            "Quarterly report.pdf - Document Viewer");

  // The screen: a PNG of the chosen resolution, after the text block.
  const Json::Value& screen = r[13];
  ASSERT_EQ(screen["content"].size(), 2u);
  EXPECT_EQ(screen["content"][1]["mimeType"].asString(), "image/png");
  EXPECT_EQ(PngSize(screen["content"][1]["data"].asString()),
            (std::pair<std::uint32_t, std::uint32_t>{320, 200}));
  EXPECT_EQ(by["get_screen"]["participant"].asString(), "p2");

  EXPECT_EQ(by["ask_participant"]["answers"][0]["name"].asString(),
            "Grace Hopper");
  EXPECT_EQ(by["ask_participant"]["unreachable"].size(), 1u);
  EXPECT_EQ(by["notify_participant"]["delivered"].size(), 2u);

  // The storyline's events, from the first one on.
  const Json::Value& waited = by["wait_for_events"]["events"];
  ASSERT_GE(waited.size(), 1u);
  EXPECT_EQ(waited[0]["id"].asUInt64(), 1u);
  bool guest_seen = false;
  for (const Json::Value& e : waited) {
    if (e["type"] == "admission_requested") guest_seen = true;
  }
  EXPECT_TRUE(guest_seen) << waited;

  // After admit the guest is a participant; the denied one and the contact
  // whose join request was accepted are where they should be.
  std::vector<std::string> names;
  for (const Json::Value& p : by["list_participants"]["participants"]) {
    names.push_back(p["name"].asString());
    if (p["id"] == "p3") {
      EXPECT_EQ(p["privileges"].asString(), "spectator");
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Linus Torvalds"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Sam Lee"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Mo"), names.end());
  EXPECT_FALSE(by["deny_participant"]["admitted"].asBool());
  EXPECT_EQ(by["accept_contact"]["request"].asString(), "join_request");

  EXPECT_EQ(by["list_contacts"]["contacts"].size(), 2u);
  EXPECT_EQ(by["check_device"]["points"].size(), 6u);
  EXPECT_EQ(by["join_session"]["role"].asString(), "guest");

  // The contact list changes stay.
  Json::Value contacts = Tool("list_contacts", "{}")["structuredContent"];
  std::map<std::string, Json::Value> by_email;
  for (const Json::Value& c : contacts["contacts"]) {
    by_email[c["email"].asString()] = c;
  }
  EXPECT_EQ(by_email.count("edsger@example.com"), 0u);
  EXPECT_EQ(by_email["new@example.net"]["contact_status"].asString(),
            "pending");
  EXPECT_EQ(by_email["margaret@example.com"]["contact_status"].asString(),
            "added");
  EXPECT_EQ(by_email["alan@example.com"]["group"].asString(), "Friends");
  // request_to_join brings the user into Alan's session a moment later.
  platform::SleepMillis(2500);
  EXPECT_EQ(Kalmet({"session"}).out,
            "In a session hosted by Alan Turing\nParticipants: 4\n");
}

TEST_F(SimE2e, HostileClientsLeaveTheSimulatorServing) {
  const std::string frames[] = {
      std::string("\x06\0\0\0hello\0", 10),  // not JSON
      std::string("\xff\xff\xff\x7f", 4),    // a 2 GiB announcement
      std::string("\x40\0\0\0{\"id\"", 9),   // vanishes mid-frame
  };
  for (const std::string& bytes : frames) {
    platform::PipeHandle pipe;
    ASSERT_EQ(platform::PipeOpen(ControlPipeName(), &pipe),
              platform::PipeStatus::kOk);
    std::size_t written = 0;
    platform::PipeWrite(pipe, bytes.data(), bytes.size(), &written);
    platform::PipeClose(pipe);
    Kalmet({"status"});
  }
  // One that leaves in the middle of an events stream.
  Child events;
  ASSERT_TRUE(events.Start({KALMET_BINARY, "events"}));
  platform::SleepMillis(300);
  events.Wait(0);
  Kalmet({"mic", "on"});
  RunResult log = StopSim();
  EXPECT_EQ(log.exit_code, 0);
  EXPECT_NE(log.err.find("bad frame length 2147483647"), std::string::npos);
  EXPECT_NE(log.err.find("the frame is not a JSON object"), std::string::npos);
}

TEST_F(SimE2e, StopsCleanlyWithClientsConnected) {
  Child events;
  ASSERT_TRUE(events.Start({KALMET_BINARY, "events"}));
  platform::SleepMillis(300);
  RunResult sim = StopSim();
  EXPECT_EQ(sim.exit_code, 0);
  EXPECT_NE(sim.err.find("stopped"), std::string::npos);
  // The stream saw its connection end.
  RunResult stream = events.Wait(10000);
  EXPECT_EQ(stream.exit_code, 1);
  EXPECT_EQ(stream.err, "kalmet: The connection to Kalmet was lost\n");
  EXPECT_EQ(RunKalmet({"status"}).exit_code, 4);
}

TEST_F(SimE2e, RefusedAccessGivesExitCodeThree) {
  StopSim();
  StartSim({"--access", "denied", "--quiet"});
  RunResult r = Kalmet({"status"}, 3);
  EXPECT_EQ(r.err,
            "kalmet: The user did not allow this tool in the Kalmet "
            "app\n");
  RunResult sim = StopSim();
  EXPECT_EQ(sim.err, "");
}

TEST(SimE2eArgs, BadArgumentsAndScenariosAreRefused) {
  const std::string dir = UsePrivatePipeFolder();
  const std::string bad = dir + "/bad.json";
  std::ofstream(bad, std::ios::binary) << R"({"steps":[{"do":"dance"}]})";
  const std::vector<std::string> kCases[] = {
      {"--access", "maybe"},
      {"--resolution", "4000x100"},
      {"--resolution", "640"},
      {"--seed", "-1"},
      {"--heartbeat-ms"},
      {"--frobnicate", "1"},
      {"--scenario", dir + "/missing.json"},
      {"--scenario", bad},
  };
  for (const auto& words : kCases) {
    std::vector<std::string> argv = {KALMET_SIM_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    Child child;
    ASSERT_TRUE(child.Start(argv));
    RunResult r = child.Wait(10000);
    EXPECT_EQ(r.exit_code, 2) << words[0];
    EXPECT_EQ(r.err.rfind("kalmet-sim: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace kalmet::testing
