/*
 * Runs one MCP tool call against the app's control connection. Call looks up the tool row, builds
 * the command's arguments, records the time limit and what the call waits for in its CallControl,
 * then picks one of three runs. Plain requests and screen grabs go through RunRequest, which opens
 * a connection, greets the app, sends one command and reads the reply, plus a binary frame that
 * GetScreen encodes as PNG; WaitForEvents instead keeps reading event frames until its deadline.
 * CallControl is shared with whoever cancels the call and holds the attached connection under a
 * mutex, so Cancel reaches it.
 */
#include "mcp/tool_executor.h"

#include <atomic>
#include <utility>

#include "control/control_client.h"
#include "control/screen_reply.h"
#include "image/screen_frame.h"
#include "json/json_util.h"
#include "mcp/base64.h"
#include "mcp/tool_table.h"
#include "platform/deadline.h"
#include "platform/pipe.h"

namespace kalmet {

namespace {

const char kCancelledMessage[] = "The call was cancelled";

// Connections of this process's calls that exist at the moment.
std::atomic<int> g_connections{0};
// How long a call retries a pipe that another call shows the app serves.
constexpr std::uint64_t kSiblingRetryNs = 2000000000ull;
// Retrying every 20 ms inside the 2 s window gives about 100 attempts at most.
constexpr int kSiblingRetryMs = 20;

class ControlConnection : public ToolConnection {
 public:
  // The count lets Hello tell whether another call holds a connection at the same moment.
  ControlConnection() { ++g_connections; }
  ~ControlConnection() override {
    client_.Close();
    --g_connections;
  }
  bool Hello(std::string* message) override {
    std::string code;
    Json::Value reply;
    const platform::Deadline window =
        platform::Deadline::AfterNanos(kSiblingRetryNs);
    while (!client_.Hello(&reply, &code, message)) {
      // Calls started together can find the app between two instances of
      // its pipe (Windows) or its backlog full. While another call holds a
      // connection the app evidently runs: wait for the next instance.
      if (code != kAppNotRunningCode || g_connections.load() < 2 ||
          cancelled_.load() || window.Expired()) {
        return false;
      }
      platform::SleepMillis(kSiblingRetryMs);
    }
    // When the hello reply's result reports "access" as "unset", the call may wait on the user;
    // OpenAttached reports that to the control.
    asks_user_ = JsonString(JsonMember(reply, "result"), "access") == "unset";
    return true;
  }
  bool AsksUser() const override { return asks_user_; }
  // The flag is set first, so a Hello retry loop gives up at its next failure instead of waiting
  // out its window.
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
  // ok_ is false only when the control refused the connection because the call was already
  // cancelled; without a control it is always true.
  Attachment(CallControl* control, ToolConnection* connection)
      : control_(control),
        ok_(control == nullptr || control->Attach(connection)) {}
  // Detach runs even after a refused Attach, where it only clears a pointer that was never set.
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
  // A call cancelled before its connection was attached never greets the app.
  if (!attachment.ok()) {
    *message = kCancelledMessage;
    return false;
  }
  if (!connection->Hello(message)) return false;
  // The limit becomes 0 while the user decides; only WaitForEvents later restores the tool's own
  // limit.
  if (control != nullptr && connection->AsksUser()) {
    control->Describe(0, "waiting for the user to allow kalmet");
  }
  return true;
}

// A 64-bit unsigned value of a member that passed IsUnsigned64 (0 otherwise).
std::uint64_t Unsigned64Member(const Json::Value& object, const char* key) {
  std::uint64_t value = 0;
  ReadUnsigned64(JsonMember(object, key), &value);
  return value;
}

}  // namespace

// Cancel and Attach share the mutex, so either the connection is attached first and cancelled
// here, or Attach sees the flag and refuses it: no cancellation is missed.
void CallControl::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (connection_ != nullptr) connection_->Cancel();
}

bool CallControl::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

// Both fields are replaced together under the lock, so Status never pairs one limit with another
// description.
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

// The value always appears as compact JSON text; only an object is also given as
// structuredContent.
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

// The default runs on the real control connection and the monotonic clock; the other constructor
// lets callers supply both.
ToolExecutor::ToolExecutor()
    : ToolExecutor(OpenControlConnection, platform::MonotonicNanos) {}

ToolExecutor::ToolExecutor(ToolConnectionFactory connect, MonotonicClock clock)
    : connect_(std::move(connect)), clock_(std::move(clock)) {}

