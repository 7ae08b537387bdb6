// The command frame's reports and RunCommand against a scripted app, in both
// output modes.

#include "cli/cli_context.h"

#include <gtest/gtest.h>

#include <sstream>

#include "control/control_client.h"
#include "tests/fake_app.h"
#include "tests/script.h"

namespace kalmet {
namespace {

using testing::ExpectRequest;
using testing::HelloStep;
using testing::J;
using testing::OneConnection;
using testing::SendStep;
using testing::Step;

// What one RunStatus call wrote to each stream, its exit code and the result RunCommand handed
// back.
struct Outcome {
  std::string out, err;
  int exit_code;
  Json::Value result;
};

// Runs "status" through RunCommand against `script` (null: no app at all).
Outcome RunStatus(const Json::Value& script, bool json,
                  std::vector<std::string>* mismatches) {
  // Each run gets its own pipe folder, so the fake app and the client meet only each other.
  testing::UsePrivatePipeFolder();
  testing::FakeApp app;
  // A null script starts no app, which is how the "no app" case reaches the not-running path.
  if (!script.isNull()) {
    EXPECT_TRUE(app.Start(script));
  }
  std::vector<std::string> words = {"status"};
  if (json) words.push_back("--json");
  CliContext context(words);
  std::ostringstream out, err;
  context.SetStreams(&out, &err);
  Outcome outcome;
  {
    ControlClient client;
    outcome.exit_code =
        context.RunCommand(client, "status", Json::Value(), &outcome.result);
  }
  *mismatches = app.Finish();
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// One failing exchange: the app's script, the exit code expected, and the code and message that
// must be reported.
struct FailureCase {
  const char* name;
  Json::Value script;
  int exit_code;
  std::string code;
  std::string message;
};

std::vector<FailureCase> FailureCases() {
  const Json::Value hello_request = testing::HelloRequest();
  const Json::Value expect_hello = Step("expect", hello_request);
  // Hello failures give unsupported_app with one of two messages: when "ok" is not boolean true or
  // no reply comes, or when "protocol" is not the number 1 or "result" is absent. After a good
  // hello, stray events, a false heartbeat, broken frames, a reply to another id or a non-object
  // reply all give connection_lost. Error replies keep their own code and message.
  return {
      {"no app", Json::Value(), 4, "app_not_running", "Kalmet is not running"},
      {"hello refused",
       OneConnection({expect_hello, SendStep(R"({"id":"1","ok":false})")}), 1,
       "unsupported_app",
       "This version of the Kalmet app does not answer this tool, update both"},
      {"hello unanswered", OneConnection({expect_hello, Step("close", true)}),
       1, "unsupported_app",
       "This version of the Kalmet app does not answer this tool, update both"},
      {"hello ok as text",
       OneConnection(
           {expect_hello,
            SendStep(R"({"id":"1","ok":"true","result":{"protocol":1}})")}),
       1, "unsupported_app",
       "This version of the Kalmet app does not answer this tool, update both"},
      {"protocol 2", OneConnection({HelloStep(R"({"protocol":2})")}), 1,
       "unsupported_app",
       "The Kalmet app and this tool do not speak the same protocol, update "
       "both"},
      {"hello without result",
       OneConnection({expect_hello, SendStep(R"({"id":"1","ok":true})")}), 1,
       "unsupported_app",
       "The Kalmet app and this tool do not speak the same protocol, update "
       "both"},
      {"protocol as text",
       OneConnection(
           {expect_hello,
            SendStep(R"({"id":"1","ok":true,"result":{"protocol":"1"}})")}),
       1, "unsupported_app",
       "The Kalmet app and this tool do not speak the same protocol, update "
       "both"},
      {"closed before reply",
       OneConnection(
           {HelloStep(), ExpectRequest("status"), Step("close", true)}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"event before reply",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"event":{"id":1,"type":"chat"}})")}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"heartbeat false is no heartbeat",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"heartbeat":false})")}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"huge frame announced, then silence and a close",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      Step("raw_hex", "ffffff7f7b226964"), Step("sleep_ms", 50),
                      Step("close", true)}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"closed mid-frame",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      Step("raw_hex", "2000000000"), Step("close", true)}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"zero length frame",
       OneConnection(
           {HelloStep(), ExpectRequest("status"), Step("raw_hex", "00000000")}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"reply to another id",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"id":"3","ok":true})")}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"reply not an object",
       OneConnection({HelloStep(), ExpectRequest("status"), SendStep("[2]")}),
       1, "connection_lost", "The connection to Kalmet was lost"},
      {"not authorized",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(
                R"({"id":"2","ok":false,"error":{"code":"not_authorized","message":"You refused Kalmet CLI"}})")}),
       3, "not_authorized", "You refused Kalmet CLI"},
      {"no session",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(
                R"({"id":"2","ok":false,"error":{"code":"no_session","message":"No session runs"}})")}),
       5, "no_session", "No session runs"},
      {"no session in capitals",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(
                R"({"id":"2","ok":false,"error":{"code":"NO_SESSION","message":"x"}})")}),
       1, "NO_SESSION", "x"},
      {"other code",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(
                R"({"id":"2","ok":false,"error":{"code":"bad_status","message":"Unknown status"}})")}),
       1, "bad_status", "Unknown status"},
      {"no error member",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"id":"2","ok":false})")}),
       1, "", ""},
      {"error of wrong types",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(
                R"({"id":"2","ok":"yes","error":{"code":5,"message":["m"]}})")}),
       1, "", ""},
      {"error as text",
       OneConnection(
           {HelloStep(), ExpectRequest("status"),
            SendStep(R"({"id":"2","ok":false,"error":"no_session"})")}),
       1, "", ""},
  };
}

