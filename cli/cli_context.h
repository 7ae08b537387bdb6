// The parsed invocation of kalmet and the ways it reports results.
#pragma once

#include <json/json.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kalmet {

class ControlClient;

/// The process exit status of a command.
enum ExitCode : int {
  kExitOk = 0,
  kExitError = 1,
  kExitUsage = 2,
  kExitNotAllowed = 3,
  kExitNotRunning = 4,
  kExitNoSession = 5,
};

/// The command line without "--json", the output mode, and the reporting
/// operations every handler uses.
class CliContext {
 public:
  /// Builds the context from main's arguments; argv[0] is skipped and every
  /// word equal to "--json" is removed and turns JSON mode on.
  CliContext(int argc, const char* const* argv);
  /// The same from words already split off the program name (for tests).
  explicit CliContext(std::vector<std::string> words);

  /// The words after the program name, "--json" removed.
  const std::vector<std::string>& args() const { return args_; }
  /// True when "--json" was given.
  bool json() const { return json_; }

  /// Standard output and error; tests may point them elsewhere.
  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }
  void SetStreams(std::ostream* out, std::ostream* err);

  /// Writes `value` as one compact JSON line to standard output and flushes.
  void PrintJson(const Json::Value& value) const;
  /// Reports a failure (JSON object on stdout, or "kalmet: message" on
  /// stderr) and returns `exit_code`.
  int PrintError(const std::string& code, const std::string& message,
                 int exit_code) const;
  /// Writes "kalmet: usage: " + `text` and a line end to stderr; returns 2.
  int PrintUsageError(const std::string& text) const;
  /// Reports "connection_lost"; returns 1.
  int ReportConnectionLost() const;
  /// Reports the "error" of a reply; returns 3, 5 or 1 by its code.
  int ReportErrorReply(const Json::Value& reply) const;

  /// Connects and says hello. Returns 0, or 4 / 1 for a failure, which is
  /// reported when `report` is set. `hello_reply` may be null.
  int OpenControl(ControlClient& client, Json::Value* hello_reply,
                  bool report) const;
  /// Hello, the access notice when needed, then one request. Returns 0 with
  /// the reply's "result" in `result`, or the exit code of the failure, which
  /// has been reported.
  int RunCommand(ControlClient& client, const std::string& command,
                 const Json::Value& args, Json::Value* result) const;

 private:
  std::vector<std::string> args_;
  bool json_ = false;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace kalmet
