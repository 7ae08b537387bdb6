// The MCP tools, one row each: what the host is told (name, title,
// description, parameters, hints), what the call sends (control command and
// the builder that checks the arguments and makes the command's args), and
// what the call waits for (text and limit, for progress). The catalogue is
// generated from these rows and the executor dispatches on them: a new tool
// is one row.
#pragma once

#include <json/json.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kalmet {

/// Checks a tool's arguments and builds its command's args; on a failed
/// check sets the message for the host and returns false.
using ArgsBuilder = bool (*)(const Json::Value& in, Json::Value* args,
                             std::string* error);

/// What a call waits for when that depends on its arguments.
using WaitRule = void (*)(const Json::Value& in, int* limit_seconds,
                          std::string* waiting_for);

/// How a tool runs once its args are built.
enum class ToolRun {
  kRequest,  // one request, its result passed on
  kScreen,   // a request followed by a frame, answered as a PNG
  kEvents,   // a request followed by events until a deadline
};

/// One parameter of a tool's input schema.
struct ToolParam {
  const char* name = nullptr;  ///< null ends the list
  const char* type = nullptr;
  const char* description = nullptr;
  std::array<const char*, 4> values{};  ///< the enumeration, null-ended
};

/// One tool.
struct ToolRow {
  const char* name;
  const char* title;
  const char* description;
  std::array<ToolParam, 4> params;      ///< in schema order
  std::array<const char*, 4> required;  ///< null-ended
  bool read_only;
  bool destructive;
  const char* command;  ///< the control command
  ArgsBuilder build;
  const char* waiting_for;  ///< progress text while the app works
  int limit_seconds;        ///< 0: no limit known
  WaitRule wait = nullptr;  ///< replaces the two above when set
  ToolRun run = ToolRun::kRequest;
};

/// The message of a refused join link.
extern const char kBadLinkMessage[];

/// Every tool, in catalogue order.
extern const ToolRow kToolRows[];
/// The number of rows of kToolRows.
extern const std::size_t kToolCount;

/// The row of the tool named exactly `name`, or null.
const ToolRow* FindTool(std::string_view name);

}  // namespace kalmet
