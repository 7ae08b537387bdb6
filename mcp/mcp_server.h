// The MCP server: JSON-RPC 2.0 over standard input and output, one JSON text
// per line. Router reads the lines, CallPool runs the tool calls (its header
// gives the threading model), LineWriter owns standard output.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "mcp/call_pool.h"
#include "mcp/router.h"

namespace kalmet {

class ToolExecutor;

/// Serves MCP on `in` and `out` until `in` ends and every call running then
/// has been answered; returns the exit code (0). Writes only answers and
/// notifications to `out` and nothing anywhere else. On Windows the caller
/// switches standard input and output to binary mode first.
int RunMcpServer(std::istream& in, std::ostream& out);

/// The JSON-RPC loop. Keeps no session state between messages.
class McpServer {
 public:
  /// A server whose tool calls go to the meeting application.
  McpServer();
  /// A server whose tool calls go to `executor` (not owned; tests).
  explicit McpServer(ToolExecutor* executor);
  /// A server whose tool calls go to `executor` (not owned) and run on a
  /// pool set up by `pool` (tests).
  McpServer(ToolExecutor* executor, CallPool::Options pool);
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

  /// Handles one parsed message or batch element on the calling thread.
  /// True with the answer object when one is due.
  bool HandleMessage(const Json::Value& message, Json::Value* answer);

  /// The "initialize" result for the request's "params" (any value).
  static Json::Value InitializeResult(const Json::Value& params);
  /// The "initialize" result for kMcpProtocolVersions[version_index].
  static Json::Value InitializeResultFor(std::size_t version_index);

 private:
  /// The answer text of a tool call, run on the calling thread.
  std::string RunCall(const ToolCallRequest& call, CallControl* control);
  /// The job of one tool call, or of a batch holding tool calls.
  std::shared_ptr<PoolJob> CallJob(ToolCallRequest call);
  std::shared_ptr<PoolJob> BatchJob(std::vector<RoutedMessage> batch);

  Router router_;
  std::unique_ptr<ToolExecutor> own_executor_;
  ToolExecutor* executor_;
  CallPool::Options pool_options_;
};

}  // namespace kalmet
