// The real kalmet binary against the real kalmet-sim: commands change the
// simulated meeting and the next command sees the change.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "control/framing.h"
#include "json/json_util.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "tests/child_runner.h"
#include "tests/fake_app.h"
#include "tests/script.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include "stb_image.h"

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

// Contacts who ring the user at once, and ask to join once the user hosts.
const char kContactsScenario[] = R"({
  "account": {"name": "Ada Lovelace", "email": "ada@example.com"},
  "contacts": [
    {"name": "Grace Hopper", "email": "grace@example.com", "group": "Team"},
    {"name": "Alan Turing", "email": "alan@example.com", "status": "in_call"},
    {"name": "Katherine Johnson", "email": "katherine@example.com",
     "status": "busy"},
    {"name": "Barbara Liskov", "email": "barbara@example.com"},
    {"name": "Frances Allen", "email": "frances@example.com"},
    {"name": "Sam Lee", "email": "sam.lee@example.com"},
    {"name": "Sam Lee", "email": "sam.lee@example.org", "online": false},
    {"name": "Margaret Hamilton", "email": "margaret@example.com",
     "contact_status": "approval"},
    {"name": "Edsger Dijkstra", "email": "edsger@example.com",
     "contact_status": "pending"}
  ],
  "participants": [{"name": "Grace Hopper", "email": "grace@example.com"}],
  "steps": [
    {"do": "contact_invitation", "contact": "katherine@example.com"},
    {"do": "contact_invitation", "contact": "alan@example.com"},
    {"when": "hosting", "do": "contact_join_request",
     "contact": "sam.lee@example.com"},
    {"when": "hosting", "do": "contact_join_request",
     "contact": "barbara@example.com"}
  ]
})";

// The text of the value at `path` in `v`, "<missing>" when there is none.
// Steps are separated by "/": a member, an array index, "key=text" for the
// first element whose member `key` reads `text`, or "#" for a count.
std::string At(const Json::Value& v, const std::string& path) {
  // Walks `path` one step at a time from the root, keeping a pointer into `v` so nothing is
  // copied. An empty path has no steps and gives the text of `v` itself. For example,
  // "participants/id=p3/privileges" first reads the member "participants", then the first array
  // element whose "id" reads "p3", then that element's "privileges".
  const Json::Value* at = &v;
  std::stringstream steps(path);
  std::string step;
  while (std::getline(steps, step, '/')) {
    const std::size_t eq = step.find('=');
    // "#" ends the walk at once, so any steps after it are ignored. A count is taken only of
    // arrays and objects, so "#" on a string or a number gives "<missing>".
    if (step == "#") {
      if (!at->isArray() && !at->isObject()) return "<missing>";
      return std::to_string(at->size());
    } else if (eq != std::string::npos && at->isArray()) {
      const std::string key = step.substr(0, eq), text = step.substr(eq + 1);
      const Json::Value* found = nullptr;
      // Every element is visited, but the `!found` guard keeps the first match, so a later element
      // with the same text never wins.
      for (const Json::Value& e : *at) {
        if (!found && JsonText(JsonMember(e, key.c_str())) == text) found = &e;
      }
      if (!found) return "<missing>";
      at = found;
    } else if (at->isArray() && !step.empty() &&
               step.find_first_not_of("0123456789") == std::string::npos) {
      // Reached only for an all-digit step on an array. The empty-step guard matters here because
      // find_first_not_of on "" also returns npos. On an object, a step such as "0" goes to the
      // member lookup instead.
      const Json::ArrayIndex i =
          static_cast<Json::ArrayIndex>(std::stoul(step));
      // The bound is checked first because the array is read through a const pointer. On a
      // four-element array, index 4 reads as "<missing>".
      if (i >= at->size()) return "<missing>";
      at = &(*at)[i];
    } else {
      // A null result ends the walk as "<missing>", so a member that holds JSON null reads the
      // same as one that is not there.
      at = &JsonMember(*at, step.c_str());
      if (at->isNull()) return "<missing>";
    }
  }
  // The final value goes through JsonText, so checks compare text: a numeric 320 passes the check
  // "= 320", and a boolean passes "= false".
  return JsonText(*at);
}

// The whole JSON lines of `out`; a line that is no JSON reads as null.
std::vector<Json::Value> JsonLines(const std::string& out) {
  // One entry per output line, in order, so an index into the result is also a line number of the
  // output.
  std::vector<Json::Value> lines;
  // Only text up to and including the last newline is parsed, so a line a running follower is
  // still writing is left out. With no newline at all, rfind gives npos, npos + 1 wraps to 0, and
  // nothing is parsed.
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    // A line that fails to parse still takes its place as a null value. This keeps positions in
    // step with the output lines, which ExpectEvent relies on when it counts the events it has
    // already seen.
    if (!ParseJsonStrict(line.data(), line.data() + line.size(), &v)) {
      v = Json::Value();
    }
    lines.push_back(v);
  }
  return lines;
}

// Checks "path = value; path = value" against `v`; says which failed.
std::string Mismatches(const Json::Value& v, const std::string& checks) {
  // Each failing check adds one line with its path, the text found and the text wanted. An empty
  // result means every check passed, and an empty `checks` passes at once.
  std::string failed;
  std::size_t start = 0;
  while (start < checks.size()) {
    // Checks are split only on "; ", so a value may end in a semicolon. For example, "message/text
    // = int x;; message/id = 3" splits after "int x;" into "message/text = int x;" and "message/id
    // = 3". A value cannot contain "; " itself.
    std::size_t end = checks.find("; ", start);
    if (end == std::string::npos) end = checks.size();
    const std::string check = checks.substr(start, end - start);
    const std::size_t eq = check.find(" = ");
    const std::string path = check.substr(0, eq);
    // A check without " = " compares its path with the empty text. "link = " also wants an empty
    // value, because nothing follows the separator.
    const std::string want =
        eq == std::string::npos ? "" : check.substr(eq + 3);
    const std::string got = At(v, path);
    if (got != want) {
      failed += path + " is \"" + got + "\", not \"" + want + "\"\n";
    }
    // Steps over the two characters of "; ". After the last check, `end` is the size, so `start`
    // runs past it and the loop stops.
    start = end + 2;
  }
  return failed;
}

// One command of a flow and what it must leave behind.
struct Row {
  // Empty `words` means no command runs and the row only waits for `event`, as the rows for
  // storyline events do.
  std::vector<std::string> words;  // none: only wait for `event`
  // The exit code the command must give. It also picks where `shows` is looked for: standard
  // output for 0, standard error for anything else.
  int code;
  // Matched as a substring, so the default "" always passes, and a long text such as the usage
  // file must appear whole.
  std::string shows = "";  // in standard output on success, else in errors
  std::vector<std::string> then = {};  // a command run with --json after it
  // With `then` empty, these checks apply to the command's own output, which must then be exactly
  // one JSON line.
  std::string checks = "";  // on the output of `then`, or of the command
  // The type is the text before the first space. Events of another type, or that fail the checks,
  // are passed over and cannot be matched by a later row.
  std::string event = "";   // "type" or "type checks", shown by events after
  // Given to the command as its standard input; "chat send -" reads its message from it.
  std::string input = "";
};

// The width and height of an image file that stb_image decodes whole.
std::pair<int, int> DecodedSize(const std::string& bytes) {
  // Asks stb_image for three channels, whatever the file holds. Only the width and height are
  // kept, and the pixels are freed at once.
  int w = 0, h = 0, n = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &w, &h, &n, 3);
  // An image that does not decode gives 0 by 0, which never equals the expected 320 by 200, so a
  // bad image shows up as a size mismatch.
  if (!pixels) return {0, 0};
  stbi_image_free(pixels);
  return {w, h};
}

