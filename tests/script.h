// Small builders for fake-app scripts (see fake_app.h for the step kinds).
#pragma once

#include <json/json.h>

#include <initializer_list>
#include <string>

#include "json/json_util.h"
#include "tests/fake_app.h"

namespace kalmet::testing {

/// Parses JSON text written in a test; aborts the test binary on a typo.
Json::Value J(const std::string& text);

/// One step object {kind: value}.
Json::Value Step(const char* kind, const Json::Value& value);

/// The hello exchange, with `result` members merged into the reply.
inline Json::Value HelloStep(const std::string& result = "{}") {
  return Step("hello", J(result));
}
/// Expect the request with id "2" for `command` with `args` (JSON text).
inline Json::Value ExpectRequest(const std::string& command,
                                 const std::string& args = "{}") {
  return Step("expect", RequestEnvelope("2", command, J(args)));
}
/// Send one JSON frame given as JSON text.
inline Json::Value SendStep(const std::string& text) {
  return Step("send", J(text));
}

/// A script of one connection made of `steps`.
Json::Value OneConnection(std::initializer_list<Json::Value> steps);

/// Hello (with `hello` merged into its result), exactly the request of
/// `command` with `args`, the reply text `reply`, then the tool must hang up.
inline Json::Value OneRequest(const std::string& command,
                              const std::string& args, const std::string& reply,
                              const std::string& hello = "{}") {
  return OneConnection({HelloStep(hello), ExpectRequest(command, args),
                        SendStep(reply), Step("expect_closed", true)});
}

}  // namespace kalmet::testing
