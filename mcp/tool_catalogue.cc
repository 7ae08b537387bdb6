/*
 * Builds the "tools/list" array once from the tool rows: each row becomes an object with its name,
 * title, description, a JSON schema of its params and hint annotations. Describe turns one row
 * into one tool, and Property turns one param into one schema property.
 */
#include "mcp/tool_catalogue.h"

#include <utility>

#include "mcp/tool_table.h"

namespace kalmet {
namespace {

Json::Value Property(const ToolParam& param) {
  Json::Value property(Json::objectValue);
  property["type"] = param.type;
  property["description"] = param.description;
  // The value list ends at the first null or at the array's end; a null first entry leaves "enum"
  // out instead of writing an empty array.
  if (param.values[0] != nullptr) {
    Json::Value& list = property["enum"] = Json::Value(Json::arrayValue);
    for (const char* value : param.values) {
      if (value == nullptr) break;
      list.append(value);
    }
  }
  return property;
}

// Params and required names also stop at the first null; the schema refuses members it does not
// list.
Json::Value Describe(const ToolRow& row) {
  Json::Value properties(Json::objectValue);
  for (const ToolParam& param : row.params) {
    if (param.name == nullptr) break;
    properties[param.name] = Property(param);
  }
  Json::Value schema(Json::objectValue);
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (row.required[0] != nullptr) {
    Json::Value& list = schema["required"] = Json::Value(Json::arrayValue);
    for (const char* member : row.required) {
      if (member == nullptr) break;
      list.append(member);
    }
  }
  schema["additionalProperties"] = false;

  Json::Value annotations(Json::objectValue);
  annotations["title"] = row.title;
  annotations["readOnlyHint"] = row.read_only;
  annotations["destructiveHint"] = row.destructive;
  // A tool that only reads is marked closed-world, and any other tool open-world.
  annotations["openWorldHint"] = !row.read_only;

  Json::Value tool(Json::objectValue);
  tool["name"] = row.name;
  tool["title"] = row.title;
  tool["description"] = row.description;
  tool["inputSchema"] = std::move(schema);
  tool["annotations"] = std::move(annotations);
  return tool;
}

}  // namespace

const Json::Value& ToolCatalogue() {
  // Built on the first call and never freed, so the reference stays valid for the life of the
  // process; the function-local static builds it once even when callers race.
  static const Json::Value* const tools = [] {
    auto* all = new Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < kToolCount; ++i) {
      all->append(Describe(kToolRows[i]));
    }
    return all;
  }();
  return *tools;
}

}  // namespace kalmet
