// The tool executor's argument checks and result shaping, against a fake
// application. Input: a byte picking the tool, a byte picking how the fake
// application behaves, then the arguments as JSON text, a line feed, and the
// application's "result" as JSON text (for wait_for_events an array of the
// frames that follow the reply; for get_screen the pixels follow after one
// more line feed). Checked: a tool refuses exactly the arguments its rules
// refuse, with their message and without connecting; otherwise it sends its
// one command with exactly the args the rules build; and every answer is a
// well-formed tool result carrying what the application said.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "control/meeting_link.h"
#include "fuzz/json_check.h"
#include "json/json_util.h"
#include "mcp/tool_executor.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tool_executor_fuzz: %s\n  %s\n", what, detail.c_str());
  std::abort();
}

// ---- What the application sees and says ---------------------------------

struct AppScript {
  // The four flags come from bits 0 to 3 of the second input byte. They make the hello, the
  // request, the answer or the binary read fail.
  bool hello_fails = false;
  bool request_fails = false;
  bool refuses = false;  // "ok": false
  bool binary_fails = false;
  // result is the reply's "result" for most commands; for wait_for_events it is the array of
  // frames.
  Json::Value result;
  std::vector<std::uint8_t> pixels;
  // Seen by the test.
  int connections = 0;
  // requests, command and args record what the executor sent, and keep only the last request.
  int requests = 0;
  std::string command;
  Json::Value args;
  // frames_read is both the index of the next frame and the count of frames handed out.
  std::size_t frames_read = 0;
};

// Each construction counts one connection, so the test can tell how many times the executor's
// factory ran.
class FakeApp : public ToolConnection {
 public:
  explicit FakeApp(AppScript* script) : s_(script) { ++s_->connections; }
  // The message is written only on failure.
  bool Hello(std::string* message) override {
    if (s_->hello_fails) *message = "Kalmet is not running";
    return !s_->hello_fails;
  }
  // The command and args are recorded before any failure, so they can be checked even when the
  // request fails. A refusal answers with error.message "refused: <command>". The "events" command
  // gets no result, since its frames come through ReadObjectWithin.
  bool Request(const std::string& command, const Json::Value& args,
               Json::Value* reply) override {
    ++s_->requests;
    s_->command = command;
    s_->args = args;
    if (s_->request_fails) return false;
    *reply = Json::Value(Json::objectValue);
    (*reply)["ok"] = !s_->refuses;
    if (s_->refuses) {
      (*reply)["error"]["message"] = "refused: " + command;
    } else if (command != "events") {
      (*reply)["result"] = s_->result;
    }
    return true;
  }
  // The pixels are handed over even when the read then reports failure.
  bool ReadBinary(std::vector<std::uint8_t>* bytes) override {
    *bytes = s_->pixels;
    return !s_->binary_fails;
  }
  // The timeout and the last parameter are ignored. Frames are handed out in array order, and the
  // read fails once the frames run out or when result is not an array. A frame that is not an
  // object still counts as read but reports failure.
  bool ReadObjectWithin(Json::Value* value, std::int64_t, bool*) override {
    if (!s_->result.isArray() || s_->frames_read >= s_->result.size()) {
      return false;
    }
    *value = s_->result[static_cast<Json::ArrayIndex>(s_->frames_read++)];
    return value->isObject();
  }

 private:
  AppScript* s_;
};

// ---- The rules, written out again ---------------------------------------

bool Unsigned64(const Json::Value& v) {
  // Integers must be non-negative. Reals must be whole, finite and in [0, 2^64), so 3.0 passes
  // while 3.5 and 2^64 itself are refused.
  if (v.type() == Json::uintValue) return true;
  if (v.type() == Json::intValue) return v.asInt64() >= 0;
  if (v.type() != Json::realValue) return false;
  const double d = v.asDouble();
  return std::isfinite(d) && std::floor(d) == d && d >= 0 &&
         d < 18446744073709551616.0;
}

// Accepts [-2^31, 2^31-1] given as a signed integer, an unsigned integer or a whole real. So
// 2147483648 is refused and -2147483648.0 is accepted.
bool Int32(const Json::Value& v) {
  if (v.type() == Json::intValue) {
    return v.asInt64() >= -2147483648LL && v.asInt64() <= 2147483647LL;
  }
  if (v.type() == Json::uintValue) return v.asUInt64() <= 2147483647u;
  if (v.type() != Json::realValue) return false;
  const double d = v.asDouble();
  return std::isfinite(d) && std::floor(d) == d && d >= -2147483648.0 &&
         d <= 2147483647.0;
}

