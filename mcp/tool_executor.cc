#include "mcp/tool_executor.h"

#include <atomic>
#include <utility>

#include "control/control_client.h"
#include "control/meeting_link.h"
#include "control/screen_reply.h"
#include "image/screen_frame.h"
#include "json/json_util.h"
#include "mcp/base64.h"
#include "platform/pipe.h"

namespace kalmet {

const char kBadLinkMessage[] =
    "link must be <server>/meet/<token>, kalmet:meet?token=<token> or "
    "kalmet:join?uid=<uid>&invite=<token>";

namespace {

constexpr int kWaitLimitSeconds = 30;

constexpr int kAskLimitSeconds = 120;
// The device check takes about this long, as its description says.
constexpr int kCheckSeconds = 10;
const char kCancelledMessage[] = "The call was cancelled";

// Connections of this process's calls that exist at the moment.
std::atomic<int> g_connections{0};
// How long a call retries a pipe that another call shows the app serves.
constexpr std::uint64_t kSiblingRetryNs = 2000000000ull;
constexpr int kSiblingRetryMs = 20;

class ControlConnection : public ToolConnection {
 public:
  ControlConnection() { ++g_connections; }
  ~ControlConnection() override {
    client_.Close();
    --g_connections;
  }
  bool Hello(std::string* message) override {
    std::string code;
    Json::Value reply;
    const std::uint64_t start = platform::MonotonicNanos();
    while (!client_.Hello(&reply, &code, message)) {
      // Calls started together can find the app between two instances of
      // its pipe (Windows) or its backlog full. While another call holds a
      // connection the app evidently runs: wait for the next instance.
      if (code != kAppNotRunningCode || g_connections.load() < 2 ||
          cancelled_.load() ||
          platform::MonotonicNanos() - start >= kSiblingRetryNs) {
        return false;
      }
      platform::SleepMillis(kSiblingRetryMs);
    }
    asks_user_ = JsonString(JsonMember(reply, "result"), "access") == "unset";
    return true;
  }
  bool AsksUser() const override { return asks_user_; }
  void Cancel() override {
    cancelled_ = true;
    client_.Cancel();
  }
  bool Request(const std::string& command, const Json::Value& args,
               Json::Value* reply) override {
    return client_.Request(command, args, reply);
  }
  bool ReadBinary(std::vector<std::uint8_t>* bytes) override {
    return client_.ReadBinary(bytes);
  }
  bool ReadObjectWithin(Json::Value* value, std::int64_t timeout_ms,
                        bool* timed_out) override {
    return client_.ReadObjectWithin(value, timeout_ms, timed_out);
  }

