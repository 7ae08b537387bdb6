#include "tests/fake_app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "control/control_client.h"
#include "control/framing.h"
#include "json/json_util.h"
#include "platform/env.h"

namespace kalmet::testing {
namespace {

// Twenty seconds: the limit for waiting on the tool's close or on a file.
constexpr int kPatienceMs = 20000;

// Turns each pair of hex digits into a byte, so "0aff" gives 0x0a, 0xff; an odd trailing digit is
// dropped.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A file counts as present once it can be opened for reading.
bool FileExists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

// Waits for the tool to close its end; false when it kept it open.
bool AwaitClose(platform::PipeHandle pipe, int patience_ms) {
  // Reads and discards whatever the tool still sends until the deadline; the first read status
  // other than ok or timed-out counts as the close. Each read is given only the time left, so a
  // read started with 1500 ms left may take 1500 ms.
  std::uint8_t sink[4096];
  const std::uint64_t deadline =
      platform::MonotonicNanos() +
      static_cast<std::uint64_t>(patience_ms) * 1000000u;
  for (;;) {
    std::uint64_t now = platform::MonotonicNanos();
    if (now >= deadline) return false;
    std::size_t got = 0;
    platform::PipeStatus status = platform::PipeReadWithin(
        pipe, sink, sizeof sink,
        static_cast<std::int64_t>((deadline - now) / 1000000), &got);
    if (status == platform::PipeStatus::kTimedOut) return false;
    if (status != platform::PipeStatus::kOk) return true;
  }
}

}  // namespace

// The exact hello the tool must send first: id "1", this build's tool version and protocol 1.
Json::Value HelloRequest() {
  Json::Value args(Json::objectValue);
  args["client_version"] = kToolVersion;
  args["protocol"] = 1;
  return RequestEnvelope("1", "hello", args);
}

// Wraps a command in the version-1 envelope; null args become an empty object, so the envelope
// always carries an args object.
Json::Value RequestEnvelope(const std::string& id, const std::string& command,
                            const Json::Value& args) {
  Json::Value envelope(Json::objectValue);
  envelope["v"] = 1;
  envelope["id"] = id;
  envelope["cmd"] = command;
  envelope["args"] = args.isNull() ? Json::Value(Json::objectValue) : args;
  return envelope;
}

// Points the pipe location at a fresh temporary folder and clears XDG_RUNTIME_DIR, so one test's
// app and kalmet runs meet in their own folder; the tests call it before starting the app.
std::string UsePrivatePipeFolder() {
  // On Windows pipes have no folder and the variable goes unused.
  std::string dir = platform::MakeTempFolder("kalmet-test-");
  platform::SetEnvironmentValue("KALMET_PIPE_DIR", dir.c_str());
  platform::SetEnvironmentValue("XDG_RUNTIME_DIR", nullptr);
  return dir;
}

FakeApp::~FakeApp() { Finish(); }

// Listening happens before the thread starts, so the pipe exists when Start returns and a kalmet
// launched next can connect; on failure the status name goes to err when it is given.
bool FakeApp::Start(const Json::Value& script, std::string* err) {
  script_ = script;
  platform::PipeStatus status =
      listener_.Listen(ControlPipeName(), platform::PipeListenOptions());
  if (status != platform::PipeStatus::kOk) {
    if (err) *err = platform::PipeStatusName(status);
    return false;
  }
  // The thread reads script_ and reports through Fail, which is why errors_ and connections_ are
  // read under mutex_.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Only the first call closes the listener and joins; later calls, the destructor's included,
// return the collected errors.
std::vector<std::string> FakeApp::Finish() {
  if (!finished_) {
    finished_ = true;
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

int FakeApp::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void FakeApp::Fail(const std::string& what) {
  // Said at once too: a mismatch often leaves the tool waiting, and the test
  // reports a time-out long before it reads the list.
  std::fprintf(stderr, "fake app: %s\n", what.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(what);
}

// Checks every connection's shape before accepting any, so a malformed script fails without a tool
// connecting; a script that is not an array counts as zero connections.
void FakeApp::Serve() {
  const Json::ArrayIndex count = script_.isArray() ? script_.size() : 0;
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    if (!script_[i].isArray()) {
      Fail("connection " + std::to_string(i) + " is not an array of steps");
      return;
    }
  }
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    platform::PipeHandle client;
    if (listener_.Accept(&client) != platform::PipeStatus::kOk) {
      // A failed accept ends the play, with the expected connection reported as missing.
      if (i < count) Fail("connection " + std::to_string(i) + " never came");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    // Each connection is played to its end before the next one is accepted.
    PlayConnection(client, script_[i], static_cast<int>(i));
  }
  // Anyone connecting beyond the script is a fault of the tool.
  platform::PipeHandle extra;
  // One more accept after the script: a connection here is a fault, and it is closed at once.
  if (listener_.Accept(&extra) == platform::PipeStatus::kOk) {
    Fail("unexpected extra connection");
    platform::PipeServerClose(extra);
  }
}

// Plays one connection's steps in order; a failed check, "close" or "expect_closed" ends them.
void FakeApp::PlayConnection(platform::PipeHandle pipe,
                             const Json::Value& steps, int index) {
  const std::string where = "connection " + std::to_string(index) + " step ";
  bool open = true;
  for (Json::ArrayIndex s = 0; open && s < steps.size(); ++s) {
    const Json::Value& step = steps[s];
    const std::string at = where + std::to_string(s) + ": ";
    // Reads one frame and compares it with the wanted text plus a trailing NUL, so wanting "{}"
    // takes the 3 bytes "{}\0".
    auto expect_text = [&](const std::string& want) {
      std::vector<std::uint8_t> got;
      if (!ReadFrame(pipe, &got)) {
        Fail(at + "expected " + want + ", got no frame");
        return false;
      }
      std::string text(got.begin(), got.end());
      if (text != want + std::string(1, '\0')) {
        Fail(at + "expected " + want + ", got " + text);
        return false;
      }
      return true;
    };
    if (!step.isObject()) {
      Fail(at + "a step must be an object: " + CompactJson(step));
      break;
    } else if (step.isMember("hello")) {
      if (!expect_text(PipeJson(HelloRequest()))) break;
      Json::Value result(Json::objectValue);
      result["protocol"] = 1;
      result["app_version"] = "9.1.0";
      for (const std::string& name : step["hello"].getMemberNames()) {
        result[name] = step["hello"][name];
      }
      Json::Value reply(Json::objectValue);
      reply["id"] = "1";
      reply["ok"] = true;
      reply["result"] = result;
      WriteJsonFrame(pipe, reply);
    } else if (step.isMember("expect")) {
      const Json::Value& want = step["expect"];
      // A string expectation is compared as written; any other value is serialized with PipeJson
      // first.
      if (!expect_text(want.isString() ? want.asString() : PipeJson(want))) {
        break;
      }
    } else if (step.isMember("send")) {
      WriteJsonFrame(pipe, step["send"]);
    } else if (step.isMember("raw_hex")) {
      // raw_hex bytes go out as they are, with no length prefix, unlike frame_hex, which
      // WriteFrame frames.
      std::vector<std::uint8_t> bytes = FromHex(step["raw_hex"].asString());
      SendBlocks(pipe, bytes.data(), bytes.size());
    } else if (step.isMember("frame_hex")) {
      std::vector<std::uint8_t> bytes = FromHex(step["frame_hex"].asString());
      WriteFrame(pipe, bytes.data(), bytes.size());
    } else if (step.isMember("frame_size")) {
      // A frame of frame_size bytes, each equal to fill (0 by default).
      std::vector<std::uint8_t> bytes(
          step["frame_size"].asUInt64(),
          static_cast<std::uint8_t>(step.get("fill", 0).asUInt()));
      WriteFrame(pipe, bytes.data(), bytes.size());
    } else if (step.isMember("frame_part")) {
      // The first bytes of a frame, its length prefix counted, so that a
      // kill can cut it at a chosen byte.
      const std::uint64_t size = step["size"].asUInt64();
      // Lays out a 4-byte little-endian length prefix and the body, then keeps the first
      // frame_part bytes: size 300 with frame_part 2 sends only 2C 01.
      std::vector<std::uint8_t> bytes(
          4 + size, static_cast<std::uint8_t>(step.get("fill", 0).asUInt()));
      for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
      }
      bytes.resize(
          std::min<std::uint64_t>(step["frame_part"].asUInt64(), bytes.size()));
      if (!bytes.empty()) SendBlocks(pipe, bytes.data(), bytes.size());
    } else if (step.isMember("say")) {
      // Prints to the test process's own stdout, flushed so it appears in order with the tool's
      // output.
      std::printf("%s\n", step["say"].asString().c_str());
      std::fflush(stdout);
    } else if (step.isMember("sleep_ms")) {
      platform::SleepMillis(step["sleep_ms"].asInt());
    } else if (step.isMember("wait_for_file")) {
      const std::string path = step["wait_for_file"].asString();
      int waited = 0;
      // Polls every 10 ms for up to kPatienceMs, reports once if the file never appears, then goes
      // on with the next step.
      while (!FileExists(path) && waited < kPatienceMs) {
        platform::SleepMillis(10);
        waited += 10;
      }
      if (!FileExists(path)) Fail(at + "file " + path + " never appeared");
    } else if (step.isMember("close")) {
      open = false;
    } else if (step.isMember("expect_closed")) {
      // Either way the connection is over: no later step runs.
      if (!AwaitClose(pipe, kPatienceMs)) Fail(at + "the tool did not close");
      open = false;
    } else {
      Fail(at + "unknown step " + CompactJson(step));
    }
  }
  // With no explicit close, still waits for the tool to hang up before closing the server end,
  // ignoring a timeout.
  if (open) AwaitClose(pipe, kPatienceMs);
  platform::PipeServerClose(pipe);
}

}  // namespace kalmet::testing