// A signed integer always passes and an unsigned one up to 2^63-1. A real must be whole with
// absolute value below 2^63.
bool Int64(const Json::Value& v) {
  if (v.type() == Json::intValue) return true;
  if (v.type() == Json::uintValue) return v.asUInt64() <= 9223372036854775807u;
  if (v.type() != Json::realValue) return false;
  const double d = v.asDouble();
  return std::isfinite(d) && std::floor(d) == d &&
         std::fabs(d) < 9223372036854775808.0;
}

// The outcome expected from the executor. An empty command means a refusal whose error text must
// equal message; otherwise args is the exact object that must be sent.
struct Verdict {
  std::string command;  // empty: refused with `message`
  Json::Value args{Json::objectValue};
  std::string message;
};

// The first byte picks an entry modulo the count. "Get_Status" and "" match no rule, so they test
// case-sensitive matching and the unknown-tool answer.
const char* const kTools[] = {
    "get_status",        "check_device",
    "get_session",       "list_participants",
    "read_chat",         "read_transcript",
    "send_chat",         "get_screen",
    "get_share",         "list_share_sources",
    "set_share",         "add_share",
    "stop_share",        "set_microphone",
    "ask_participant",   "notify_participant",
    "create_meeting",    "get_meeting_link",
    "end_meeting",       "join_session",
    "leave_session",     "restrict_participant",
    "list_contacts",     "invite_contact",
    "request_to_join",   "cancel_invitation",
    "accept_contact",    "decline_contact",
    "admit_participant", "deny_participant",
    "add_contact",       "approve_contact",
    "remove_contact",    "set_contact_group",
    "set_status",        "wait_for_events",
    "Get_Status",        "",
};

