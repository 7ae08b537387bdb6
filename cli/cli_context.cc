/*
 * Holds the command line and all reporting for the tool. Construction strips every "--json" and
 * turns on JSON mode. PrintError then writes either one compact JSON error object to stdout or a
 * "kalmet: ..." line to stderr, and returns the exit code the caller gives. RunCommand chains
 * OpenControl's hello, an optional access notice, one Request, and then either hands back "result"
 * or maps the error reply to an exit code. Streams default to std::cout and std::cerr, and
 * SetStreams redirects them for tests.
 */
#include "cli/cli_context.h"

#include <iostream>

#include "control/control_client.h"
#include "json/json_util.h"

namespace kalmet {

// With argc 0 both ends are argv, giving no words; otherwise argv[0] is skipped, so
// {"kalmet","--json","version"} yields words {"--json","version"}.
CliContext::CliContext(int argc, const char* const* argv)
    : CliContext(std::vector<std::string>(argv + (argc > 0 ? 1 : 0),
                                          argv + (argc > 0 ? argc : 0))) {}

CliContext::CliContext(std::vector<std::string> words)
    : out_(&std::cout), err_(&std::cerr) {
  for (std::string& word : words) {
    // Only the exact word matches, so "--JSON" stays an argument, and repeated "--json" words are
    // all dropped.
    if (word == "--json") {
      json_ = true;
    } else {
      args_.push_back(std::move(word));
    }
  }
}

void CliContext::SetStreams(std::ostream* out, std::ostream* err) {
  out_ = out;
  err_ = err;
}

void CliContext::PrintJson(const Json::Value& value) const {
  out() << CompactJson(value) << '\n';
  out().flush();
}

int CliContext::PrintError(const std::string& code, const std::string& message,
                           int exit_code) const {
  if (json_) {
    Json::Value error(Json::objectValue);
    error["code"] = code;
    error["message"] = message;
    Json::Value report(Json::objectValue);
    report["error"] = std::move(error);
    PrintJson(report);
  } else {
    err() << "kalmet: " << message << '\n';
    err().flush();
  }
  return exit_code;
}

// Usage errors always go to stderr, even in JSON mode, unlike PrintError.
int CliContext::PrintUsageError(const std::string& text) const {
  err() << "kalmet: usage: " << text << '\n';
  err().flush();
  return kExitUsage;
}

int CliContext::ReportConnectionLost() const {
  return PrintError(kConnectionLostCode, kConnectionLostMessage, kExitError);
}

int CliContext::ReportErrorReply(const Json::Value& reply) const {
  const Json::Value& error = JsonMember(reply, "error");
  const std::string code = JsonString(error, "code");
  const std::string message = JsonString(error, "message");
  int exit_code = kExitError;
  // Codes match exactly: "NO_SESSION" gives 1. A missing or non-string code or message becomes
  // empty text and is still printed.
  if (code == "not_authorized") {
    exit_code = kExitNotAllowed;
  } else if (code == "no_session") {
    exit_code = kExitNoSession;
  }
  return PrintError(code, message, exit_code);
}

int CliContext::OpenControl(ControlClient& client, Json::Value* hello_reply,
                            bool report) const {
  std::string code, message;
  if (client.Hello(hello_reply, &code, &message)) return kExitOk;
  // Only the app-not-running code gives 4; any other hello failure gives 1. With `report` false
  // the caller must report it.
  const int exit_code =
      code == kAppNotRunningCode ? kExitNotRunning : kExitError;
  if (report) PrintError(code, message, exit_code);
  return exit_code;
}

int CliContext::RunCommand(ControlClient& client, const std::string& command,
                           const Json::Value& args, Json::Value* result) const {
  Json::Value hello;
  int exit_code = OpenControl(client, &hello, /*report=*/true);
  if (exit_code != kExitOk) return exit_code;
  // The notice goes to stderr in both modes so stdout keeps at most one JSON line; the request is
  // still sent, and the app's answer decides the outcome.
  if (JsonString(JsonMember(hello, "result"), "access") == "unset") {
    err() << "kalmet: answer the request shown by the Kalmet app to allow "
             "this tool\n";
    err().flush();
  }
  Json::Value reply;
  if (!client.Request(command, args, &reply)) return ReportConnectionLost();
  // "ok" must be boolean true; a missing "result" is handed back as null.
  if (JsonBool(reply, "ok")) {
    *result = JsonMember(reply, "result");
    return kExitOk;
  }
  return ReportErrorReply(reply);
}

}  // namespace kalmet
