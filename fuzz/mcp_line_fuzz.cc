// The MCP server's whole line path, tool calls going to a fake application.
// Each input is a run of lines. Checked for every line: an answer is one
// printable-ASCII JSON text; a line that is not one JSON object or array gets
// exactly the parse error; any other line is answered as its parsed messages
// are, one answer per message that gets one, in order, with that message's
// id; and Run writes, line for line, what HandleLine gives.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/json_util.h"
#include "fuzz/json_check.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_executor.h"

namespace kalmet {
namespace {

// An application that answers every request with its args.
class EchoApp : public ToolConnection {
 public:
  bool Hello(std::string*) override { return true; }
  bool Request(const std::string& command, const Json::Value& args,
               Json::Value* reply) override {
    (*reply)["ok"] = true;
    (*reply)["result"]["command"] = command;
    (*reply)["result"]["args"] = args;
    return true;
  }
  bool ReadBinary(std::vector<std::uint8_t>*) override { return false; }
  bool ReadObjectWithin(Json::Value*, std::int64_t, bool*) override {
    return false;
  }
};

const char kParseError[] =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

[[noreturn]] void Fail(const char* what, const std::string& line,
                       const std::string& answer) {
  std::fprintf(stderr, "mcp_line_fuzz: %s\n  line:   %s\n  answer: %s\n", what,
               line.c_str(), answer.c_str());
  std::abort();
}

std::unique_ptr<Json::CharReader> StrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 256;
  builder["skipBom"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

const Json::Value* Member(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

bool IsIntegral(const Json::Value& id) {
  if (id.type() == Json::intValue || id.type() == Json::uintValue) return true;
  if (id.type() != Json::realValue) return false;
  const double d = id.asDouble();
  return std::isfinite(d) && std::floor(d) == d && d > -9223372036854775808.0 &&
         d < 18446744073709551616.0;
}

// Whether a message gets an answer, and the id that answer carries.
bool Answered(const Json::Value& message, Json::Value* id) {
  *id = Json::Value();
  const Json::Value* version = Member(message, "jsonrpc");
  if (!version || !version->isString() || version->asString() != "2.0") {
    return true;
  }
  const Json::Value* method = Member(message, "method");
  if (!method) return false;
  const Json::Value* given = Member(message, "id");
  if (given && !given->isString() && !IsIntegral(*given)) return true;
  if (!given) return false;
  *id = *given;
  return true;
}

// An answer object as the envelope rules shape it, carrying `id`.
// With `exact_id` false (a line that is not UTF-8) the writer cannot echo a
// string id byte for byte, and only its type is compared.
void CheckEnvelope(const Json::Value& answer, const Json::Value& id,
                   bool exact_id, const std::string& line,
                   const std::string& text) {
  if (!answer.isObject()) Fail("answer is not an object", line, text);
  if (answer["jsonrpc"] != "2.0") Fail("no jsonrpc 2.0", line, text);
  if (!answer.isMember("id")) Fail("no id", line, text);
  if (exact_id ? answer["id"] != id : answer["id"].type() != id.type()) {
    Fail("id not echoed", line, text);
  }
  if (answer.isMember("result") == answer.isMember("error")) {
    Fail("not exactly one of result and error", line, text);
  }
  if (answer.size() != 3) Fail("extra members", line, text);
  if (answer.isMember("error")) {
    const Json::Value& error = answer["error"];
    if (!error.isObject() || error.size() != 2 || !error["code"].isInt() ||
        !error["message"].isString()) {
      Fail("malformed error", line, text);
    }
  }
}

void CheckLine(McpServer& server, Json::CharReader& reader,
               const std::string& line, std::string* out) {
  std::string answer;
  const bool has = server.HandleLine(line, &answer);
  if (has) *out += answer + "\n";

  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    if (has) Fail("answer to an empty line", line, answer);
    return;
  }
  std::string body = text;
  if (body.compare(0, 3, "\xef\xbb\xbf") == 0) body.erase(0, 3);
  const fuzz::JsonCheck check = fuzz::CheckJson(body);
  // Names that are not UTF-8 may be written alike (known, JsonCpp's writer).
  if (has && !fuzz::IsCompactAsciiJson(answer, check.bad_utf8)) {
    Fail("answer is not one ASCII JSON text", line, answer);
  }
  // Past JsonCpp's nesting limit of 256 either answer is allowed.
  if (check.depth > 250) return;
  const bool container = check.root == '{' || check.root == '[';
  if (!check.valid || !container) {
    if (!has || answer != kParseError) {
      Fail("a line that is not JSON was not a parse error", line, answer);
    }
    return;
  }
  // JsonCpp refuses half a surrogate pair that starts one, and a number
  // beyond a double's range: choices of its own, the checker notes them.
  if (check.lone_surrogate || check.huge_number) return;
  if (has && answer == kParseError) Fail("JSON refused", line, answer);

  Json::Value parsed;
  if (!reader.parse(body.data(), body.data() + body.size(), &parsed, nullptr)) {
    Fail("oracle reader refused a valid line", line, answer);
  }
  // The answer, built from the parsed messages by the generic path.
  std::vector<Json::Value> messages;
  if (parsed.isArray()) {
    for (const Json::Value& m : parsed) messages.push_back(m);
  } else {
    messages.push_back(parsed);
  }
  Json::Value expected(Json::arrayValue);
  std::vector<Json::Value> ids;
  for (const Json::Value& m : messages) {
    Json::Value one;
    Json::Value id;
    const bool answered = Answered(m, &id);
    if (server.HandleMessage(m, &one) != answered) {
      Fail("answered a message that gets none, or the reverse", line,
           CompactJson(m));
    }
    if (answered) {
      ids.push_back(id);
      expected.append(one);
    }
  }
  if (expected.empty()) {
    if (has) Fail("answer where none is due", line, answer);
    return;
  }
  if (!has) Fail("no answer where one is due", line, "");
  const std::string want =
      parsed.isArray() ? CompactJson(expected) : CompactJson(expected[0]);
  if (answer != want) Fail("answer differs from the generic path", line, want);

  Json::Value got;
  if (!reader.parse(answer.data(), answer.data() + answer.size(), &got,
                    nullptr)) {
    Fail("answer not readable", line, answer);
  }
  if (parsed.isArray() != got.isArray()) Fail("batch shape", line, answer);
  if (!got.isArray()) {
    CheckEnvelope(got, ids[0], !check.bad_utf8, line, answer);
    return;
  }
  if (got.size() != ids.size()) Fail("batch answer count", line, answer);
  for (Json::ArrayIndex i = 0; i < got.size(); ++i) {
    CheckEnvelope(got[i], ids[i], !check.bad_utf8, line, answer);
  }
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  static ToolExecutor executor([] { return std::make_unique<EchoApp>(); },
                               [] { return std::uint64_t{0}; });
  static McpServer server(&executor);
  static std::unique_ptr<Json::CharReader> reader = StrictReader();

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string expected_output;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    CheckLine(server, *reader, input.substr(start, end - start),
              &expected_output);
    start = end + 1;
  }

  std::istringstream in(input);
  std::ostringstream out;
  if (server.Run(in, out) != 0) Fail("Run did not return 0", input, "");
  if (out.str() != expected_output) {
    Fail("Run wrote other than HandleLine", input, out.str());
  }
  return 0;
}