// Each case runs in both modes. JSON mode must print exactly one error object on stdout and
// nothing on stderr; text mode exactly one "kalmet:" line on stderr and nothing on stdout, which
// catches a failure reported twice.
TEST(RunCommand, FailuresAreReportedOnceInBothModes) {
  for (const FailureCase& c : FailureCases()) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " json" : " text"));
      std::vector<std::string> mismatches;
      Outcome o = RunStatus(c.script, json, &mismatches);
      EXPECT_TRUE(mismatches.empty()) << mismatches.front();
      EXPECT_EQ(o.exit_code, c.exit_code);
      if (json) {
        // The expected object is built the same way PrintError builds it, so both sides go through
        // CompactJson's key order.
        Json::Value error(Json::objectValue);
        error["code"] = c.code;
        error["message"] = c.message;
        Json::Value report(Json::objectValue);
        report["error"] = error;
        EXPECT_EQ(o.out, CompactJson(report) + "\n");
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "kalmet: " + c.message + "\n");
      }
    }
  }
}

// Heartbeats before the reply are skipped, a numeric id 2 matches request "2", and a missing or
// non-object "result" is handed back as is (null, or 7).
TEST(RunCommand, SuccessHandsBackTheResult) {
  struct Case {
    const char* name;
    Json::Value script;
    std::string result;
  };
  const Case cases[] = {
      {"plain",
       OneConnection(
           {HelloStep(R"({"access":"granted"})"), ExpectRequest("status"),
            SendStep(R"({"id":"2","ok":true,"result":{"x":1,"new":[true]}})")}),
       R"({"new":[true],"x":1})"},
      {"heartbeats skipped",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"heartbeat":true})"),
                      SendStep(R"({"heartbeat":true,"n":2})"),
                      SendStep(R"({"heartbeat":true})"),
                      SendStep(R"({"id":"2","ok":true,"result":{}})")}),
       "{}"},
      {"id as number",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"id":2,"ok":true,"result":{"a":"b"}})")}),
       R"({"a":"b"})"},
      {"no result",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"id":"2","ok":true})")}),
       "null"},
      {"result of another type",
       OneConnection({HelloStep(), ExpectRequest("status"),
                      SendStep(R"({"id":"2","ok":true,"result":7})")}),
       "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> mismatches;
    // JSON mode alone is enough here, since a successful RunCommand writes nothing to either
    // stream.
    Outcome o = RunStatus(c.script, true, &mismatches);
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(CompactJson(o.result), c.result);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// The notice lands on stderr in both modes; in text mode the error line follows it on the same
// stream, while in JSON mode the error object goes to stdout.
TEST(RunCommand, AccessNoticeGoesToStandardErrorInBothModes) {
  for (bool json : {false, true}) {
    std::vector<std::string> mismatches;
    Outcome o = RunStatus(
        OneConnection(
            {HelloStep(R"({"access":"unset"})"), ExpectRequest("status"),
             SendStep(
                 R"({"id":"2","ok":false,"error":{"code":"not_authorized","message":"Refused"}})")}),
        json, &mismatches);
    EXPECT_TRUE(mismatches.empty());
    EXPECT_EQ(o.exit_code, 3);
    const std::string notice =
        "kalmet: answer the request shown by the Kalmet app to allow this "
        "tool\n";
    if (json) {
      EXPECT_EQ(o.err, notice);
      EXPECT_EQ(o.out,
                "{\"error\":{\"code\":\"not_authorized\",\"message\":"
                "\"Refused\"}}\n");
    } else {
      EXPECT_EQ(o.err, notice + "kalmet: Refused\n");
      EXPECT_EQ(o.out, "");
    }
  }
}

// "--json" is removed wherever it stands and however often, and the other words keep their order.
TEST(CliContext, JsonFlagIsRemovedWherever) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> args;
    bool json;
  };
  const Case cases[] = {
      {{"--json", "status"}, {"status"}, true},
      {{"status", "--json"}, {"status"}, true},
      {{"status", "--json", "--json"}, {"status"}, true},
      {{"--JSON", "status"}, {"--JSON", "status"}, false},
      {{"chat", "send", "--json", "hi"}, {"chat", "send", "hi"}, true},
      {{"--json"}, {}, true},
  };
  for (const Case& c : cases) {
    CliContext context(c.words);
    EXPECT_EQ(context.args(), c.args);
    EXPECT_EQ(context.json(), c.json);
  }
  // The argc/argv constructor must drop the program name before filtering.
  const char* argv[] = {"kalmet", "--json", "version"};
  CliContext from_main(3, argv);
  EXPECT_EQ(from_main.args(), std::vector<std::string>{"version"});
  EXPECT_TRUE(from_main.json());
}

TEST(CliContext, PrintJsonEscapesNonAsciiInLowerCase) {
  CliContext context(std::vector<std::string>{"--json"});
  std::ostringstream out, err;
  context.SetStreams(&out, &err);
  Json::Value value(Json::objectValue);
  value["z"] = "\xc3\xa9\xe2\x82\xac";
  value["a"] = 0.1;
  context.PrintJson(value);
  EXPECT_EQ(out.str(),
            "{\"a\":0.10000000000000001,\"z\":\"\\u00e9\\u20ac\"}\n");
}

}  // namespace
}  // namespace kalmet