 private:
  ControlClient client_;
  bool asks_user_ = false;
  std::atomic<bool> cancelled_{false};
};

// Makes a connection the call's for as long as it lives: declared after the
// connection, it lets go first.
class Attachment {
 public:
  Attachment(CallControl* control, ToolConnection* connection)
      : control_(control),
        ok_(control == nullptr || control->Attach(connection)) {}
  ~Attachment() {
    if (control_ != nullptr) control_->Detach();
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CallControl* control_;
  bool ok_;
};

// Hello on an attached connection; tells the control when the app first asks
// the user, since the call then waits for as long as the user takes.
bool OpenAttached(ToolConnection* connection, const Attachment& attachment,
                  CallControl* control, std::string* message) {
  if (!attachment.ok()) {
    *message = kCancelledMessage;
    return false;
  }
  if (!connection->Hello(message)) return false;
  if (control != nullptr && connection->AsksUser()) {
    control->Describe(0, "waiting for the user to allow kalmet");
  }
  return true;
}

// What a tool waits for, for the progress the host is sent.
void DescribeWait(const std::string& tool, const Json::Value& in,
                  CallControl* control) {
  if (control == nullptr) return;
  if (tool == "check_device") {
    control->Describe(kCheckSeconds, "checking this device");
  } else if (tool == "ask_participant") {
    int limit = kAskLimitSeconds;
    const Json::Value& timeout = JsonMember(in, "timeout_seconds");
    if (IsInt32(timeout) && timeout.asDouble() > 0) {
      limit = static_cast<int>(timeout.asDouble());
    }
    control->Describe(limit, JsonString(in, "participant") == "all"
                                 ? "waiting for the answers of the participants"
                                 : "waiting for the answer of the participant");
  } else {
    control->Describe(0, "waiting for Kalmet");
  }
}

bool IsStringArg(const Json::Value& arguments, const char* name) {
  const Json::Value* v = FindMember(arguments, name);
  return v != nullptr && v->isString();
}

// A 64-bit unsigned value of a member that passed IsUnsigned64 (0 otherwise).
std::uint64_t Unsigned64Member(const Json::Value& object, const char* key) {
  std::uint64_t value = 0;
  ReadUnsigned64(JsonMember(object, key), &value);
  return value;
}

// Builds the args of a tool's command from its arguments; on a failed check
// sets the message instead.
using ArgsBuilder = bool (*)(const Json::Value& in, Json::Value* args,
                             std::string* error);

bool NoArgs(const Json::Value&, Json::Value*, std::string*) { return true; }

bool OptionalSince(const Json::Value& in, Json::Value* args, std::string* error,
                   const char* message) {
  if (const Json::Value* since = FindMember(in, "since")) {
    if (!IsUnsigned64(*since)) {
      *error = message;
      return false;
    }
    (*args)["since"] = *since;
  }
  return true;
}

bool ReadChatArgs(const Json::Value& in, Json::Value* args,
                  std::string* error) {
  return OptionalSince(in, args, error, "since is a message id");
}

bool ReadTranscriptArgs(const Json::Value& in, Json::Value* args,
                        std::string* error) {
  return OptionalSince(in, args, error, "since is a caption id");
}

bool SendChatArgs(const Json::Value& in, Json::Value* args,
                  std::string* error) {
  if (!IsStringArg(in, "text")) {
    *error = "text is required";
    return false;
  }
  bool code_block = false;
  if (const Json::Value* v = FindMember(in, "code_block")) {
    if (v->isBool()) {
      code_block = v->asBool();
    } else if (v->isNumeric()) {
      code_block = v->asDouble() != 0.0;
    } else if (!v->isNull()) {
      // A text, list or object is no answer to a yes-or-no question.
      *error = "code_block is true or false";
      return false;
    }
  }
  (*args)["text"] = in["text"];
  (*args)["code_block"] = code_block;
  return true;
}

bool ShareArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  const Json::Value* source = FindMember(in, "source");
  if (!IsStringArg(in, "kind") || source == nullptr || !IsInt64(*source)) {
    *error =
        "kind (screen or window) and source (from list_share_sources) are "
        "required";
    return false;
  }
  (*args)["kind"] = in["kind"];
  (*args)["source"] = *source;
  return true;
}

bool StopShareArgs(const Json::Value& in, Json::Value* args,
                   std::string* error) {
  if (const Json::Value* share = FindMember(in, "share")) {
    if (!share->isString()) {
      *error = "share is a share id from get_share";
      return false;
    }
    (*args)["share"] = *share;
  }
  return true;
}

bool MicArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  const Json::Value* on = FindMember(in, "on");
  if (on == nullptr || !on->isBool()) {
    *error = "on is required, true or false";
    return false;
  }
  (*args)["muted"] = !on->asBool();
  return true;
}

bool CardArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!IsStringArg(in, "participant") || !IsStringArg(in, "text")) {
    *error = "participant and text are required";
    return false;
  }
  (*args)["to"] = in["participant"];
  (*args)["text"] = in["text"];
  return true;
}

bool AskArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!CardArgs(in, args, error)) return false;
  if (const Json::Value* timeout = FindMember(in, "timeout_seconds")) {
    if (!IsInt32(*timeout)) {
      *error = "timeout_seconds is a number of seconds";
      return false;
    }
    (*args)["timeout_seconds"] = *timeout;
  }
  if (const Json::Value* all = FindMember(in, "wait_for_all")) {
    if (!all->isBool()) {
      *error = "wait_for_all is true or false";
      return false;
    }
    (*args)["all_answers"] = *all;
  }
  return true;
}