// Restates each tool's rule from the arguments alone, returning at the first tool that matches. in
// is null when the arguments were not an object.
Verdict Rules(const std::string& tool, const Json::Value& in) {
  Verdict v;
  auto has = [&](const char* key) { return in.isMember(key); };
  auto str = [&](const char* key) { return has(key) && in[key].isString(); };
  // Clears the command and args so that every refusal has the same shape whatever was set before.
  auto refuse = [&](const char* message) {
    v.command.clear();
    v.args = Json::Value(Json::objectValue);
    v.message = message;
    return v;
  };
  // Copies a member, possibly under a new name such as participant to "to". Optional members are
  // copied only when present.
  auto copy = [&](const char* from, const char* to) { v.args[to] = in[from]; };

  struct Plain {
    const char* tool;
    const char* command;
  };
  // These tools send their command with an empty args object, whatever arguments they were given.
  static const Plain kPlain[] = {
      {"get_status", "status"},
      {"check_device", "check"},
      {"get_session", "session"},
      {"list_participants", "participants"},
      {"get_share", "share"},
      {"list_share_sources", "share.sources"},
      {"create_meeting", "meeting.create"},
      {"get_meeting_link", "meeting.link"},
      {"end_meeting", "meeting.end"},
      {"leave_session", "leave"},
  };
  for (const Plain& p : kPlain) {
    if (tool == p.tool) {
      v.command = p.command;
      return v;
    }
  }
  struct OneContact {
    const char* tool;
    const char* command;
    int accept;  // -1: no "accept"
  };
  // Each contact tool requires a string contact. accept_contact and decline_contact both send
  // "contact.answer", with accept true or false.
  static const OneContact kContact[] = {
      {"invite_contact", "contact.invite", -1},
      {"request_to_join", "contact.join", -1},
      {"cancel_invitation", "contact.cancel", -1},
      {"approve_contact", "contact.approve", -1},
      {"remove_contact", "contact.remove", -1},
      {"accept_contact", "contact.answer", 1},
      {"decline_contact", "contact.answer", 0},
  };
  for (const OneContact& c : kContact) {
    if (tool != c.tool) continue;
    if (!str("contact"))
      return refuse("contact is required, an email or a name");
    v.command = c.command;
    copy("contact", "contact");
    if (c.accept >= 0) v.args["accept"] = c.accept == 1;
    return v;
  }
  // An optional since must be an unsigned 64-bit number and is copied as given. For
  // wait_for_events, timeout_seconds is checked as Int32 but never sent.
  if (tool == "read_chat" || tool == "read_transcript" ||
      tool == "wait_for_events") {
    v.command = tool == "read_chat"         ? "chat.read"
                : tool == "read_transcript" ? "transcript.read"
                                            : "events";
    if (has("since")) {
      if (!Unsigned64(in["since"])) {
        return refuse(tool == "read_chat"         ? "since is a message id"
                      : tool == "read_transcript" ? "since is a caption id"
                                                  : "since is an event id");
      }
      copy("since", "since");
    }
    if (tool == "wait_for_events" && has("timeout_seconds") &&
        !Int32(in["timeout_seconds"])) {
      return refuse("timeout_seconds is a number of seconds");
    }
    return v;
  }
  if (tool == "send_chat") {
    if (!str("text")) return refuse("text is required");
    // code_block may be a boolean, a number (nonzero is true, so 0.0 gives false and 2 gives
    // true), or absent or null, which gives false. Any other type is refused, and the value is
    // always sent as a boolean.
    const Json::Value& cb = in["code_block"];
    bool on = false;
    if (cb.isBool()) {
      on = cb.asBool();
    } else if (cb.isNumeric()) {
      on = cb.asDouble() != 0;
    } else if (!cb.isNull()) {
      return refuse("code_block is true or false");
    }
    v.command = "chat.send";
    copy("text", "text");
    v.args["code_block"] = on;
    return v;
  }
  if (tool == "get_screen") {
    if (has("participant") && !in["participant"].isString()) {
      return refuse("participant is a participant id");
    }
    if (has("share") && !in["share"].isString()) {
      return refuse("share is a share id from list_participants");
    }
    v.command = "screen";
    if (has("participant")) copy("participant", "participant");
    if (has("share")) copy("share", "share");
    return v;
  }
  if (tool == "set_share" || tool == "add_share") {
    // source keeps the JSON type it came with, so a source of 3.0 is sent as the real 3.0.
    if (!str("kind") || !has("source") || !Int64(in["source"])) {
      return refuse(
          "kind (screen or window) and source (from list_share_sources) are "
          "required");
    }
    v.command = tool == "set_share" ? "share.set" : "share.add";
    copy("kind", "kind");
    copy("source", "source");
    return v;
  }
  if (tool == "stop_share") {
    if (has("share") && !in["share"].isString()) {
      return refuse("share is a share id from get_share");
    }
    v.command = "share.stop";
    if (has("share")) copy("share", "share");
    return v;
  }
  if (tool == "set_microphone") {
    if (!has("on") || !in["on"].isBool()) {
      return refuse("on is required, true or false");
    }
    v.command = "mic";
    // The tool's on is sent inverted as muted.
    v.args["muted"] = !in["on"].asBool();
    return v;
  }
  if (tool == "ask_participant" || tool == "notify_participant") {
    if (!str("participant") || !str("text")) {
      return refuse("participant and text are required");
    }
    v.command = tool == "ask_participant" ? "ask" : "notify";
    copy("participant", "to");
    copy("text", "text");
    if (tool == "notify_participant") return v;
    // Only ask_participant takes timeout_seconds and wait_for_all; it sends the latter renamed to
    // all_answers.
    if (has("timeout_seconds")) {
      if (!Int32(in["timeout_seconds"])) {
        return refuse("timeout_seconds is a number of seconds");
      }
      copy("timeout_seconds", "timeout_seconds");
    }
    if (has("wait_for_all")) {
      if (!in["wait_for_all"].isBool()) {
        return refuse("wait_for_all is true or false");
      }
      copy("wait_for_all", "all_answers");
    }
    return v;
  }
  if (tool == "join_session") {
    Json::Value link;
    // The args are exactly what ParseMeetingLink makes of the link; a refused or missing link gets
    // kBadLinkMessage.
    if (!str("link") || !ParseMeetingLink(in["link"].asString(), &link)) {
      return refuse(kBadLinkMessage);
    }
    v.command = "join";
    v.args = link;
    return v;
  }
  if (tool == "restrict_participant") {
    if (!str("participant") || !str("to")) {
      return refuse("participant and to are required");
    }
    v.command = "participant.restrict";
    copy("participant", "participant");
    copy("to", "privileges");
    return v;
  }
  if (tool == "list_contacts") {
    if (has("query") && !in["query"].isString()) return refuse("query is text");
    v.command = "contacts";
    if (has("query")) copy("query", "query");
    return v;
  }
  if (tool == "admit_participant" || tool == "deny_participant") {
    if (!str("participant")) {
      return refuse("participant is required, an id, an email or a name");
    }
    // Admit and deny share one command and differ only in the admit boolean.
    v.command = "participant.admit";
    copy("participant", "participant");
    v.args["admit"] = tool == "admit_participant";
    return v;
  }
  if (tool == "add_contact") {
    if (!str("email")) return refuse("email is required");
    v.command = "contact.add";
    copy("email", "email");
    return v;
  }
  if (tool == "set_contact_group") {
    if (!str("contact") || !str("group")) {
      return refuse("contact and group are required");
    }
    v.command = "contact.group";
    copy("contact", "contact");
    copy("group", "group");
    return v;
  }
  if (tool == "set_status") {
    if (!str("status")) return refuse("status is required");
    v.command = "status.set";
    copy("status", "status");
    return v;
  }
  // The command stays empty, so an unknown tool is a refusal. The empty tool name gives "Unknown
  // tool " with nothing after it.
  v.message = "Unknown tool " + tool;
  return v;
}