// Reads the whole file in binary mode. A file that cannot be opened comes back as an empty string,
// which the guide and usage checks assert against.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One kalmet-sim on a private pipe folder for each test.
class SimE2e : public ::testing::Test {
 protected:
  // Every test starts with the default scenario and flags. Tests that need others stop this
  // simulator and start their own.
  void SetUp() override { StartSim({}); }
  void TearDown() override {
    // The simulator is stopped first. An events follower exits once its connection is lost, so
    // this lets the ten-second wait on `events_` return early.
    StopSim();
    if (events_) events_->Wait(10000);
  }

  void StartSim(const std::vector<std::string>& extra,
                const char* scenario_text = kScenario) {
    // The folder from UsePrivatePipeFolder also holds the scenario file and any screenshots a test
    // writes into `dir_`.
    dir_ = UsePrivatePipeFolder();
    const std::string scenario = dir_ + "/scenario.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator reads it.
    std::ofstream(scenario, std::ios::binary) << scenario_text;
    // A fixed seed, a 320x200 resolution, a 100 ms heartbeat and one-second device checks.
    // "--stop-on-eof" pairs with StopSim, which ends the simulator by closing its input.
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
    // `extra` goes after the defaults. McpRunsCallsSideBySide passes "--check-seconds 4" this way
    // and expects four-second checks, so the later value must win.
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>();
    // An ASSERT in a void helper leaves only StartSim. gtest still marks the test failed, and the
    // banner check below is skipped.
    ASSERT_TRUE(sim_->Start(argv));
    // The first line the simulator prints is its banner. Waiting for it means the control pipe is
    // being served before any command runs.
    const std::string banner = sim_->WaitForLines(1);
    ASSERT_NE(banner.find("serving Kalmet_Control_CP_"), std::string::npos)
        << banner;
  }
  // Ends the simulator as a person would and returns what it wrote.
  RunResult StopSim() {
    // With no simulator running, this gives an empty result. That lets TearDown call it after a
    // test has already stopped the simulator.
    if (!sim_) return RunResult();
    sim_->CloseInput();
    RunResult result = sim_->Wait(10000);
    // Clearing `sim_` makes the next StopSim do nothing, and lets StartSim put a new simulator in
    // its place.
    sim_.reset();
    return result;
  }

  // Runs kalmet; expects exit code `code`.
  RunResult Kalmet(const std::vector<std::string>& args, int code = 0) {
    RunResult r = RunKalmet(args);
    // EXPECT rather than ASSERT: a wrong exit code is reported with the command line and both
    // outputs, and the test goes on with the result.
    EXPECT_EQ(r.exit_code, code) << Words(args) << "\n" << r.out << r.err;
    return r;
  }
  static std::string Words(const std::vector<std::string>& args) {
    // Builds "kalmet a b c" for failure messages. Arguments are joined with single spaces and are
    // not quoted.
    std::string words = "kalmet";
    for (const std::string& a : args) words += " " + a;
    return words;
  }
  // One tools/call through "kalmet mcp"; gives the tool result.
  Json::Value Tool(const std::string& name, const std::string& arguments) {
    // Takes the single result from Tools, so a call that got no answer gives a null value rather
    // than failing here.
    return Tools({{name, arguments}})[0];
  }
  // Several calls in one "kalmet mcp" run, each written once the one before
  // is answered (calls written together run side by side); answers in order.
  std::vector<Json::Value> Tools(
      const std::vector<std::pair<std::string, std::string>>& calls) {
    Child child;
    EXPECT_TRUE(child.Start({KALMET_BINARY, "mcp"}, {}, OutputMode::kBinary));
    // The MCP handshake: "initialize" with id 0, then the "initialized" notification, which gets
    // no answer. After the handshake exactly one line is due: the answer to initialize.
    child.Write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                R"("protocolVersion":"2025-06-18","capabilities":{},)"
                R"("clientInfo":{"name":"t","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Call i is written only once i + 1 lines are out: the initialize answer plus the answers to
      // the calls before it. This keeps the calls one after the other and in the given order. For
      // example, the third call (i = 2) waits for three lines.
      child.WaitForLines(static_cast<int>(i) + 1, 60000);
      // Call ids start at 1, so id 0 stays with the initialize request.
      child.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                  R"(,"method":"tools/call","params":{"name":")" +
                  calls[i].first + R"(","arguments":)" + calls[i].second +
                  "}}\n");
    }
    // Waits for the last answer. Closing the input then lets "kalmet mcp" end, so Wait returns its
    // exit code and all of its output.
    child.WaitForLines(static_cast<int>(calls.size()) + 1, 60000);
    child.CloseInput();
    RunResult r = child.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, Json::Value> by_id;
    std::size_t start = 0;
    // The output is split on newlines and each answer is filed by its id. The initialize answer
    // lands under 0 and is never read.
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      Json::Value answer = J(r.out.substr(start, end - start));
      by_id[answer["id"].asInt()] = answer["result"];
      start = end + 1;
    }
    std::vector<Json::Value> results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Results come back in the order of `calls`. An id that got no answer reads as a null value,
      // because the map's operator[] inserts a default.
      results.push_back(by_id[static_cast<int>(i + 1)]);
    }
    return results;
  }
  // Unlike the parsing in Tools, text after the last newline is dropped, so only finished lines
  // are returned.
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

  // Restarts the simulator with another scenario.
  void RestartSim(const char* scenario_text) {
    // The old simulator is stopped before StartSim takes a new private folder and starts the new
    // one.
    StopSim();
    StartSim({}, scenario_text);
  }

  // Starts following every event from the first one, in JSON.
  void FollowEvents() {
    // "--since 0" replays every event from the first, so rows may wait for events that happened
    // before the follower connected. This must come before Play or ExpectEvent, which read
    // `events_`. `events_seen_` is never reset, so there is one follower per test.
    events_ = std::make_unique<Child>();
    ASSERT_TRUE(
        events_->Start({KALMET_BINARY, "--json", "events", "--since", "0"}));
  }
  // Waits until the events follower shows an event of the type that `wanted`
  // begins with, after the events looked at before; the rest of `wanted` are
  // checks that event must pass.
  void ExpectEvent(const std::string& wanted, const std::string& context) {
    const std::size_t space = wanted.find(' ');
    // With no space, npos makes substr take the whole text as the type and leaves the checks
    // empty, so any event of that type will do.
    const std::string type = wanted.substr(0, space);
    const std::string checks =
        space == std::string::npos ? "" : wanted.substr(space + 1);
    // Ten seconds in nanoseconds: 10000 ms times 1000000 ns per ms.
    const std::uint64_t deadline =
        platform::MonotonicNanos() + 10000ull * 1000000;
    std::string out;
    while (platform::MonotonicNanos() < deadline) {
      // Asks for one line more than already seen, waiting at most 500 ms. Because `events_seen_`
      // indexes from the start of the returned text, this relies on WaitForLines returning the
      // follower's whole output so far.
      out = events_->WaitForLines(static_cast<int>(events_seen_) + 1, 500);
      const std::vector<Json::Value> events = JsonLines(out);
      // Every event looked at is consumed, whether it matches or not. Rows must therefore name
      // events in the order the follower shows them; an event passed over here cannot satisfy a
      // later row.
      while (events_seen_ < events.size()) {
        const Json::Value& e = events[events_seen_++];
        // An empty check text passes, so a bare type matches the next event of that type.
        if (e["type"] == type && Mismatches(e, checks).empty()) return;
      }
    }
    // Reports the last output seen, so the failure shows every event that did come.
    ADD_FAILURE() << context << ": no event " << wanted << " in\n" << out;
  }

  // Runs the rows in order: each command's exit code and output, then its
  // check of the state (a moment is allowed for it), then its event.
  void Play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // The command line is the context of every message. A wait-only row reads as plain "kalmet".
      const std::string context = Words(row.words);
      if (!row.words.empty()) {
        // row.input becomes the command's standard input. For "chat send -", the trailing "\r\n\n"
        // of the input does not appear in the checked message text.
        RunResult r = RunKalmet(row.words, row.input);
        EXPECT_EQ(r.exit_code, row.code) << context << "\n" << r.out << r.err;
        // Failing commands are expected to write their message to standard error, so that is where
        // `shows` is searched when `code` is not 0.
        const std::string& shown = row.code == 0 ? r.out : r.err;
        EXPECT_NE(shown.find(row.shows), std::string::npos)
            << context << " shows:\n"
            << shown << "\nnot:\n"
            << row.shows;
        // Only without `then` are the checks applied to this command's own output, and that output
        // must be a single JSON line. The ASSERT leaves Play and skips every later row, since they
        // depend on this state.
        if (row.then.empty() && !row.checks.empty()) {
          std::vector<Json::Value> lines = JsonLines(r.out);
          ASSERT_EQ(lines.size(), 1u) << context << "\n" << r.out << r.err;
          EXPECT_EQ(Mismatches(lines[0], row.checks), "") << context;
        }
      }
      // Each row goes in this order: the command, then its state through ExpectState, then its
      // event. Each wait allows about ten seconds.
      if (!row.then.empty()) ExpectState(row.then, row.checks, context);
      if (!row.event.empty()) ExpectEvent(row.event, context);
    }
  }
  // Runs `words` with --json until its output passes `checks`, for up to ten
  // seconds.
  void ExpectState(std::vector<std::string> words, const std::string& checks,
                   const std::string& context) {
    // `words` is a copy, so putting "--json" in front leaves the caller's row unchanged.
    words.insert(words.begin(), "--json");
    std::string failed, out;
    // 50 tries with 200 ms sleeps between them give about ten seconds of waiting, plus the time
    // the commands themselves take.
    for (int tries = 0; tries < 50; ++tries) {
      if (tries > 0) platform::SleepMillis(200);
      RunResult r = RunKalmet(words);
      out = r.out + r.err;
      std::vector<Json::Value> lines = JsonLines(r.out);
      // Output that is not exactly one JSON line counts as a failure with its whole text, so the
      // final report shows what the command printed.
      failed = lines.size() == 1 ? Mismatches(lines[0], checks) : out;
      if (failed.empty()) return;
    }
    ADD_FAILURE() << context << ", then " << Words(words) << ":\n"
                  << failed << out;
  }
  // Every event the JSON follower saw is there in text too, in order.
  void ExpectTextEventsLikeJson() {
    // Takes the JSON follower's output as it is now, without waiting: zero lines, zero
    // milliseconds.
    const std::vector<Json::Value> json =
        JsonLines(events_->WaitForLines(0, 0));
    ASSERT_FALSE(json.empty());
    Child text;
    // A second follower, in text mode and also from event 0, should print the same events. It is
    // read until it has as many lines as the JSON follower had events, for at most ten seconds.
    ASSERT_TRUE(text.Start({KALMET_BINARY, "events", "--since", "0"}));
    const std::string out =
        text.WaitForLines(static_cast<int>(json.size()), 10000);
    std::istringstream lines(out);
    for (const Json::Value& e : json) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << "no text line for " << e;
      // Each text line must begin "[id] time type", with the same id, time and type as the JSON
      // event in the same place. Whatever follows the type is not compared.
      const std::string head = "[" + JsonText(e["id"]) + "] " +
                               e["time"].asString() + " " +
                               e["type"].asString();
      EXPECT_EQ(line.substr(0, head.size()), head) << e;
    }
  }

  // The private pipe folder of the current simulator. Tests also write screenshots into it.
  std::string dir_;
  // Null once StopSim has run, which is how StopSim knows it has nothing to stop.
  std::unique_ptr<Child> sim_;
  // The JSON events follower that FollowEvents starts. It stays null in tests that never call it,
  // which TearDown checks before waiting on it.
  std::unique_ptr<Child> events_;
  // How many events ExpectEvent has already looked at: an index into the follower's parsed lines.
  std::size_t events_seen_ = 0;
};