Json::Value ToolExecutor::Call(const std::string& name,
                               const Json::Value& arguments,
                               CallControl* control) {
  // Any arguments value that is not an object is read as null, so the row's build sees no members.
  const Json::Value& in =
      arguments.isObject() ? arguments : Json::Value::nullSingleton();
  const ToolRow* row = FindTool(name);
  // An unknown tool is reported as a failed tool result, not as a protocol error.
  if (row == nullptr) return ToolError("Unknown tool " + name);
  Json::Value args(Json::objectValue);
  std::string message;
  if (!row->build(in, &args, &message)) return ToolError(message);
  int limit = row->limit_seconds;
  // A row may have no waiting text, which becomes empty.
  std::string waiting_for = row->waiting_for ? row->waiting_for : "";
  // A row's wait hook may change the limit and the text from the arguments.
  if (row->wait != nullptr) row->wait(in, &limit, &waiting_for);
  // Described before the run starts, so status read during the run shows this call's limit.
  if (control != nullptr) control->Describe(limit, waiting_for);
  switch (row->run) {
    case ToolRun::kScreen:
      return GetScreen(row->command, args, control);
    case ToolRun::kEvents:
      return WaitForEvents(row->command, args, limit, waiting_for, control);
    case ToolRun::kRequest:
      break;
  }
  Json::Value result;
  if (!RunRequest(row->command, args, control, nullptr, &result, &message)) {
    return ToolError(message);
  }
  return ToolResult(result);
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
  // A failed send or read reports the connection as lost.
  if (!connection->Request(command, args, &reply)) {
    *message = kConnectionLostMessage;
    return false;
  }
  // An app reply without "ok" true becomes the app's own error message.
  if (!JsonBool(reply, "ok")) {
    *message = JsonString(JsonMember(reply, "error"), "message");
    return false;
  }
  // The binary frame follows only an ok reply, and is read only when the caller asked for it.
  if (frame != nullptr && !connection->ReadBinary(frame)) {
    *message = kConnectionLostMessage;
    return false;
  }
  *result = JsonMember(reply, "result");
  return true;
}

Json::Value ToolExecutor::GetScreen(const char* command,
                                    const Json::Value& args,
                                    CallControl* control) {
  std::vector<std::uint8_t> frame;
  Json::Value result;
  std::string message;
  if (!RunRequest(command, args, control, &frame, &result, &message)) {
    return ToolError(message);
  }
  const ScreenFrameSize size = ReadScreenFrameSize(result);
  std::string png;
  if (!EncodeFrame("png", frame, size.width, size.height, &png)) {
    return ToolError("The frame could not be encoded");
  }
  // Swapping with an empty vector frees the raw frame before the base64 copy is made, lowering
  // peak memory.
  std::vector<std::uint8_t>().swap(frame);

  Json::Value shown(Json::objectValue);
  shown["width"] = JsonMember(result, "width");
  shown["height"] = JsonMember(result, "height");
  shown["participant"] = JsonMember(result, "participant");
  // The content holds the size and participant as text first, then the image.
  Json::Value answer = ToolResult(shown);
  Json::Value image(Json::objectValue);
  image["type"] = "image";
  image["mimeType"] = "image/png";
  image["data"] = Base64Encode(png);
  answer["content"].append(std::move(image));
  return answer;
}

Json::Value ToolExecutor::WaitForEvents(const char* command,
                                        const Json::Value& args, int limit,
                                        const std::string& waiting_for,
                                        CallControl* control) {
  std::unique_ptr<ToolConnection> connection = connect_();
  // The attachment lives on the heap so it can be released before the connection at the end.
  auto attachment = std::make_unique<Attachment>(control, connection.get());
  std::string message;
  if (!OpenAttached(connection.get(), *attachment, control, &message)) {
    return ToolError(message);
  }
  Json::Value reply;
  if (!connection->Request(command, args, &reply)) {
    return ToolError(kConnectionLostMessage);
  }
  if (!JsonBool(reply, "ok")) {
    return ToolError(JsonString(JsonMember(reply, "error"), "message"));
  }
  // Any wait for the user's permission is over once the app replied.
  if (control != nullptr) control->Describe(limit, waiting_for);

  Json::Value events(Json::arrayValue);
  // last_id starts at the reply's "since", so a wait with no events hands back its starting point.
  std::uint64_t last_id =
      Unsigned64Member(JsonMember(reply, "result"), "since");
  // The deadline starts after the app replied, so time the user took to allow access is not
  // counted; a 30 s limit gives 30000 ms, computed in 64 bits.
  const platform::Deadline deadline = platform::Deadline::AfterFrom(
      clock_(), static_cast<std::int64_t>(limit) * 1000);
  for (;;) {
    // Each read waits at most for the time left, so a silent app cannot hold
    // the call past its deadline.
    const std::int64_t left_ms = deadline.RemainingMillisAt(clock_());
    if (left_ms == 0) break;
    Json::Value frame;
    bool timed_out = false;
    // A failed read ends the wait with the events gathered so far.
    if (!connection->ReadObjectWithin(&frame, left_ms, &timed_out)) break;
    // Each event moves last_id to its own id and is kept in arrival order.
    if (const Json::Value* event = FindMember(frame, "event")) {
      last_id = Unsigned64Member(*event, "id");
      events.append(*event);
      continue;
    }
    // A frame that is no event is ignored until an event has arrived, and after that it ends the
    // wait.
    if (!events.empty()) break;
  }
  // Detaching before closing means a late Cancel no longer finds this connection once it is gone.
  attachment.reset();
  connection.reset();

  Json::Value result(Json::objectValue);
  result["events"] = std::move(events);
  // Stored as an unsigned 64-bit value, so ids above the signed range keep their value.
  result["last_id"] = Json::Value(static_cast<Json::UInt64>(last_id));
  return ToolResult(result);
}

}  // namespace kalmet
