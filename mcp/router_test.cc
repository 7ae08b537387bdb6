/*
 * Builds full JSON-RPC request lines and checks what the router returns and what it appends to the
 * answer text. Request wraps a method and its params into a line with id 7, and Meta supplies the
 * "_meta" that picks the era, so each table row varies only method, params and era. Other tests
 * fix the exact bytes of the modern answers and of the static answer builders, follow a modern
 * call's key into a later cancellation, and check that lines on the short road get the same answer
 * as their parsed message sent through RouteMessage.
 */
#include "mcp/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_util.h"
#include "mcp/tool_catalogue.h"

namespace kalmet {
namespace {

// What a request's "_meta" says of its era.
enum class Era {
  kLegacy,     // no "_meta" version: served as before
  kModern,     // 2026-07-28 with its capabilities
  kOldInMeta,  // a version "initialize" negotiates, named in "_meta"
  kUnknown,    // a version nobody serves
  kNotText,    // a version that is no string
  // A modern version in "_meta" but no client capabilities member, which the router refuses as
  // invalid params.
  kNoCapabilities,
};

// Returns only the "_meta" member text, with no braces around it, so Request can splice it in as
// the last member of "params".
std::string Meta(Era era) {
  switch (era) {
    case Era::kLegacy:
      // No protocol version at all, only a progress token, so the request is served as before.
      return R"("_meta":{"progressToken":1})";
    case Era::kModern:
      return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
             R"("io.modelcontextprotocol/clientCapabilities":{},)"
             R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})";
    case Era::kOldInMeta:
      return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25",)"
             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    case Era::kUnknown:
      return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01",)"
             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    case Era::kNotText:
      return R"("_meta":{"io.modelcontextprotocol/protocolVersion":20260728,)"
             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    case Era::kNoCapabilities:
      return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  }
  // Reached only by a value outside the enum; it yields no "_meta" text.
  return "";
}

std::string Request(const std::string& method, const std::string& params,
                    Era era) {
  // With no params the object opens straight into "_meta"; otherwise the params come first, so
  // "name":"x" gives {"name":"x","_meta":...}.
  std::string text = params.empty() ? "{" : "{" + params + ",";
  // The id is always 7, which EachMethodInEachEra checks in every answer; the two closing braces
  // end "params" and then the request.
  return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" +
         text + Meta(era) + "}}";
}

// The members of the answer's result, or its error code.
struct Outcome {
  // The kind Route must return for the line.
  RoutedLine::Kind kind;
  int code;                         // 0: a result
  std::vector<std::string> result;  // its member names, sorted
};

// Member names in the sorted order getMemberNames returns them, so each expected list is written
// sorted.
const std::vector<std::string> kInitialize = {"capabilities", "instructions",
                                              "protocolVersion", "serverInfo"};
// A discovery result: the initialize members plus the cache fields, the supported versions and the
// server identity in "_meta".
const std::vector<std::string> kDiscover = {
    "_meta",      "cacheScope",        "capabilities", "instructions",
    "resultType", "supportedVersions", "ttlMs"};
// A modern tools/list result gains "_meta", "cacheScope", "resultType" and "ttlMs" beside "tools".
const std::vector<std::string> kModernTools = {"_meta", "cacheScope",
                                               "resultType", "tools", "ttlMs"};