// The width and height in the IHDR chunk of a PNG given in Base64.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::string& base64) {
  // The standard Base64 alphabet; a character's position in it is its six-bit value.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  // Only the first 32 characters are decoded. 32 times 6 bits is 192 bits, the 24 bytes that hold
  // the PNG signature, the IHDR length and type, the width and the height.
  for (char c : base64.substr(0, 32)) {
    // Bits collect in `bits`, and whenever 8 or more are waiting, the top 8 of them become one
    // byte. At most 12 bits wait at a time, so the bits pushed off the top of the 32-bit word are
    // never ones still needed.
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if ((count += 6) >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Byte 0 of the PNG signature is not ASCII, so only bytes 1 to 3, "PNG", are compared. Bytes 12
  // to 15 must be the type of the first chunk, which the PNG standard requires to be IHDR.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    // Input that is too short, or that is not a PNG, gives 0 by 0, which fails the size comparison
    // in the test.
    return {0, 0};
  }
  // Reads four bytes as a big-endian unsigned number. Going through unsigned char keeps bytes
  // above 127 from sign-extending; the bytes 00 00 01 40 give 320.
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
  // IHDR data starts at byte 16, after the 8-byte signature, the 4-byte length and the 4-byte
  // type. The width sits at 16 and the height at 20.
  return {be32(16), be32(20)};
}

// Drives one simulated meeting from outside: status and mic before any session, then a meeting
// through MCP, chat with a live follower, captions and events, and the end of the session.
TEST_F(SimE2e, CommandLineReadsAndChangesTheSimulatedMeeting) {
  // The command-line tool and the simulated app each report their version on a line of their own.
  EXPECT_EQ(Kalmet({"version"}).out, "kalmet 3.7.2\nKalmet app 3.7.2-sim\n");
  EXPECT_EQ(Kalmet({"status"}).out,
            "Signed in as ada@example.com\nNot in a session\n");
  EXPECT_EQ(Kalmet({"status", "set", "busy"}).out, "Status busy\n");
  EXPECT_EQ(Lines(Kalmet({"--json", "status"}).out)[0]["status"].asString(),
            "busy");
  // An invalid status only has to give exit code 1 and an error that starts with "kalmet: ".
  EXPECT_EQ(Kalmet({"status", "set", "purple"}, 1).err.find("kalmet: "), 0u);
  EXPECT_EQ(Kalmet({"mic", "on"}).out, "Microphone on\n");
  EXPECT_EQ(Kalmet({"--json", "mic", "off"}).out, "{\"muted\":true}\n");
  EXPECT_EQ(Kalmet({"session"}).out, "Not in a session\n");
  // Exit code 5 is what commands that need a session give outside one, here and in the later
  // tests.
  EXPECT_EQ(Kalmet({"participants"}, 5).err,
            "kalmet: You are not in a session\n");
  EXPECT_EQ(Kalmet({"chat", "read"}, 5).err,
            "kalmet: You are not in a session\n");

  // A meeting through the MCP tool, since every later command needs one.
  Json::Value meeting = Tool("create_meeting", "{}");
  ASSERT_FALSE(meeting["isError"].asBool()) << meeting;
  EXPECT_EQ(Kalmet({"status"}).out,
            "Signed in as ada@example.com\nIn a session as host\n");
  // Four participants: the user, who hosts, and the three the scenario lists.
  EXPECT_EQ(Kalmet({"session"}).out, "Hosting a session\nParticipants: 4\n");
  Json::Value session = Lines(Kalmet({"--json", "session"}).out)[0];
  EXPECT_EQ(session["role"].asString(), "host");
  EXPECT_EQ(session["host"].asString(), "Ada Lovelace");
  Json::Value listed = Lines(Kalmet({"--json", "participants"}).out)[0];
  ASSERT_EQ(listed["participants"].size(), 4u);
  // The user comes first, so index 2 is the scenario's second participant, whose
  // "ai_screen_access" is false, and index 3 is the third, whose "ai_cards" is false.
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
  // Gives the follower time to connect before anything is sent.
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
    // Only messages whose text is the code that was sent are looked at; if there are several, the
    // last one decides.
    if (m["text"] == "int x = 1;") code_seen = m["code_block"].asBool();
  }
  EXPECT_TRUE(code_seen);
  // Waits for two lines; the check below only needs the message sent through the command line to
  // be among them.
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
  // Waits for up to ten lines or ten seconds; at least five are required below.
  std::string out = events.WaitForLines(10, 10000);
  std::vector<std::string> types;
  for (const Json::Value& e : Lines(out)) types.push_back(e["type"].asString());
  ASSERT_GE(types.size(), 5u) << out;
  // The first event of all is the status change made at the start of this test.
  EXPECT_EQ(types[0], "status_changed");
  EXPECT_NE(std::find(types.begin(), types.end(), "session_started"),
            types.end());
  // Admission requests come from the storyline's guests, who arrive once the user hosts.
  EXPECT_NE(std::find(types.begin(), types.end(), "admission_requested"),
            types.end());
  Child text_events;
  // Without "--since", this stream starts at its connection. The sleep lets it connect, so the mic
  // change below is its first line.
  ASSERT_TRUE(text_events.Start({KALMET_BINARY, "events"}));
  platform::SleepMillis(300);
  Kalmet({"mic", "on"});
  const std::string line = text_events.WaitForLines(1, 10000);
  // The line names the user, p1, with the new mic state.
  EXPECT_NE(line.find(" participant_changed p1 name=Ada Lovelace"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" mic=on"), std::string::npos) << line;

  // Ending the session ends the follower with exit code 0.
  ASSERT_FALSE(Tool("end_meeting", "{}")["isError"].asBool());
  // Ending the meeting through MCP ended the session, and with it the chat follower, which must
  // exit with code 0.
  EXPECT_EQ(follower.Wait(10000).exit_code, 0);
  EXPECT_EQ(Kalmet({"session"}).out, "Not in a session\n");
}

