/*
 * Builds fake-app scripts from JSON text written in tests; J aborts the binary on bad text, so a
 * typo never becomes a silent null value.
 */
#include "tests/script.h"

#include <cstdio>
#include <cstdlib>

namespace kalmet::testing {

Json::Value J(const std::string& text) {
  Json::Value value;
  if (!ParseJsonStrict(text.data(), text.data() + text.size(), &value)) {
    std::fprintf(stderr, "bad JSON in a test: %s\n", text.c_str());
    std::abort();
  }
  return value;
}

Json::Value Step(const char* kind, const Json::Value& value) {
  Json::Value step(Json::objectValue);
  step[kind] = value;
  return step;
}

Json::Value OneConnection(std::initializer_list<Json::Value> steps) {
  Json::Value connection(Json::arrayValue);
  for (const Json::Value& step : steps) connection.append(step);
  // A script is an array of connections, so the steps become its only element.
  Json::Value script(Json::arrayValue);
  script.append(connection);
  return script;
}

}  // namespace kalmet::testing