bool JoinArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  Json::Value link;
  if (!IsStringArg(in, "link") ||
      !ParseMeetingLink(in["link"].asString(), &link)) {
    *error = kBadLinkMessage;
    return false;
  }
  *args = std::move(link);
  return true;
}

bool RestrictArgs(const Json::Value& in, Json::Value* args,
                  std::string* error) {
  if (!IsStringArg(in, "participant") || !IsStringArg(in, "to")) {
    *error = "participant and to are required";
    return false;
  }
  (*args)["participant"] = in["participant"];
  (*args)["privileges"] = in["to"];
  return true;
}

bool ContactsArgs(const Json::Value& in, Json::Value* args,
                  std::string* error) {
  if (const Json::Value* query = FindMember(in, "query")) {
    if (!query->isString()) {
      *error = "query is text";
      return false;
    }
    (*args)["query"] = *query;
  }
  return true;
}

bool ContactArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!IsStringArg(in, "contact")) {
    *error = "contact is required, an email or a name";
    return false;
  }
  (*args)["contact"] = in["contact"];
  return true;
}

bool AcceptArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!ContactArgs(in, args, error)) return false;
  (*args)["accept"] = true;
  return true;
}

bool DeclineArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!ContactArgs(in, args, error)) return false;
  (*args)["accept"] = false;
  return true;
}

bool GuestArgs(const Json::Value& in, Json::Value* args, std::string* error,
               bool admit) {
  if (!IsStringArg(in, "participant")) {
    *error = "participant is required, an id, an email or a name";
    return false;
  }
  (*args)["participant"] = in["participant"];
  (*args)["admit"] = admit;
  return true;
}

bool AdmitArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  return GuestArgs(in, args, error, true);
}

bool DenyArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  return GuestArgs(in, args, error, false);
}

bool AddContactArgs(const Json::Value& in, Json::Value* args,
                    std::string* error) {
  if (!IsStringArg(in, "email")) {
    *error = "email is required";
    return false;
  }
  (*args)["email"] = in["email"];
  return true;
}

bool GroupArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!IsStringArg(in, "contact") || !IsStringArg(in, "group")) {
    *error = "contact and group are required";
    return false;
  }
  (*args)["contact"] = in["contact"];
  (*args)["group"] = in["group"];
  return true;
}

bool StatusArgs(const Json::Value& in, Json::Value* args, std::string* error) {
  if (!IsStringArg(in, "status")) {
    *error = "status is required";
    return false;
  }
  (*args)["status"] = in["status"];
  return true;
}

struct SimpleTool {
  const char* name;
  const char* command;
  ArgsBuilder build;
};

// Every tool that sends one command and passes its result on.
const SimpleTool kSimpleTools[] = {
    {"get_status", "status", NoArgs},
    {"check_device", "check", NoArgs},
    {"get_session", "session", NoArgs},
    {"list_participants", "participants", NoArgs},
    {"read_chat", "chat.read", ReadChatArgs},
    {"read_transcript", "transcript.read", ReadTranscriptArgs},
    {"send_chat", "chat.send", SendChatArgs},
    {"get_share", "share", NoArgs},
    {"list_share_sources", "share.sources", NoArgs},
    {"set_share", "share.set", ShareArgs},
    {"add_share", "share.add", ShareArgs},
    {"stop_share", "share.stop", StopShareArgs},
    {"set_microphone", "mic", MicArgs},
    {"ask_participant", "ask", AskArgs},
    {"notify_participant", "notify", CardArgs},
    {"create_meeting", "meeting.create", NoArgs},
    {"get_meeting_link", "meeting.link", NoArgs},
    {"end_meeting", "meeting.end", NoArgs},
    {"join_session", "join", JoinArgs},
    {"leave_session", "leave", NoArgs},
    {"restrict_participant", "participant.restrict", RestrictArgs},
    {"list_contacts", "contacts", ContactsArgs},
    {"invite_contact", "contact.invite", ContactArgs},
    {"request_to_join", "contact.join", ContactArgs},
    {"cancel_invitation", "contact.cancel", ContactArgs},
    {"accept_contact", "contact.answer", AcceptArgs},
    {"decline_contact", "contact.answer", DeclineArgs},
    {"admit_participant", "participant.admit", AdmitArgs},
    {"deny_participant", "participant.admit", DenyArgs},
    {"add_contact", "contact.add", AddContactArgs},
    {"approve_contact", "contact.approve", ContactArgs},
    {"remove_contact", "contact.remove", ContactArgs},
    {"set_contact_group", "contact.group", GroupArgs},
    {"set_status", "status.set", StatusArgs},
};

}  // namespace

