// The MCP server: JSON-RPC 2.0 over standard input and output, one JSON text
// per line, answering "initialize", "ping", "tools/list" and "tools/call".
#pragma once

#include <json/json.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "json/json_util.h"

namespace kalmet {

class ToolExecutor;

/// The text the server gives the agent host in its "initialize" result.
extern const char kMcpInstructions[];
/// The protocol versions the server speaks, newest first.
extern const char* const kMcpProtocolVersions[4];

/// Serves MCP on `in` and `out` until `in` ends and every call running then
/// has been answered; returns the exit code (0). Writes only answers and
/// notifications to `out` and nothing anywhere else. On Windows the caller
/// switches standard input and output to binary mode first.
int RunMcpServer(std::istream& in, std::ostream& out);

/// The JSON-RPC loop. Keeps no session state between messages. Run reads and
/// answers on one thread; each "tools/call" outside a batch runs on one of
/// up to 16 workers, can be cancelled and reports progress when asked to.
class McpServer {
 public:
  /// A server whose tool calls go to the meeting application.
  McpServer();
  /// A server whose tool calls go to `executor` (not owned; tests).
  explicit McpServer(ToolExecutor* executor);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  /// Serves lines from `in` until it ends and the calls it started are
  /// answered; returns 0. Nothing else may use `in` or `out` meanwhile.
  int Run(std::istream& in, std::ostream& out);

  /// Handles one input line (a trailing carriage return already removed or
  /// not), tool calls included, on the calling thread. True with the compact
  /// answer text when an answer is due.
  bool HandleLine(const std::string& line, std::string* answer);

  /// Handles one parsed message or batch element. True with the answer
  /// object when one is due; false for notifications and responses.
  bool HandleMessage(const Json::Value& message, Json::Value* answer);

  /// The "initialize" result for the request's "params" (any value).
  static Json::Value InitializeResult(const Json::Value& params);
  /// The "initialize" result for kMcpProtocolVersions[version_index].
  static Json::Value InitializeResultFor(std::size_t version_index);

 private:
  class Session;
  enum class Envelope { kSilent, kAnswered, kRequest };

  /// Appends the answer to the line of `size` bytes at `data` to `*answer`,
  /// without a line end. A batch answer is handed to `out`, when given, in
  /// pieces as it grows. While Run serves, tool calls go to the workers.
  bool Serve(const char* data, std::size_t size, std::string* answer,
             std::ostream* out);
  /// Appends the answers to the elements of a batch as one array.
  bool AppendBatch(const Json::Value& batch, std::string* answer,
                   std::ostream* out);
  /// Appends the answer to one message; false when none is due. With
  /// `reader`, a tool call goes to a worker and a cancellation takes effect.
  bool AppendAnswer(const Json::Value& message, std::string* text, bool reader);
  /// Checks the JSON-RPC envelope: kAnswered with `*answer` set for a bad
  /// one, kSilent when no answer is due, kRequest with `*id` and `*method`.
  static Envelope CheckEnvelope(const Json::Value& message, Json::Value* answer,
                                const Json::Value** id,
                                const Json::Value** method);
  /// The answer to a checked request.
  Json::Value Dispatch(const Json::Value& id, const std::string& name,
                       const Json::Value* params);

  JsonReader reader_;
  std::unique_ptr<ToolExecutor> own_executor_;
  ToolExecutor* executor_;
  // The workers and the writer while Run serves, else null.
  Session* session_ = nullptr;
};

}  // namespace kalmet