// Each row is one request line. The codes include JSON-RPC's -32601 (method not found) and -32602
// (invalid params), and -32022, which ModernAnswersByteForByte shows answered as "Unsupported
// protocol version".
TEST(RouterTest, EachMethodInEachEra) {
  using K = RoutedLine::Kind;
  // Route does not answer a tool call itself, so its rows expect kCall and check no code or
  // members.
  const Outcome answer_call{K::kCall, 0, {}};
  const struct {
    const char* method;
    const char* params;
    Era era;
    Outcome outcome;
  } cases[] = {
      // "initialize" always opens the legacy era, whatever its "_meta".
      {"initialize", "", Era::kLegacy, {K::kAnswer, 0, kInitialize}},
      {"initialize", "", Era::kModern, {K::kAnswer, 0, kInitialize}},
      {"initialize", "", Era::kUnknown, {K::kAnswer, 0, kInitialize}},
      {"ping", "", Era::kLegacy, {K::kAnswer, 0, {}}},
      {"ping", "", Era::kModern, {K::kAnswer, -32601, {}}},
      {"ping", "", Era::kUnknown, {K::kAnswer, -32022, {}}},
      {"logging/setLevel",
       R"("level":"info")",
       Era::kLegacy,
       {K::kAnswer, -32601, {}}},
      {"logging/setLevel",
       R"("level":"info")",
       Era::kModern,
       {K::kAnswer, -32601, {}}},
      {"tools/list", "", Era::kLegacy, {K::kAnswer, 0, {"tools"}}},
      {"tools/list", "", Era::kModern, {K::kAnswer, 0, kModernTools}},
      {"tools/list", "", Era::kOldInMeta, {K::kAnswer, -32022, {}}},
      {"tools/list", "", Era::kUnknown, {K::kAnswer, -32022, {}}},
      {"tools/list", "", Era::kNotText, {K::kAnswer, -32602, {}}},
      {"tools/list", "", Era::kNoCapabilities, {K::kAnswer, -32602, {}}},
      {"tools/call", R"("name":"get_status")", Era::kLegacy, answer_call},
      {"tools/call", R"("name":"get_status")", Era::kModern, answer_call},
      {"tools/call",
       R"("name":"get_status")",
       Era::kUnknown,
       {K::kAnswer, -32022, {}}},
      {"tools/call",
       R"("name":"get_status","arguments":[])",
       Era::kModern,
       {K::kAnswer, -32602, {}}},
      // An unknown tool: a failed tool result before, an error now.
      {"tools/call", R"("name":"Get_Status")", Era::kLegacy, answer_call},
      {"tools/call",
       R"("name":"Get_Status")",
       Era::kModern,
       {K::kAnswer, -32602, {}}},
      {"server/discover", "", Era::kLegacy, {K::kAnswer, 0, kDiscover}},
      {"server/discover", "", Era::kModern, {K::kAnswer, 0, kDiscover}},
      {"server/discover", "", Era::kOldInMeta, {K::kAnswer, -32022, {}}},
      {"server/discover", "", Era::kNoCapabilities, {K::kAnswer, -32602, {}}},
      {"subscriptions/listen",
       R"("notifications":{"toolsListChanged":true})",
       Era::kLegacy,
       {K::kAnswer, -32601, {}}},
      {"subscriptions/listen",
       R"("notifications":{"toolsListChanged":true})",
       Era::kModern,
       {K::kListen, 0, {}}},
      {"subscriptions/listen", "", Era::kModern, {K::kAnswer, -32602, {}}},
      {"resources/list", "", Era::kModern, {K::kAnswer, -32601, {}}},
  };
  // A single router routes every row in turn, so a row that changed the router's state would
  // disturb the rows after it.
  Router router;
  for (const auto& c : cases) {
    const std::string line = Request(c.method, c.params, c.era);
    std::string answer;
    const RoutedLine routed = router.Route(line.data(), line.size(), &answer);
    // ASSERT ends the test at the first wrong kind, since the checks below read fields that only
    // that kind fills.
    ASSERT_EQ(routed.kind, c.outcome.kind) << line;
    if (routed.kind == K::kCall) {
      // A call is marked modern only when its "_meta" named the modern version; unknown versions
      // never reach here, since they are refused with an answer.
      EXPECT_EQ(routed.call.modern, c.era == Era::kModern) << line;
      EXPECT_EQ(routed.call.id, 7) << line;
      continue;
    }
    // kListen and kNothing write no answer here, so only kAnswer lines are parsed.
    if (routed.kind != K::kAnswer) continue;
    Json::Value parsed;
    ASSERT_TRUE(
        ParseJsonDefault(answer.data(), answer.data() + answer.size(), &parsed))
        << answer;
    EXPECT_EQ(parsed["id"], 7) << line;
    if (c.outcome.code != 0) {
      EXPECT_EQ(parsed["error"]["code"], c.outcome.code) << line;
    } else {
      // Comparing sorted member names checks the shape of a result without fixing its contents.
      EXPECT_EQ(parsed["result"].getMemberNames(), c.outcome.result) << line;
    }
  }
}