void CallControl::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (connection_ != nullptr) connection_->Cancel();
}

bool CallControl::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void CallControl::Describe(int limit_seconds, const std::string& waiting_for) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_seconds_ = limit_seconds;
  waiting_for_ = waiting_for;
}

void CallControl::Status(int* limit_seconds, std::string* waiting_for) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *limit_seconds = limit_seconds_;
  *waiting_for = waiting_for_;
}

bool CallControl::Attach(ToolConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  connection_ = connection;
  return true;
}

void CallControl::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = nullptr;
}

std::unique_ptr<ToolConnection> OpenControlConnection() {
  return std::make_unique<ControlConnection>();
}

Json::Value ToolResult(const Json::Value& value) {
  Json::Value text(Json::objectValue);
  text["type"] = "text";
  text["text"] = CompactJson(value);
  Json::Value result(Json::objectValue);
  result["content"].append(std::move(text));
  if (value.isObject()) result["structuredContent"] = value;
  result["isError"] = false;
  return result;
}

Json::Value ToolError(const std::string& message) {
  Json::Value text(Json::objectValue);
  text["type"] = "text";
  text["text"] = message;
  Json::Value result(Json::objectValue);
  result["content"].append(std::move(text));
  result["isError"] = true;
  return result;
}

ToolExecutor::ToolExecutor()
    : ToolExecutor(OpenControlConnection, platform::MonotonicNanos) {}

ToolExecutor::ToolExecutor(ToolConnectionFactory connect, MonotonicClock clock)
    : connect_(std::move(connect)), clock_(std::move(clock)) {}

Json::Value ToolExecutor::Call(const std::string& name,
                               const Json::Value& arguments,
                               CallControl* control) {
  const Json::Value& in =
      arguments.isObject() ? arguments : Json::Value::nullSingleton();
  if (name == "get_screen") return GetScreen(in, control);
  if (name == "wait_for_events") return WaitForEvents(in, control);
  for (const SimpleTool& tool : kSimpleTools) {
    if (name != tool.name) continue;
    Json::Value args(Json::objectValue);
    std::string message;
    if (!tool.build(in, &args, &message)) return ToolError(message);
    DescribeWait(name, in, control);
    Json::Value result;
    if (!RunRequest(tool.command, args, control, nullptr, &result, &message)) {
      return ToolError(message);
    }
    return ToolResult(result);
  }
  return ToolError("Unknown tool " + name);
}

bool ToolExecutor::RunRequest(const std::string& command,
                              const Json::Value& args, CallControl* control,
                              std::vector<std::uint8_t>* frame,
                              Json::Value* result, std::string* message) {
  // The connection is closed when `connection` goes, on every path.
  std::unique_ptr<ToolConnection> connection = connect_();
  const Attachment attachment(control, connection.get());
  if (!OpenAttached(connection.get(), attachment, control, message)) {
    return false;
  }
  Json::Value reply;
  if (!connection->Request(command, args, &reply)) {
    *message = kConnectionLostMessage;
    return false;
  }
  if (!JsonBool(reply, "ok")) {
    *message = JsonString(JsonMember(reply, "error"), "message");
    return false;
  }
  if (frame != nullptr && !connection->ReadBinary(frame)) {
    *message = kConnectionLostMessage;
    return false;
  }
  *result = JsonMember(reply, "result");
  return true;
}

