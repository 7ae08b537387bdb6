/*
 * Tests that the built-in scenario passes ParseScenario and that each kind of fault names its
 * place. Fault cases match by substring, so each expected text is only the start of a message,
 * including its step or list index.
 */
#include "sim/story.h"

#include <gtest/gtest.h>

namespace kalmet::sim {
namespace {

TEST(Story, TheBuiltInScenarioIsValid) {
  Json::Value scenario;
  std::string err;
  ASSERT_TRUE(ParseScenario(DefaultScenarioText(), &scenario, &err)) << err;
  // This confirms the steps survived parsing, not merely that the text was accepted.
  EXPECT_GT(scenario["steps"].size(), 5u);
}

TEST(Story, FaultsAreNamedWithTheirPlace) {
  // The negative "after" case puts a valid step first, so the reported index must be 1, not 0.
  const char* const kCases[][2] = {
      {"[]", "a scenario is a JSON object"},
      {"{", "not valid JSON"},
      {R"({"steps": [{"do": "dance"}]})", "step 0: unknown action \"dance\""},
      {R"({"steps": [{"do": "chat", "from": "A"}]})",
       "step 0: \"chat\" needs \"text\""},
      {R"({"steps": [{"do": "captions"}, {"after": -1, "do": "captions"}]})",
       "step 1: \"after\" is a number of seconds"},
      {R"({"steps": [{"when": "later", "do": "captions"}]})",
       "step 0: \"when\" is always"},
      {R"({"contacts": [{"name": "A"}]})", "contacts 0: an \"email\""},
      {R"({"participants": [{"email": "a@b"}]})",
       "participants 0: an object with a \"name\""},
      {R"({"account": {"name": "A"}})", "\"account\" needs"},
      {R"({"steps": [{"do": "captions"}], "repeat_from": 1})",
       "\"repeat_from\" must be the index of a step"},
  };
  for (const auto& c : kCases) {
    Json::Value scenario;
    std::string err;
    EXPECT_FALSE(ParseScenario(c[0], &scenario, &err)) << c[0];
    // The check is a substring search, so the rest of the message is free to change.
    EXPECT_NE(err.find(c[1]), std::string::npos) << c[0] << " gave " << err;
  }
}

}  // namespace
}  // namespace kalmet::sim