// The expected strings list members in sorted key order, so a change of any member, value or order
// breaks the match.
TEST(RouterTest, ModernAnswersByteForByte) {
  Router router;
  // Routes one line and returns only the text Route appended; the routed kind is ignored.
  auto answer = [&](const std::string& line) {
    std::string text;
    router.Route(line.data(), line.size(), &text);
    return text;
  };
  // The error data echoes the requested version and lists every supported one, newest first.
  EXPECT_EQ(
      answer(Request("tools/list", "", Era::kUnknown)),
      R"({"error":{"code":-32022,"data":{"requested":"1900-01-01","supported":)"
      R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},)"
      R"("message":"Unsupported protocol version"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      answer(Request("tools/list", "", Era::kNoCapabilities)),
      R"({"error":{"code":-32602,"message":"Invalid params: io.modelcontextprotocol/clientCapabilities is required"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      answer(Request("tools/call", R"("name":"nope")", Era::kModern)),
      R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":7,"jsonrpc":"2.0"})");

  // The server identity that modern results carry in their "_meta".
  const std::string server_info =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kalmet","title":"Kalmet","version":"3.7.2"}})";
  const std::string tools = answer(Request("tools/list", "", Era::kModern));
  const std::string tools_head =
      R"({"id":7,"jsonrpc":"2.0","result":{)" + server_info +
      R"(,"cacheScope":"public","resultType":"complete","tools":[)";
  EXPECT_EQ(tools.substr(0, tools_head.size()), tools_head);
  // The 19 bytes are exactly `],"ttlMs":3600000}}`: the tools array's end, the last member and the
  // two closing braces.
  EXPECT_EQ(tools.substr(tools.size() - 19), R"(],"ttlMs":3600000}})");
  Json::Value parsed;
  ASSERT_TRUE(
      ParseJsonDefault(tools.data(), tools.data() + tools.size(), &parsed));
  // The tools array is the catalogue itself, with 36 entries.
  EXPECT_EQ(parsed["result"]["tools"], ToolCatalogue());
  EXPECT_EQ(parsed["result"]["tools"].size(), 36u);

  // A request with no "params" and a string id is still answered as a discovery, and that answer
  // is the reference below.
  const std::string discover =
      answer(R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})");
  ASSERT_TRUE(ParseJsonDefault(discover.data(),
                               discover.data() + discover.size(), &parsed));
  const Json::Value& result = parsed["result"];
  EXPECT_EQ(
      CompactJson(result["supportedVersions"]),
      R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])");
  EXPECT_EQ(CompactJson(result["capabilities"]),
            R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(result["instructions"], kMcpInstructions);
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["ttlMs"], 3600000);
  EXPECT_EQ(result["cacheScope"], "public");
  // "_meta" is compared by wrapping both sides in the same braces, since server_info is a member
  // and not a value.
  EXPECT_EQ("{" + server_info + "}",
            "{\"_meta\":" + CompactJson(result["_meta"]) + "}");
  // The flat request and the full one get the same bytes.
  EXPECT_EQ(answer(Request("server/discover", "", Era::kModern)),
            R"({"id":7,"jsonrpc":"2.0","result":)" + CompactJson(result) + "}");

  // A tool's result gains its type and the server's identity.
  ToolCallRequest call;
  // A call built by hand: CallAnswer needs only the id and the modern flag, not a routed line.
  call.id = "c";
  call.modern = true;
  Json::Value tool_result(Json::objectValue);
  tool_result["isError"] = false;
  // The modern answer adds the identity "_meta" and "resultType":"complete" to the tool's result;
  // the legacy one returns it unchanged.
  EXPECT_EQ(Router::CallAnswer(call, tool_result),
            R"({"id":"c","jsonrpc":"2.0","result":{)" + server_info +
                R"(,"isError":false,"resultType":"complete"}})");
  call.modern = false;
  EXPECT_EQ(Router::CallAnswer(call, tool_result),
            R"({"id":"c","jsonrpc":"2.0","result":{"isError":false}})");

  // The acknowledgement is a notification without an id; its empty "notifications" object honours
  // nothing, and it ends with a line end, unlike answers appended by Route.
  EXPECT_EQ(
      Router::ListenAcknowledged(Json::Value(3)),
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
      R"("params":{"_meta":{"io.modelcontextprotocol/subscriptionId":3},)"
      R"("notifications":{}}})"
      "\n");
  // The closing answer carries the subscription id both as its JSON-RPC id and inside "_meta".
  EXPECT_EQ(
      Router::ListenClosed(Json::Value(3)),
      R"({"id":3,"jsonrpc":"2.0","result":{"_meta":{)"
      R"("io.modelcontextprotocol/serverInfo":{"name":"kalmet","title":"Kalmet","version":"3.7.2"},)"
      R"("io.modelcontextprotocol/subscriptionId":3},"resultType":"complete"}})"
      "\n");
}