Json::Value ToolExecutor::GetScreen(const Json::Value& in,
                                    CallControl* control) {
  Json::Value args(Json::objectValue);
  if (const Json::Value* participant = FindMember(in, "participant")) {
    if (!participant->isString()) {
      return ToolError("participant is a participant id");
    }
    args["participant"] = *participant;
  }
  if (const Json::Value* share = FindMember(in, "share")) {
    if (!share->isString()) {
      return ToolError("share is a share id from list_participants");
    }
    args["share"] = *share;
  }
  std::vector<std::uint8_t> frame;
  Json::Value result;
  std::string message;
  DescribeWait("get_screen", in, control);
  if (!RunRequest("screen", args, control, &frame, &result, &message)) {
    return ToolError(message);
  }
  const ScreenFrameSize size = ReadScreenFrameSize(result);
  std::string png;
  if (!EncodeFrame("png", frame, size.width, size.height, &png)) {
    return ToolError("The frame could not be encoded");
  }
  std::vector<std::uint8_t>().swap(frame);

  Json::Value shown(Json::objectValue);
  shown["width"] = JsonMember(result, "width");
  shown["height"] = JsonMember(result, "height");
  shown["participant"] = JsonMember(result, "participant");
  Json::Value answer = ToolResult(shown);
  Json::Value image(Json::objectValue);
  image["type"] = "image";
  image["mimeType"] = "image/png";
  image["data"] = Base64Encode(png);
  answer["content"].append(std::move(image));
  return answer;
}

Json::Value ToolExecutor::WaitForEvents(const Json::Value& in,
                                        CallControl* control) {
  Json::Value args(Json::objectValue);
  if (const Json::Value* since = FindMember(in, "since")) {
    if (!IsUnsigned64(*since)) return ToolError("since is an event id");
    args["since"] = *since;
  }
  std::int64_t limit = kWaitLimitSeconds;
  if (const Json::Value* timeout = FindMember(in, "timeout_seconds")) {
    if (!IsInt32(*timeout)) {
      return ToolError("timeout_seconds is a number of seconds");
    }
    const double seconds = timeout->asDouble();
    limit = seconds < 1                   ? 1
            : seconds > kWaitLimitSeconds ? kWaitLimitSeconds
                                          : static_cast<std::int64_t>(seconds);
  }

  if (control != nullptr) {
    control->Describe(static_cast<int>(limit), "waiting for events");
  }
  std::unique_ptr<ToolConnection> connection = connect_();
  auto attachment = std::make_unique<Attachment>(control, connection.get());
  std::string message;
  if (!OpenAttached(connection.get(), *attachment, control, &message)) {
    return ToolError(message);
  }
  Json::Value reply;
  if (!connection->Request("events", args, &reply)) {
    return ToolError(kConnectionLostMessage);
  }
  if (!JsonBool(reply, "ok")) {
    return ToolError(JsonString(JsonMember(reply, "error"), "message"));
  }
  // Any wait for the user's permission is over once the app replied.
  if (control != nullptr) {
    control->Describe(static_cast<int>(limit), "waiting for events");
  }

  Json::Value events(Json::arrayValue);
  std::uint64_t last_id =
      Unsigned64Member(JsonMember(reply, "result"), "since");
  const std::uint64_t deadline =
      clock_() + static_cast<std::uint64_t>(limit) * 1000000000ull;
  for (;;) {
    const std::uint64_t now = clock_();
    if (now >= deadline) break;
    // Each read waits at most for the time left, so a silent app cannot hold
    // the call past its deadline.
    const std::int64_t left_ms =
        static_cast<std::int64_t>((deadline - now + 999999) / 1000000);
    Json::Value frame;
    bool timed_out = false;
    if (!connection->ReadObjectWithin(&frame, left_ms, &timed_out)) break;
    if (const Json::Value* event = FindMember(frame, "event")) {
      last_id = Unsigned64Member(*event, "id");
      events.append(*event);
      continue;
    }
    if (!events.empty()) break;
  }
  attachment.reset();
  connection.reset();

  Json::Value result(Json::objectValue);
  result["events"] = std::move(events);
  result["last_id"] = Json::Value(static_cast<Json::UInt64>(last_id));
  return ToolResult(result);
}

}  // namespace kalmet