// Uses a simulator of its own with four-second device checks, so calls run side by side can be
// told by time from calls run one by one.
TEST_F(SimE2e, McpRunsCallsSideBySide) {
  StopSim();
  StartSim({"--check-seconds", "4"});
  Child mcp;
  ASSERT_TRUE(mcp.Start({KALMET_BINARY, "mcp"}, {}, OutputMode::kBinary));
  // Four device checks written together, then a ping.
  std::string input;
  // Four check requests and a ping go out in one write, with no waiting for answers in between.
  for (int id = 1; id <= 4; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"check_device"}})"
             "\n";
  }
  input += R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
           "\n";
  const auto start = std::chrono::steady_clock::now();
  mcp.Write(input);
  const std::string first = mcp.WaitForLines(1, 60000);
  // The ping is written last but answered first, so it does not wait behind the running checks.
  EXPECT_EQ(first, R"({"id":"p","jsonrpc":"2.0","result":{}})"
                   "\n");
  // Four check answers plus the ping make five lines.
  const std::string all = mcp.WaitForLines(5, 60000);
  // One after the other they would take 16 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12))
      << all;
  // Each of the five lines must parse as JSON; the ping takes the first place.
  std::vector<Json::Value> lines = Lines(all);
  ASSERT_EQ(lines.size(), 5u);
  std::vector<int> ids;
  // Index 0 is the ping. The rest are the checks, in whatever order they finished.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i]["result"]["isError"].asBool()) << lines[i];
    ids.push_back(lines[i]["id"].asInt());
  }
  // Sorted because the checks may finish in any order; each id from 1 to 4 must appear exactly
  // once.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<int>({1, 2, 3, 4}));
  RunResult r = mcp.Wait();
  EXPECT_EQ(r.exit_code, 0);
}

// One MCP run takes the session through these calls in order, each written after the previous one
// is answered, so later calls see what earlier ones changed.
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
  // One result per call. Missing answers would show here as null values rather than as a shorter
  // vector.
  ASSERT_EQ(r.size(), calls.size());
  std::map<std::string, Json::Value> by;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Only decline_contact is expected to fail; its error text is checked below.
    const bool expect_error = calls[i].first == "decline_contact";
    EXPECT_EQ(r[i]["isError"].asBool(), expect_error)
        << calls[i].first << ": " << r[i];
    by[calls[i].first] = r[i]["structuredContent"];
  }
  // Index 23 in `calls` is decline_contact. Its error comes as text in the first content block.
  EXPECT_EQ(r[23]["content"][0]["text"].asString(),
            "Grace Hopper has no invitation or join request ringing");
  // set_microphone with "on" true must leave "muted" false.
  EXPECT_FALSE(by["set_microphone"]["muted"].asBool());
  // The link asked for later is the one the meeting was created with.
  EXPECT_EQ(by["get_meeting_link"]["link"], by["create_meeting"]["link"]);
  EXPECT_EQ(by["get_session"]["role"].asString(), "host");
  EXPECT_EQ(by["read_chat"]["messages"][0]["text"].asString(), "from mcp");
  EXPECT_EQ(by["get_share"]["extras"][0]["label"].asString(),
            "Quarterly report.pdf - Document Viewer");

  // The screen: a PNG of the chosen resolution, after the text block.
  const Json::Value& screen = r[13];
  // Index 13 in `calls` is get_screen. Its content is a text block followed by the image block.
  ASSERT_EQ(screen["content"].size(), 2u);
  EXPECT_EQ(screen["content"][1]["mimeType"].asString(), "image/png");
  // The size is read from the PNG header in the Base64 data, and it must match the simulator's
  // "--resolution 320x200".
  EXPECT_EQ(PngSize(screen["content"][1]["data"].asString()),
            (std::pair<std::uint32_t, std::uint32_t>{320, 200}));
  EXPECT_EQ(by["get_screen"]["participant"].asString(), "p2");

  // The scenario's first participant answers. The one with "ai_cards" false is the one unreachable
  // participant.
  EXPECT_EQ(by["ask_participant"]["answers"][0]["name"].asString(),
            "Grace Hopper");
  EXPECT_EQ(by["ask_participant"]["unreachable"].size(), 1u);
  // Three scenario participants, one of whom takes no cards, so the card reaches two.
  EXPECT_EQ(by["notify_participant"]["delivered"].size(), 2u);

  // The storyline's events, from the first one on.
  const Json::Value& waited = by["wait_for_events"]["events"];
  ASSERT_GE(waited.size(), 1u);
  // With "since" 0, the first event returned has id 1.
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
    // restrict_participant made p3 a spectator earlier in the run.
    if (p["id"] == "p3") {
      EXPECT_EQ(p["privileges"].asString(), "spectator");
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Linus Torvalds"),
            names.end());
  // accept_contact let in the contact whose join request was ringing.
  EXPECT_NE(std::find(names.begin(), names.end(), "Sam Lee"), names.end());
  // The guest denied earlier never became a participant.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Mo"), names.end());
  EXPECT_FALSE(by["deny_participant"]["admitted"].asBool());
  EXPECT_EQ(by["accept_contact"]["request"].asString(), "join_request");

  // The query "sam" matches both contacts that share one name, which differ by email.
  EXPECT_EQ(by["list_contacts"]["contacts"].size(), 2u);
  // Six points, the same count the command line's check gives as "points/# = 6".
  EXPECT_EQ(by["check_device"]["points"].size(), 6u);
  // Joining after end_meeting makes the user a guest.
  EXPECT_EQ(by["join_session"]["role"].asString(), "guest");

  // The contact list changes stay.
  Json::Value contacts = Tool("list_contacts", "{}")["structuredContent"];
  std::map<std::string, Json::Value> by_email;
  for (const Json::Value& c : contacts["contacts"]) {
    by_email[c["email"].asString()] = c;
  }
  // remove_contact deleted this email. The address add_contact brought waits for approval,
  // approve_contact made the asking contact "added", and set_contact_group moved one contact to
  // "Friends".
  EXPECT_EQ(by_email.count("edsger@example.com"), 0u);
  EXPECT_EQ(by_email["new@example.net"]["contact_status"].asString(),
            "pending");
  EXPECT_EQ(by_email["margaret@example.com"]["contact_status"].asString(),
            "added");
  EXPECT_EQ(by_email["alan@example.com"]["group"].asString(), "Friends");
  // request_to_join brings the user into Alan's session a moment later.
  platform::SleepMillis(2500);
  // After leave_session, the request_to_join is accepted after a moment, which the 2.5-second
  // sleep covers. The user is then a guest in that contact's session.
  EXPECT_EQ(Kalmet({"session"}).out,
            "In a session hosted by Alan Turing\nParticipants: 4\n");
}