TEST(RouterTest, ModernCallsCarryTheirTokenAndCancellationsTheirKey) {
  Router router;
  const std::string line =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"check_device",)"
      R"("_meta":{"progressToken":"p","io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  std::string answer;
  RoutedLine routed = router.Route(line.data(), line.size(), &answer);
  ASSERT_EQ(routed.kind, RoutedLine::Kind::kCall);
  EXPECT_EQ(routed.call.progress_token, "p");
  // IdKey of the double 9.0 must equal the key of the integer id 9, so a number's key does not
  // depend on how it was written; the cancellation below expects that key as "n9".
  EXPECT_EQ(routed.call.key, Router::IdKey(Json::Value(9.0)));
  // A cancellation with the modern "_meta" works as any other.
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9,)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  // A cancellation is a notification: nothing is written, only the key is collected in cancelled.
  routed = router.Route(cancel.data(), cancel.size(), &answer);
  EXPECT_EQ(routed.kind, RoutedLine::Kind::kNothing);
  EXPECT_EQ(routed.cancelled, std::vector<std::string>{"n9"});
  // A subscription cannot be batched.
  const std::string batch =
      "[" +
      Request("subscriptions/listen", R"("notifications":{})", Era::kModern) +
      "]";
  // Cleared because Route appends to the text rather than replacing it.
  answer.clear();
  // A batch holding a subscription is answered whole at once, as an array with one invalid-request
  // error, instead of being routed as kBatch or kListen.
  routed = router.Route(batch.data(), batch.size(), &answer);
  EXPECT_EQ(routed.kind, RoutedLine::Kind::kAnswer);
  EXPECT_EQ(
      answer,
      R"([{"error":{"code":-32600,"message":"Invalid request: subscriptions/listen in a batch"},"id":7,"jsonrpc":"2.0"}])");
}

TEST(RouterTest, ModernListsTakeTheShortRoadAsTheFullReaderWould) {
  // Lines on the edges of the short road for 2.x clients: each is answered
  // exactly as the generic path answers its parsed message.
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities")";
  const std::string version = R"("io.modelcontextprotocol/protocolVersion")";
  // Each line probes an edge: members out of the usual order, extra members, a repeated name,
  // wrong value types, an old version in "_meta", an unknown top-level member and a repeated
  // "params".
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:"2026-07-28",)" + caps + R"(:{}}}})",
      R"({"method":"server/discover","params":{"cursor":"c","_meta":{)" + caps +
          R"(:{"elicitation":{"form":{}}},)" + version +
          R"(:"2026-07-28","progressToken":7}},"id":"s","jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:"2026-07-28",)" + caps + R"(:{},)" + caps +
          R"(:{}}}})",  // a repeated name: a parse error
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:20260728,)" + caps + R"(:{}}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:"2026-07-28",)" + caps + R"(:true}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"_meta":{)" +
          version + R"(:"2026-07-28",)" + caps + R"(:{}}}})",
      R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{)"
      R"("protocolVersion":"2025-03-26","_meta":{"x":{}}}})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:"2025-11-25",)" + caps + R"(:{"a":{"b":{"c":{}}}}}}})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/list","x":{"y":null},)"
      R"("params":{}})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{)" +
          version + R"(:"2026-07-28",)" + caps + R"(:{}}},"params":{}})",
  };
  // The expected answer comes from the generic path: a strict parse, then RouteMessage on the
  // parsed message.
  Router router;
  for (const std::string& line : lines) {
    std::string answer;
    router.Route(line.data(), line.size(), &answer);
    Json::Value parsed;
    std::string expected;
    // A line the strict parser refuses, such as one with a repeated name, must get the parse error
    // with a null id.
    if (ParseJsonStrict(line.data(), line.data() + line.size(), &parsed)) {
      std::vector<std::string> cancelled;
      expected = Router::RouteMessage(parsed, &cancelled).answer;
    } else {
      expected =
          R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    }
    EXPECT_EQ(answer, expected) << line;
  }
}

}  // namespace
}  // namespace kalmet