// ---- Result shape ---------------------------------------------------------

void CheckShape(const Json::Value& r, const std::string& ctx) {
  // Every answer must be an object with a boolean isError and a non-empty content array. Its first
  // block must hold exactly type "text" and a string text. An error must carry only that text, and
  // the compact JSON of the whole answer must pass IsCompactAsciiJson, which is told whether the
  // answer holds text that is not all UTF-8.
  if (!r.isObject() || !r["isError"].isBool() || !r["content"].isArray() ||
      r["content"].empty()) {
    Fail("not a tool result", ctx);
  }
  const Json::Value& first = r["content"][0];
  if (first["type"] != "text" || !first["text"].isString() ||
      first.size() != 2) {
    Fail("first content block is not text", ctx);
  }
  if (r["isError"].asBool() &&
      (r.isMember("structuredContent") || r["content"].size() != 1)) {
    Fail("error result with more than its text", ctx);
  }
  if (!fuzz::IsCompactAsciiJson(CompactJson(r), !fuzz::AllUtf8(r))) {
    Fail("result JSON", ctx);
  }
}

// A success gives "(success)", which equals no refusal message, so comparing a successful answer
// with an expected message fails.
std::string ErrorText(const Json::Value& r) {
  return r["isError"].asBool() ? r["content"][0]["text"].asString()
                               : std::string("(success)");
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  if (size < 2) return 0;
  // Two bytes are needed: the first picks the tool and the second sets the fake application's
  // behaviour.
  const std::string tool = kTools[data[0] % std::size(kTools)];
  AppScript app;
  app.hello_fails = data[1] & 1;
  app.request_fails = data[1] & 2;
  app.refuses = data[1] & 4;
  app.binary_fails = data[1] & 8;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Arguments run up to the first line feed and the result text up to the next; the bytes after
  // that are the pixels. Without a line feed the result text is empty.
  const std::size_t cut = rest.find('\n');
  const std::string args_text = rest.substr(0, cut);
  std::string result_text =
      cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  const std::size_t cut2 = result_text.find('\n');
  if (cut2 != std::string::npos) {
    app.pixels.assign(result_text.begin() + cut2 + 1, result_text.end());
    result_text.resize(cut2);
  }
  Json::Value arguments;
  if (!ParseJsonDefault(args_text.data(), args_text.data() + args_text.size(),
                        &arguments)) {
    return 0;
  }
  // A result text that fails to parse still goes ahead; only the arguments must parse.
  ParseJsonDefault(result_text.data(), result_text.data() + result_text.size(),
                   &app.result);

  // The clock grows by 1000000000 on every reading, so time moves forward each time the executor
  // asks for it.
  std::uint64_t now = 0;
  ToolExecutor executor([&app] { return std::make_unique<FakeApp>(&app); },
                        [&now] { return now += 1000000000ull; });
  const Json::Value result = executor.Call(tool, arguments);
  const std::string ctx =
      tool + " " + CompactJson(arguments) + " -> " + CompactJson(result);
  CheckShape(result, ctx);

  // Arguments that are not an object are checked as null, so every required member counts as
  // missing.
  const Json::Value& in =
      arguments.isObject() ? arguments : Json::Value::nullSingleton();
  const Verdict want = Rules(tool, in);
  // A refusal must carry the rule's message and must happen before any connection is made.
  if (want.command.empty()) {
    if (ErrorText(result) != want.message) Fail("refusal message", ctx);
    if (app.connections != 0) Fail("connected for refused arguments", ctx);
    return 0;
  }
  // Once the arguments pass, exactly one connection is expected, even when the hello then fails.
  if (app.connections != 1) Fail("not exactly one connection", ctx);
  if (app.hello_fails) {
    if (ErrorText(result) != "Kalmet is not running" || app.requests != 0) {
      Fail("failed hello", ctx);
    }
    return 0;
  }
  // Exactly one request is expected, with the rule's command and args. This holds even when the
  // request fails, because the fake records it first.
  if (app.requests != 1 || app.command != want.command) {
    Fail("not the tool's one command", ctx + " sent " + app.command);
  }
  if (app.args != want.args) {
    Fail("args differ from the rules", ctx + " sent " + CompactJson(app.args) +
                                           " want " + CompactJson(want.args));
  }
  // A failed request must give kConnectionLostMessage.
  if (app.request_fails) {
    if (ErrorText(result) != kConnectionLostMessage) Fail("lost request", ctx);
    return 0;
  }
  // The application's own refusal text must be passed on unchanged.
  if (app.refuses) {
    if (ErrorText(result) != "refused: " + want.command) {
      Fail("app's refusal not passed on", ctx);
    }
    return 0;
  }
  // The structured result must hold exactly two members: an events array and an unsigned last_id.
  if (tool == "wait_for_events") {
    const Json::Value& got = result["structuredContent"];
    if (result["isError"].asBool() || !got["events"].isArray() ||
        !got["last_id"].isUInt64() || got.size() != 2) {
      Fail("events result", ctx);
    }
    // The events are those of the frames read, in order.
    Json::ArrayIndex next = 0;
    // Only frames read that carry an "event" member count. Their events must appear in the same
    // order, and no event may be left over.
    for (std::size_t i = 0; i < app.frames_read; ++i) {
      const Json::Value& frame = app.result[static_cast<Json::ArrayIndex>(i)];
      if (frame.isObject() && frame.isMember("event")) {
        if (next >= got["events"].size() ||
            got["events"][next++] != frame["event"]) {
          Fail("events differ from the frames", ctx);
        }
      }
    }
    if (next != got["events"].size()) Fail("extra events", ctx);
    return 0;
  }
  if (tool == "get_screen") {
    // The only errors allowed are a frame that could not be encoded, or a lost connection when the
    // binary read failed.
    if (result["isError"].asBool()) {
      const std::string text = ErrorText(result);
      if (text != "The frame could not be encoded" &&
          !(app.binary_fails && text == kConnectionLostMessage)) {
        Fail("screen failure", ctx);
      }
      return 0;
    }
    if (app.binary_fails) Fail("screen without its frame", ctx);
    const Json::Value& content = result["content"];
    // A success must add a second block holding a non-empty PNG image.
    if (content.size() != 2 || content[1]["type"] != "image" ||
        content[1]["mimeType"] != "image/png" ||
        !content[1]["data"].isString() ||
        content[1]["data"].asString().empty()) {
      Fail("screen image block", ctx);
    }
    return 0;
  }
  if (result["isError"].asBool()) Fail("success reported as error", ctx);
  const Json::Value& value = app.result;
  // Other tools must answer with one text block holding the compact JSON of the application's
  // result. structuredContent must equal that result when it is an object, and be absent
  // otherwise.
  if (result["content"][0]["text"].asString() != CompactJson(value) ||
      result["content"].size() != 1) {
    Fail("result text", ctx);
  }
  if (value.isObject() ? result["structuredContent"] != value
                       : result.isMember("structuredContent")) {
    Fail("structuredContent", ctx);
  }
  return 0;
}