// Bad raw frames are written straight to the control pipe, each followed by a normal command that
// must still get an answer.
TEST_F(SimE2e, HostileClientsLeaveTheSimulatorServing) {
  // Each frame starts with four length bytes. The first announces 6 and carries 6 bytes that are
  // not a JSON object; the second announces the length the log later names, 2147483647; the third
  // announces 64 bytes and the client closes after 5.
  const std::string frames[] = {
      std::string("\x06\0\0\0hello\0", 10),  // not JSON
      std::string("\xff\xff\xff\x7f", 4),    // a 2 GiB announcement
      std::string("\x40\0\0\0{\"id\"", 9),   // vanishes mid-frame
  };
  for (const std::string& bytes : frames) {
    // All instances may be busy for a moment after the last client left:
    // wait for one, as every client does.
    platform::PipeHandle pipe;
    platform::PipeStatus opened = platform::PipeStatus::kBusy;
    // Up to 50 tries, each waiting at most 100 ms for a free instance: about five seconds in all.
    for (int i = 0; i < 50 && opened == platform::PipeStatus::kBusy; ++i) {
      opened = platform::PipeOpen(ControlPipeName(), &pipe);
      if (opened == platform::PipeStatus::kBusy) {
        platform::PipeWaitAvailable(ControlPipeName(), 100);
      }
    }
    // A pipe that is still busy after all the tries fails the test here, before any bytes are
    // written.
    ASSERT_EQ(opened, platform::PipeStatus::kOk);
    std::size_t written = 0;
    // The count written is not checked; the client closes right after, whatever got through.
    platform::PipeWrite(pipe, bytes.data(), bytes.size(), &written);
    platform::PipeClose(pipe);
    // Kalmet expects exit code 0, so the simulator must still answer a normal command after each
    // bad client.
    Kalmet({"status"});
  }
  // One that leaves in the middle of an events stream.
  Child events;
  ASSERT_TRUE(events.Start({KALMET_BINARY, "events"}));
  platform::SleepMillis(300);
  // The stream process is waited on with no time allowed, so it is gone before the next event is
  // made.
  events.Wait(0);
  // The mic change makes an event that the departed stream would have received.
  Kalmet({"mic", "on"});
  // Stopping the simulator returns its own exit code and log. They show that it carried on, and
  // the log names the bad length and the frame that is not a JSON object.
  RunResult log = StopSim();
  EXPECT_EQ(log.exit_code, 0);
  EXPECT_NE(log.err.find("bad frame length 2147483647"), std::string::npos);
  EXPECT_NE(log.err.find("the frame is not a JSON object"), std::string::npos);
}

// A follower stays connected while the simulator stops. The simulator must still exit cleanly, and
// the follower must report the lost connection.
TEST_F(SimE2e, StopsCleanlyWithClientsConnected) {
  Child events;
  ASSERT_TRUE(events.Start({KALMET_BINARY, "events"}));
  // Connected once it shows a change (under Wine a start can take seconds):
  // the stream begins at its connection, so change the mic until one shows.
  bool streaming = false;
  // Up to 40 mic changes, each followed by at most 500 ms of waiting: about twenty seconds. i % 2
  // alternates between on and off, so each command is a real change.
  for (int i = 0; i < 40 && !streaming; ++i) {
    Kalmet({"mic", i % 2 ? "off" : "on"});
    streaming = !events.WaitForLines(1, 500).empty();
  }
  ASSERT_TRUE(streaming) << "the events stream never connected";
  // Stopping with the stream still connected must still give exit code 0 and log "stopped".
  RunResult sim = StopSim();
  EXPECT_EQ(sim.exit_code, 0);
  EXPECT_NE(sim.err.find("stopped"), std::string::npos);
  // The stream saw its connection end.
  RunResult stream = events.Wait(10000);
  // The stream reports the lost connection with exit code 1 and a single line of error.
  EXPECT_EQ(stream.exit_code, 1);
  EXPECT_EQ(stream.err, "kalmet: The connection to Kalmet was lost\n");
  // With no simulator at all, a command gives exit code 4.
  EXPECT_EQ(RunKalmet({"status"}).exit_code, 4);
}

TEST_F(SimE2e, RefusedAccessGivesExitCodeThree) {
  StopSim();
  // "--access denied" makes the simulator refuse the tool, and "--quiet" keeps its error output
  // empty, as checked at the end.
  StartSim({"--access", "denied", "--quiet"});
  // Refused access gives exit code 3.
  RunResult r = Kalmet({"status"}, 3);
  EXPECT_EQ(r.err,
            "kalmet: The user did not allow this tool in the Kalmet "
            "app\n");
  RunResult sim = StopSim();
  EXPECT_EQ(sim.err, "");
}

TEST_F(SimE2e, AccountAndToolCommands) {
  FollowEvents();
  // The usage text and the agents guide are expected in full and come from files in the source
  // tree. An empty text would match any output as a substring, hence the asserts below.
  const std::string usage = FileText(KALMET_SOURCE_DIR "/tests/data/usage.txt");
  const std::string guide =
      FileText(KALMET_SOURCE_DIR "/tests/data/agents_guide.txt");
  ASSERT_FALSE(usage.empty());
  ASSERT_FALSE(guide.empty());
  // The three "check" rows each look for a different part of the same report. The JSON row reads
  // the finding of the point whose id is "encoding": its args 1 and 2 must be the simulator's 320
  // and 200.
  Play({
      {{"help"}, 0, usage},
      {{"version"}, 0, "kalmet 3.7.2\nKalmet app 3.7.2-sim\n"},
      {{"--json", "version"}, 0, "", {}, "cli = 3.7.2; app = 3.7.2-sim"},
      {{"agents"}, 0, guide},
      {{"--json", "agents"}, 0, "", {}, "guide = " + guide},
      {{"--json", "status", "set", "away"},
       0,
       "",
       {},
       "status = away",
       "status_changed status = away"},
      {{"status", "set", "invisible"},
       0,
       "Status invisible\n",
       {"status"},
       "status = invisible",
       "status_changed status = invisible"},
      {{"--json", "status", "set", "purple"},
       1,
       "",
       {},
       "error/code = invalid_status"},
      {{"mic", "on"},
       0,
       "Microphone on\n",
       {"status"},
       "muted = false",
       "mic_changed muted = false"},
      {{"--json", "mic", "off"}, 0, "", {"status"}, "muted = true"},
      {{"check"},
       0,
       "Checking this device, it takes about ten seconds...\n\n"
       "Permissions: passed\n"
       "  Kalmet has what it needs from the system.\n"},
      {{"check"},
       0,
       "\nNetwork: to watch\n"
       "  2 of the 3 relays were reached. Not reached: "
       "relay3.kalmet.example:443.\n"},
      {{"check"},
       0,
       "\nThis device can take part in a session, with the points above to "
       "watch.\nIf support asks, give them this code: SIM-"},
      {{"--json", "check"},
       0,
       "",
       {},
       "verdict = watch; points/# = 6; points/id=encoding/findings/0/args/1 = "
       "320; points/id=encoding/findings/0/args/2 = 200; limited = false"},
      // In a session the status shows the call and cannot be set.
      {{"meeting", "create"}, 0, "", {"status"}, "status = in_call"},
      {{"status", "set", "busy"},
       1,
       "kalmet: The status shows in_call during a session and changes once "
       "it ends\n"},
      {{"mic", "on"},
       0,
       "Microphone on\n",
       {"participants"},
       "participants/id=p1/mic = on",
       "participant_changed participant/id = p1; participant/mic = on"},
  });
  // Runs after the rows, so the text events are compared with every JSON event the rows waited
  // for.
  ExpectTextEventsLikeJson();
}

