// The MCP server's whole line path, tool calls going to a fake application.
// Each input is a run of lines. Checked for every line: an answer is one
// printable-ASCII JSON text; a line that is not one JSON object or array gets
// exactly the parse error; any other line is answered as its parsed messages
// are, one answer per message that gets one, in order, with that message's
// id; and Run writes whole lines: the reader's answers line for line as
// HandleLine gives them, in input order, and each tool call's answer (or
// batch holding one, answered by a worker) exactly once, in any order, left
// out only for a call the input cancels. Lines in the stateless revision
// (a "_meta" naming 2026-07-28) are held to the same rules; a subscription
// it opens is acknowledged by a notification and answered once input ends,
// unless cancelled, and in a batch is an invalid request in its place.

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/json_check.h"
#include "json/json_util.h"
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
    // Only an unsupported version names the versions served.
    const bool with_data = error.isObject() && error["code"] == -32022;
    if (!error.isObject() || error.size() != (with_data ? 3u : 2u) ||
        !error["code"].isInt() || !error["message"].isString() ||
        (with_data && (!error["data"]["supported"].isArray() ||
                       !error["data"].isMember("requested")))) {
      Fail("malformed error", line, text);
    }
  }
  if (answer.isMember("result") && answer["result"].isMember("resultType") &&
      answer["result"]["resultType"] != "complete") {
    Fail("a result that is not complete", line, text);
  }
}

// A request served by the stateless revision that opens a subscription.
bool IsListen(const Json::Value& m) {
  const Json::Value* version = Member(m, "jsonrpc");
  const Json::Value* method = Member(m, "method");
  const Json::Value* id = Member(m, "id");
  const Json::Value* params = Member(m, "params");
  const Json::Value* meta = params ? Member(*params, "_meta") : nullptr;
  const Json::Value* revision =
      meta ? Member(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
  const Json::Value* capabilities =
      meta ? Member(*meta, "io.modelcontextprotocol/clientCapabilities")
           : nullptr;
  const Json::Value* filter =
      params ? Member(*params, "notifications") : nullptr;
  return version && version->isString() && version->asString() == "2.0" &&
         method && method->isString() &&
         method->asString() == "subscriptions/listen" && id &&
         (id->isString() || IsIntegral(*id)) && revision &&
         revision->isString() && revision->asString() == "2026-07-28" &&
         capabilities && capabilities->isObject() && filter &&
         filter->isObject();
}

// A tool call that Run hands to a worker.
bool IsRunnableCall(const Json::Value& m) {
  const Json::Value* version = Member(m, "jsonrpc");
  const Json::Value* method = Member(m, "method");
  const Json::Value* id = Member(m, "id");
  const Json::Value* params = Member(m, "params");
  const Json::Value* name = params ? Member(*params, "name") : nullptr;
  const Json::Value* arguments =
      params ? Member(*params, "arguments") : nullptr;
  return version && version->isString() && version->asString() == "2.0" &&
         method && method->isString() && method->asString() == "tools/call" &&
         id && (id->isString() || IsIntegral(*id)) && name &&
         name->isString() && (!arguments || arguments->isObject());
}

// Whether Run answers the line on a worker rather than at once.
bool IsDeferred(Json::CharReader& reader, const std::string& text) {
  Json::Value parsed;
  std::string body = text;
  if (!body.empty() && body.back() == '\r') body.pop_back();
  try {
    if (!reader.parse(body.data(), body.data() + body.size(), &parsed,
                      nullptr)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (!parsed.isArray()) return IsRunnableCall(parsed);
  for (const Json::Value& m : parsed) {
    if (IsRunnableCall(m)) return true;
  }
  return false;
}

// An answer line HandleLine gives, and whether a worker writes it.
struct Expected {
  std::string line;
  bool deferred;
};

void CheckLine(McpServer& server, Json::CharReader& reader,
               const std::string& line, std::vector<Expected>* out,
               int* listens) {
  std::string answer;
  const bool has = server.HandleLine(line, &answer);
  if (has) out->push_back({answer, IsDeferred(reader, line)});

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
  if (!parsed.isArray() && IsListen(parsed)) {
    if (has) Fail("a subscription answered before input ends", line, answer);
    ++*listens;
    return;
  }
  Json::Value expected(Json::arrayValue);
  std::vector<Json::Value> ids;
  for (const Json::Value& m : messages) {
    Json::Value one;
    Json::Value id;
    if (IsListen(m)) {
      // No batch answer can hold a stream.
      id = m["id"];
      one["jsonrpc"] = "2.0";
      one["id"] = id;
      one["error"]["code"] = -32600;
      one["error"]["message"] =
          "Invalid request: subscriptions/listen in a batch";
      ids.push_back(id);
      expected.append(one);
      continue;
    }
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
  std::vector<Expected> expected_output;
  int listens = 0;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    CheckLine(server, *reader, input.substr(start, end - start),
              &expected_output, &listens);
    start = end + 1;
  }

  std::istringstream in(input);
  std::ostringstream out;
  if (server.Run(in, out) != 0) Fail("Run did not return 0", input, "");
  const std::string written = out.str();
  if (!written.empty() && written.back() != '\n') {
    Fail("Run ended within a line", input, written);
  }
  // The reader's answers in input order; the workers' ones set aside.
  std::vector<std::string> worker_lines;
  int acknowledged = 0, closed = 0;
  std::size_t next = 0;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    const std::string line = written.substr(at, end - at);
    at = end + 1;
    // A call slower than a second may report progress.
    if (line.compare(0, 43, R"({"jsonrpc":"2.0","method":"notifications/pr)") ==
        0) {
      continue;
    }
    if (line.compare(
            0, 55,
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/)") ==
        0) {
      ++acknowledged;
      continue;
    }
    if (line.find(R"("io.modelcontextprotocol/subscriptionId")") !=
            std::string::npos &&
        line.find(R"("result":{"_meta")") != std::string::npos) {
      ++closed;
      continue;
    }
    // Past the bound on open subscriptions, one is refused.
    if (line.find("too many subscriptions") != std::string::npos) {
      ++acknowledged;
      continue;
    }
    while (next < expected_output.size() && expected_output[next].deferred) {
      ++next;
    }
    if (next < expected_output.size() && expected_output[next].line == line) {
      ++next;
    } else {
      worker_lines.push_back(line);
    }
  }
  for (; next < expected_output.size(); ++next) {
    if (!expected_output[next].deferred) {
      Fail("Run left out or reordered an answer", input, written);
    }
  }
  std::vector<std::string> due;
  for (const Expected& e : expected_output) {
    if (e.deferred) due.push_back(e.line);
  }
  std::sort(due.begin(), due.end());
  std::sort(worker_lines.begin(), worker_lines.end());
  std::vector<std::string> missing;
  std::set_difference(due.begin(), due.end(), worker_lines.begin(),
                      worker_lines.end(), std::back_inserter(missing));
  std::vector<std::string> extra;
  std::set_difference(worker_lines.begin(), worker_lines.end(), due.begin(),
                      due.end(), std::back_inserter(extra));
  if (!extra.empty()) Fail("Run wrote a line not due", input, extra[0]);
  if (acknowledged != listens) {
    Fail("a subscription not acknowledged exactly once", input, written);
  }
  if (closed > listens ||
      (closed < listens &&
       input.find("notifications/cancelled") == std::string::npos)) {
    Fail("a subscription not ended exactly once", input, written);
  }
  if (!missing.empty() &&
      input.find("notifications/cancelled") == std::string::npos) {
    Fail("Run left out a call's answer", input, missing[0]);
  }
  return 0;
}
