// Reads each MCP input line once and says what is due: an answer to write
// now, a checked tool call for the pool, or a batch job. Holds no state
// between lines and starts no thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json_util.h"

namespace kalmet {

/// The text the server gives the agent host with its identity.
extern const char kMcpInstructions[];
/// The protocol versions "initialize" negotiates, newest first.
extern const char* const kMcpProtocolVersions[4];
/// The stateless revision served to requests that name it in their
/// "_meta".
extern const char kMcpModernVersion[];

/// The "initialize" result for kMcpProtocolVersions[version_index].
Json::Value InitializeResultFor(std::size_t version_index);
/// The "initialize" result for the request's "params" (any value).
Json::Value InitializeResult(const Json::Value& params);

/// A tool call that passed every check of the envelope and its params.
struct ToolCallRequest {
  Json::Value id;              ///< as it came
  std::string key;             ///< what a cancellation names it by
  std::string name;            ///< the tool
  Json::Value arguments;       ///< an object
  Json::Value progress_token;  ///< null when no progress was asked for
  bool modern = false;         ///< asked by kMcpModernVersion's rules
};

/// One message of a line, routed.
struct RoutedMessage {
  /// What is due for the message.
  enum class Kind {
    kNothing,  // nothing is due
    kAnswer,   // an answer, due now
    kCall,     // a tool call to run
    kListen,   // a subscription to open: acknowledged now, answered when
               // input ends, unless cancelled
  };
  Kind kind = Kind::kNothing;  ///< what is due
  std::string answer;          ///< kAnswer: compact JSON, no line end
  ToolCallRequest call;        ///< kCall; for kListen its id and key
};

/// One line, routed.
struct RoutedLine {
  /// What is due for the line.
  enum class Kind {
    kNothing,  // nothing to write
    kAnswer,   // the answer was appended to the caller's text
    kCall,     // one tool call
    kBatch,    // a batch holding tool calls, run whole and in order
    kListen,   // a subscription opened: `call` holds its id and key
  };
  Kind kind = Kind::kNothing;          ///< what is due
  ToolCallRequest call;                ///< kCall, kListen
  std::vector<RoutedMessage> batch;    ///< kBatch, one per element
  std::vector<std::string> cancelled;  ///< keys of calls to cancel, in order
};

/// Routes lines. Thread-free; one per reader.
class Router {
 public:
  /// A long batch answer is handed to the spill in pieces of about this
  /// size, so it never holds all its answers at once.
  static constexpr std::size_t kSpillSize = 64 * 1024;
  /// Takes the text of answers while a long batch answer grows.
  using Spill = std::function<void(std::string* text)>;

  /// A router with its strict reader.
  Router();

  /// Routes one line of `size` bytes at `data` (a trailing carriage return
  /// is dropped here). An answer due now is appended to `*answer` without a
  /// line end; `spill`, when given, takes the text in pieces meanwhile.
  RoutedLine Route(const char* data, std::size_t size, std::string* answer,
                   const Spill& spill = {});
  /// Route into `*routed`, reused from line to line (the reader's loop).
  void RouteInto(const char* data, std::size_t size, std::string* answer,
                 const Spill& spill, RoutedLine* routed);
  /// Routes one parsed message or batch element; a cancellation it carries
  /// is added to `*cancelled`.
  static RoutedMessage RouteMessage(const Json::Value& message,
                                    std::vector<std::string>* cancelled);

  /// RouteMessage for an element of a batch.
  static RoutedMessage BatchElement(const Json::Value& message,
                                    std::vector<std::string>* cancelled);
  /// The answer to `call` whose tool gave `result`.
  static std::string CallAnswer(const ToolCallRequest& call,
                                const Json::Value& result);
  /// The answer to `call` when running it failed inside the server.
  static std::string CallFailure(const ToolCallRequest& call);
  /// The notification that acknowledges subscription `id`, honouring
  /// nothing (the tool list never changes), with its line end.
  static std::string ListenAcknowledged(const Json::Value& id);
  /// The answer refusing subscription `id`, one too many (no line end).
  static std::string TooManySubscriptions(const Json::Value& id);
  /// The answer that ends subscription `id` gracefully, with its line end.
  static std::string ListenClosed(const Json::Value& id);
  /// A progress notification line, with its line end.
  static std::string ProgressLine(const Json::Value& token,
                                  std::int64_t seconds, int limit_seconds,
                                  const std::string& waiting_for);
  /// The key of a request id, as a cancellation names it; empty for a value
  /// that is no request id.
  static std::string IdKey(const Json::Value& id);

 private:
  JsonReader reader_;
};

}  // namespace kalmet