// Covers hosting, admitting, denying and restricting, leaving, ending, and joining as a guest
// through the link forms the app accepts.
TEST_F(SimE2e, MeetingJoinLeaveAndParticipantCommands) {
  FollowEvents();
  // The server of the simulated app. A link on another server is refused at the end.
  const std::string server = "https://meet.kalmet.example";
  // After one guest is admitted, "waiting/# = 1" shows the other still waiting. After the deny,
  // "participants/# = 5" is the four at the start plus the one admitted.
  Play({
      {{"meeting", "link"},
       1,
       "kalmet: no meeting, create one with kalmet meeting create\n"},
      {{"--json", "meeting", "link"}, 0, "", {}, "active = false; link = "},
      {{"meeting", "create"},
       0,
       server + "/meet/",
       {"session"},
       "active = true; role = host; host = Ada Lovelace",
       "session_started role = host"},
      {{"session"}, 0, "Hosting a session\nParticipants: 4\n"},
      // The storyline's guests wait to be let in.
      {{}, 0, "", {}, "", "admission_requested participant/name = Mo"},
      {{"participant", "admit", "Linus Torvalds"},
       0,
       "Linus Torvalds is admitted\n",
       {"participants"},
       "participants/name=Linus Torvalds/privileges = user; waiting/# = 1",
       "participant_joined participant/name = Linus Torvalds"},
      {{"--json", "participant", "deny", "mo@x.org"},
       0,
       "",
       {},
       "name = Mo; admitted = false"},
      {{"--json", "participants"},
       0,
       "",
       {},
       "waiting/# = 0; participants/name=Mo = <missing>; participants/# = 5"},
      {{"participant", "admit", "Mo"}, 1, "kalmet: No guest waiting is Mo\n"},
      {{"participant", "restrict", "p3", "--to", "spectator"},
       0,
       "p3 is now spectator\n",
       {"participants"},
       "participants/id=p3/privileges = spectator",
       "participant_changed participant/id = p3; participant/privileges = "
       "spectator"},
      {{"--json", "participant", "restrict", "Linus Torvalds", "--to",
        "spectator"},
       0,
       "",
       {},
       "name = Linus Torvalds; privileges = spectator",
       "participant_changed participant/name = Linus Torvalds; "
       "participant/privileges = spectator"},
      {{"participants"},
       0,
       "Alan Turing [p3]: spectator, mic off\n"
       "Katherine Johnson [p4]: spectator, mic on, screen open to AI apps\n"
       "Linus Torvalds [p5]: spectator, mic on, screen open to AI apps\n"},
      {{"participant", "restrict", "p4", "--to", "user"},
       1,
       "kalmet: Katherine Johnson is a spectator: rights are only lowered, "
       "never raised\n"},
      {{"--json", "participant", "restrict", "Nobody", "--to", "user"},
       1,
       "",
       {},
       "error/code = not_found"},
      {{"--json", "meeting", "create"}, 0, "", {}, "active = true"},
      {{"leave"},
       0,
       "Left the session\n",
       {"session"},
       "active = false",
       "session_ended role = host"},
      {{"leave"}, 5, "kalmet: You are not in a session\n"},
      {{"meeting", "end"}, 5, "kalmet: You are not in a session\n"},
  });
  // The meeting outlives the session it held: its link brings the host back.
  const std::string link = RunKalmet({"meeting", "link"}).out;
  // rfind at position 0 checks that the link starts with the meeting prefix.
  ASSERT_EQ(link.rfind(server + "/meet/", 0), 0u) << link;
  // Creating again hands back the same link, because the meeting still exists.
  EXPECT_EQ(RunKalmet({"meeting", "create"}).out, link);
  // Rights are only lowered, and only the host may admit or end. A guest must leave before joining
  // elsewhere or creating a meeting.
  Play({
      {{"meeting", "end"}, 0, "Meeting ended\n", {"session"}, "active = false"},
      {{"join", server + "/meet/abc123"},
       0,
       "Joining the session\n",
       {"session"},
       "role = guest; host = Grace Hopper"},
      {{"--json", "meeting", "end"}, 1, "", {}, "error/code = not_hosting"},
      {{"participant", "admit", "Linus Torvalds"},
       1,
       "kalmet: Only the host can do this: Grace Hopper hosts this session\n"},
      {{"meeting", "create"},
       1,
       "kalmet: You are a guest in a session: leave it before creating a "
       "meeting\n"},
      {{"join", "kalmet:meet?token=abc123"},
       1,
       "kalmet: Leave the session you are in first\n"},
      {{"session"},
       0,
       "In a session hosted by Grace Hopper\nParticipants: 4\n"},
      {{"--json", "leave"},
       0,
       "",
       {},
       "left = true; ended_for_everyone = false",
       "session_ended role = guest"},
      {{"--json", "join", "kalmet:join?uid=u1001&invite=tok123"},
       0,
       "",
       {},
       "role = guest; host = Alan Turing",
       "session_started role = guest"},
      {{"participants"}, 0, "Alan Turing (host) [p3]: host, mic off\n"},
      {{"leave"}, 0, "Left the session\n"},
      {{"join", "https://elsewhere.example/meet/abc123"},
       1,
       "kalmet: https://elsewhere.example is not the server of this Kalmet "
       "app, which is " +
           server + "\n"},
      {{"--json", "meeting", "link"}, 0, "", {}, "active = false"},
  });
  // Compares the text stream with the JSON stream over both Play runs of this test.
  ExpectTextEventsLikeJson();
}

TEST_F(SimE2e, ChatTranscriptAndCards) {
  FollowEvents();
  // The chat and caption followers below need a session to follow.
  Kalmet({"meeting", "create"});
  // Followers of the chat and the captions, live until the session ends.
  Child chat, captions;
  // Both followers run until the session ends at the last row, then exit on their own.
  ASSERT_TRUE(
      chat.Start({KALMET_BINARY, "--json", "chat", "read", "--follow"}));
  ASSERT_TRUE(captions.Start({KALMET_BINARY, "transcript", "--follow"}));
  // Message ids: the storyline's message is 1, the one from standard input 2, the code block 3.
  // "--since" shows only later ids, so "--since 2" gives the code block alone. "ask all" without
  // "--all-answers" prints only the acceptance; with it, both answers come back within the
  // ten-second timeout.
  Play({
      {{}, 0, "", {}, "", "chat message/text = Hello from Grace"},
      {{"chat", "send", "-"},
       0,
       "",
       {"chat", "read"},
       "messages/text=from standard input/from_cli = true; "
       "messages/text=from standard input/me = true",
       "chat message/text = from standard input",
       "from standard input\r\n\n"},
      {{"--json", "chat", "send", "--code", "int x;"},
       0,
       "",
       {},
       "message/code_block = true; message/text = int x;; message/id = 3",
       "chat message/id = 3"},
      {{"chat", "read", "--since", "1"},
       0,
       " Ada Lovelace (you) via CLI: from standard input\n"},
      {{"--json", "chat", "read", "--since", "2"},
       0,
       "",
       {},
       "messages/# = 1; messages/0/text = int x;"},
      {{"transcript"}, 0, " Grace Hopper: Welcome, everyone.\n"},
      {{"--json", "transcript", "--since", "1"},
       0,
       "",
       {},
       "captions_on = true; captions/# = 0"},
      // Answers come from the simulated participants after a moment.
      {{"ask", "all", "Ready?"},
       0,
       "Grace Hopper [p2]: accepted\n"
       "1 participant(s) do not take cards from AI apps\n"},
      {{"--json", "ask", "all", "Ready now?", "--all-answers", "--timeout",
        "10"},
       0,
       "",
       {},
       "answers/# = 2; answers/id=p2/answer = accept; answers/id=p3/answer = "
       "refuse; unanswered/# = 0; unreachable/0/name = Katherine Johnson"},
      {{"ask", "p3", "Sure?"}, 0, "Alan Turing [p3]: refused\n"},
      {{"--json", "ask", "p4", "Hello?"},
       0,
       "",
       {},
       "delivered/# = 0; unreachable/0/id = p4; answers/# = 0"},
      {{"ask", "p9", "Anyone?"},
       1,
       "kalmet: No participant has the id p9: see kalmet participants\n"},
      {{"notify", "all", "Break in five"},
       0,
       "Shown to 2 participant(s)\n"
       "1 participant(s) do not take cards from AI apps\n"},
      {{"--json", "notify", "p2", "Thanks"},
       0,
       "",
       {},
       "delivered/0/name = Grace Hopper; unreachable/# = 0"},
      {{"notify", "p1", "Me?"}, 1, "kalmet: You cannot send yourself a card\n"},
      {{"--json", "meeting", "end"},
       0,
       "",
       {},
       "ended = true",
       "session_ended role = host"},
  });
  // Both followers end with the session, having printed what came.
  RunResult followed = chat.Wait(10000);
  // A follower that ends with the session exits with code 0.
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  std::vector<std::string> texts;
  // The chat follower printed one JSON line per message, in the order they arrived.
  for (const Json::Value& m : JsonLines(followed.out)) {
    texts.push_back(m["text"].asString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello from Grace",
                                             "from standard input", "int x;"}))
      << followed.out;
  RunResult transcript = captions.Wait(10000);
  // The caption follower also ends with code 0 once the session ends.
  EXPECT_EQ(transcript.exit_code, 0) << transcript.err;
  // One line: the storyline's only caption, and nothing for other events.
  EXPECT_EQ(std::count(transcript.out.begin(), transcript.out.end(), '\n'), 1)
      << transcript.out;
  EXPECT_NE(transcript.out.find(" Grace Hopper: Welcome, everyone.\n"),
            std::string::npos)
      << transcript.out;
  // Runs after both followers have ended, and compares the text stream with every JSON event seen.
  ExpectTextEventsLikeJson();
}

// Covers choosing a share before and during a session, extra shares, stopping them, and screen
// grabs in several formats and of several participants.
TEST_F(SimE2e, ShareAndScreenCommands) {
  FollowEvents();
  // Before the meeting, the share is set but "presenting" stays false; once a meeting exists it
  // becomes true. A storyline participant's extra is s1, so the user's extras are numbered from
  // s2.
  Play({
      {{"share"}, 0, "Sharing no screen\n"},
      {{"share", "sources"},
       0,
       "screen 0: Built-in display, 320x200, primary\n"
       "screen 1: DELL U2723QE, 320x200\n"
       "window 4242: Quarterly report.pdf - Document Viewer\n"},
      {{"--json", "share", "sources"},
       0,
       "",
       {},
       "screens/# = 2; screens/1/width = 320; windows/id=5151/title = Inbox - "
       "Mail; picked_by_system = false"},
      {{"share", "set", "screen", "1"},
       0,
       "Sharing screen 1\n",
       {"share"},
       "main/kind = screen; main/source = 1; presenting = false",
       "share_changed main/title = DELL U2723QE"},
      {{"share"},
       0,
       "Main share: DELL U2723QE (screen 1), not shown to anyone yet\n"},
      {{"share", "add", "window", "4242"},
       5,
       "kalmet: You are not in a session\n"},
      {{"meeting", "create"}, 0, "", {"share"}, "presenting = true"},
      {{"--json", "share", "set", "screen", "any"},
       0,
       "",
       {},
       "main/follow_mouse = true; main/kind = screen"},
      {{"share"},
       0,
       "Main share: any screen, following the mouse, now Built-in display "
       "(screen 0)\n"},
      {{"share", "set", "window", "5151"},
       0,
       "Sharing window 5151\n",
       {"share"},
       "main/kind = window; main/title = Inbox - Mail; main/follow_mouse = "
       "false"},
      {{"share", "add", "window", "4242"},
       0,
       "Shared beside the main share as s2\n",
       {"participants"},
       "participants/id=p1/shares/0/id = s2",
       "share_changed extras/0/id = s2"},
      {{"--json", "share", "add", "screen", "0"},
       0,
       "",
       {},
       "id = s3; extras/# = 2; extras/1/label = Built-in display"},
      {{"share"},
       0,
       "Main share: Inbox - Mail (window 5151)\n"
       "Also shared [s2]: window Quarterly report.pdf - Document Viewer\n"
       "Also shared [s3]: screen Built-in display\n"},
      {{"participants"},
       0,
       "Ada Lovelace (host) (you) [p1]: host, mic off, screen open to AI "
       "apps, also shares [s2] window Quarterly report.pdf - Document Viewer, "
       "also shares [s3] screen Built-in display\n"},
      {{"share", "stop", "s2"},
       0,
       "Stopped\n",
       {"share"},
       "extras/# = 1; extras/0/id = s3; main/kind = window"},
      {{"share", "stop", "s2"},
       1,
       "kalmet: You share nothing as s2: see kalmet share\n"},
      {{"share", "set", "screen", "7"},
       1,
       "kalmet: No screen 7: see kalmet share sources\n"},
      {{"--json", "share", "stop"},
       0,
       "",
       {},
       "main/kind = none; extras/# = 0",
       "share_changed main/kind = none"},
      // Hosting, the user's own screen is not served; closed ones neither.
      {{"screen", "-o", dir_ + "/mine.png"},
       1,
       "kalmet: Your own screen is not served: name another participant with "
       "--participant\n"},
      {{"--json", "screen", "-o", dir_ + "/closed.png", "--participant", "p3"},
       1,
       "",
       {},
       "error/code = screen_closed"},
      {{"screen", "-o", dir_ + "/none.png", "--share", "s9"},
       1,
       "kalmet: Nobody shares s9\n"},
  });
  // Compares the text stream with every JSON event the share rows waited for.
  ExpectTextEventsLikeJson();

  // Frames decode to the simulator's resolution, whatever the format and
  // whoever's share.
  struct Shot {
    std::vector<std::string> words;
    // The file the image lands in. It is empty when no "-o" is given and the image comes on
    // standard output.
    std::string file;
    std::string json = "";  // checks on the JSON line, in JSON mode
  };
  // A PNG to a file, a JPEG found by participant name, another participant's extra share as PNG in
  // a file with no image extension, and a JPEG on standard output.
  const Shot shots[] = {
      {{"screen", "-o", dir_ + "/grace.png", "--participant", "p2"},
       dir_ + "/grace.png"},
      {{"--json", "screen", "-o", dir_ + "/grace.jpg", "--participant",
        "Grace Hopper"},
       dir_ + "/grace.jpg",
       "format = jpg; width = 320; height = 200; participant = p2"},
      {{"--json", "screen", "-o", dir_ + "/extra.img", "--share", "s1",
        "--format", "png"},
       dir_ + "/extra.img",
       "format = png; participant = p2"},
      {{"screen", "--participant", "p2", "--format", "jpg"}, ""},
  };
  for (const Shot& shot : shots) {
    // Binary output mode keeps the image bytes of the last shot intact on standard output.
    RunResult r = RunKalmet(shot.words, "", {}, OutputMode::kBinary);
    ASSERT_EQ(r.exit_code, 0) << Words(shot.words) << "\n" << r.err;
    if (!shot.json.empty()) {
      const std::vector<Json::Value> lines = JsonLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << r.out;
      EXPECT_EQ(Mismatches(lines[0], shot.json), "") << Words(shot.words);
    }
    // The image is read from the named file, or from standard output when there is none.
    const std::string image = shot.file.empty() ? r.out : FileText(shot.file);
    EXPECT_EQ(DecodedSize(image), (std::pair<int, int>{320, 200}))
        << Words(shot.words);
  }
  // A guest's screen command shows the host's main share by default.
  Kalmet({"leave"});
  // The user is now a guest, so the screen command with no participant shows the host's main
  // share.
  Kalmet({"join", "https://meet.kalmet.example/meet/abc123"});
  Kalmet({"screen", "-o", dir_ + "/host.png"});
  EXPECT_EQ(DecodedSize(FileText(dir_ + "/host.png")),
            (std::pair<int, int>{320, 200}));
}

TEST_F(SimE2e, ContactCommands) {
  // This test needs contacts who ring at once, so the default simulator is replaced.
  RestartSim(kContactsScenario);
  FollowEvents();
  // Count example: the scenario lists nine contacts, two adds bring eleven, and one removal leaves
  // "contacts/# = 10". "NEW@" is refused as already a contact, so emails are compared without
  // case, just as "--query SAM" finds both matching contacts.
  Play({
      {{"contacts"},
       0,
       "Grace Hopper <grace@example.com> [Team]: available\n"
       "Alan Turing <alan@example.com>: in_call\n"
       "Katherine Johnson <katherine@example.com>: busy\n"
       "Barbara Liskov <barbara@example.com>: available\n"
       "Frances Allen <frances@example.com>: available\n"
       "Sam Lee <sam.lee@example.com>: available\n"
       "Sam Lee <sam.lee@example.org>: offline\n"
       "Margaret Hamilton <margaret@example.com>: asks to be a contact\n"
       "Edsger Dijkstra <edsger@example.com>: waiting for their approval\n"},
      {{"--json", "contacts", "--query", "SAM"},
       0,
       "",
       {},
       "contacts/# = 2; contacts/1/email = sam.lee@example.org; "
       "contacts/1/online = false"},
      {{"contacts", "--query", "nobody"}, 0, "No contact\n"},
      // Two contacts ring the user from the start.
      {{}, 0, "", {}, "", "contact_invitation contact/name = Alan Turing"},
      {{"contact", "decline", "Alan Turing"},
       0,
       "Declined the invitation of Alan Turing\n",
       {"session"},
       "active = false"},
      {{"--json", "contact", "accept", "katherine@example.com"},
       0,
       "",
       {},
       "request = invitation; accepted = true; name = Katherine Johnson",
       "session_started role = guest"},
      {{"session"},
       0,
       "In a session hosted by Katherine Johnson\nParticipants: 3\n",
       {},
       "",
       "participant_joined participant/name = Katherine Johnson; "
       "participant/privileges = host; participant/email = "
       "katherine@example.com"},
      {{"contact", "join", "alan@example.com"},
       1,
       "kalmet: Leave the session you are in first\n"},
      {{"leave"}, 0, "Left the session\n"},
      {{"--json", "contact", "join", "Katherine Johnson"},
       1,
       "",
       {},
       "error/code = not_in_session; error/message = Katherine Johnson is "
       "not in a session"},
      {{"contact", "join", "alan@example.com"},
       0,
       "Asked to join, you join if alan@example.com accepts\n",
       {"session"},
       "active = true; host = Alan Turing"},
      {{"--json", "leave"}, 0, "", {}, "left = true"},
      // Outside a session, an invitation is a voice call.
      {{"contact", "invite", "Frances Allen"},
       0,
       "Invited Frances Allen to a voice call, the invitation rings for a "
       "minute\n"},
      {{"contact", "cancel", "frances@example.com"},
       0,
       "Invitation cancelled\n"},
      {{"--json", "contact", "cancel", "frances@example.com"},
       1,
       "",
       {},
       "error/code = no_invitation"},
      {{"contact", "invite", "sam.lee@example.org"},
       1,
       "kalmet: Sam Lee is offline\n"},
      {{"contact", "invite", "Edsger Dijkstra"},
       1,
       "kalmet: Edsger Dijkstra has not approved you as a contact\n"},
      // Hosting: the invited contact comes in; two contacts ask to join.
      {{"meeting", "create"}, 0, "", {}, "", "session_started role = host"},
      {{}, 0, "", {}, "", "contact_join_request contact/name = Barbara Liskov"},
      {{"--json", "contact", "invite", "frances@example.com"},
       0,
       "",
       {},
       "voice_only = false; name = Frances Allen",
       "participant_joined participant/name = Frances Allen"},
      {{"contact", "accept", "sam.lee@example.com"},
       0,
       "Let in Sam Lee\n",
       {"participants"},
       "participants/email=sam.lee@example.com/name = Sam Lee",
       "participant_joined participant/email = sam.lee@example.com"},
      {{"--json", "contact", "decline", "Barbara Liskov"},
       0,
       "",
       {"participants"},
       "participants/name=Barbara Liskov = <missing>; participants/# = 4"},
      {{"contact", "decline", "Sam Lee"},
       1,
       "kalmet: 2 contacts are named Sam Lee, give the email\n"},
      {{"contact", "accept", "grace@example.com"},
       1,
       "kalmet: Grace Hopper has no invitation or join request ringing\n"},
      // The contact list.
      {{"contact", "add", "new@example.net"},
       0,
       "Asked new@example.net to be a contact\n",
       {"contacts", "--query", "new@"},
       "contacts/# = 1; contacts/0/contact_status = pending",
       "contact_added contact/email = new@example.net"},
      {{"--json", "contact", "add", "NEW@example.net"},
       1,
       "",
       {},
       "error/code = already_contact"},
      {{"--json", "contact", "add", "ann@example.net"},
       0,
       "",
       {},
       "email = ann@example.net; contact_status = pending"},
      {{"contacts", "--query", "example.net"},
       0,
       "new <new@example.net>: waiting for their approval\n"
       "ann <ann@example.net>: waiting for their approval\n"},
      {{"contact", "approve", "Margaret Hamilton"},
       0,
       "Margaret Hamilton is now a contact\n",
       {"contacts", "--query", "margaret"},
       "contacts/0/contact_status = added",
       "contact_status_changed contact/email = margaret@example.com"},
      {{"--json", "contact", "approve", "margaret@example.com"},
       1,
       "",
       {},
       "error/code = not_asking"},
      {{"contact", "remove", "edsger@example.com"},
       0,
       "edsger@example.com removed from the contacts\n",
       {"contacts"},
       "contacts/email=edsger@example.com = <missing>; contacts/# = 10",
       "contact_removed contact/email = edsger@example.com"},
      {{"--json", "contact", "remove", "Barbara Liskov"},
       0,
       "",
       {"contacts"},
       "contacts/name=Barbara Liskov = <missing>"},
      {{"contact", "group", "Alan Turing", "Friends"},
       0,
       "Alan Turing is in Friends\n",
       {"contacts"},
       "contacts/email=alan@example.com/group = Friends"},
      {{"--json", "contact", "group", "grace@example.com", ""},
       0,
       "",
       {},
       "group = ; name = Grace Hopper"},
      {{"contact", "group", "Katherine Johnson", ""},
       0,
       "Katherine Johnson is in no group\n"},
      {{"contacts", "--query", "a"},
       0,
       "Grace Hopper <grace@example.com>: available\n"
       "Alan Turing <alan@example.com> [Friends]: in_call\n"},
      {{"contact", "group", "nobody@example.com", "X"},
       1,
       "kalmet: No contact is nobody@example.com\n"},
  });
  // Compares the text stream with the JSON events of every contact row.
  ExpectTextEventsLikeJson();
}

// Each bad command line or scenario must make kalmet-sim stop with exit code 2 and an error that
// starts with "kalmet-sim: ".
TEST(SimE2eArgs, BadArgumentsAndScenariosAreRefused) {
  // Used only for a folder to hold the scenario files; no simulator is started here.
  const std::string dir = UsePrivatePipeFolder();
  const std::string bad = dir + "/bad.json";
  // A scenario whose step has an unknown "do".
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
  // Each run gets only these words, none of the fixture's default flags.
  for (const auto& words : kCases) {
    std::vector<std::string> argv = {KALMET_SIM_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    Child child;
    ASSERT_TRUE(child.Start(argv));
    RunResult r = child.Wait(10000);
    // The first word names the failing case in the message.
    EXPECT_EQ(r.exit_code, 2) << words[0];
    EXPECT_EQ(r.err.rfind("kalmet-sim: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace kalmet::testing
