/*
 * Carries the tool's side of a control conversation. Hello connects to the session's pipe and
 * checks the app's protocol, and Request sends one numbered envelope and waits for the reply
 * bearing that id. The read methods then take events, objects or raw frames from the same
 * connection.
 */
#include "control/control_client.h"

#include "json/json_util.h"

namespace kalmet {

std::string ControlPipeName() {
  return "Kalmet_Control_CP_" + std::to_string(platform::CurrentSessionId());
}

bool ControlClient::Connect() {
  return connection_.Connect(ControlPipeName(), /*retry=*/false);
}

bool ControlClient::Hello(Json::Value* reply, std::string* code,
                          std::string* message) {
  if (!Connect()) {
    *code = kAppNotRunningCode;
    *message = kAppNotRunningMessage;
    return false;
  }
  Json::Value args(Json::objectValue);
  args["client_version"] = kToolVersion;
  args["protocol"] = kProtocolVersion;
  Json::Value answer;
  // A failed request and a reply without "ok": true are both reported as an app that does not
  // answer this tool.
  if (!Request("hello", args, &answer) || !JsonBool(answer, "ok")) {
    *code = kUnsupportedAppCode;
    *message = kNoAnswerMessage;
    return false;
  }
  // A missing protocol reads as 0, which never equals kProtocolVersion, so an app that omits it is
  // rejected.
  if (JsonInt(JsonMember(answer, "result"), "protocol", 0) !=
      kProtocolVersion) {
    *code = kUnsupportedAppCode;
    *message = kProtocolMessage;
    return false;
  }
  if (reply) *reply = std::move(answer);
  return true;
}

bool ControlClient::Request(const std::string& command, const Json::Value& args,
                            Json::Value* reply) {
  const std::string id = std::to_string(++request_counter_);
  Json::Value envelope(Json::objectValue);
  envelope["v"] = 1;
  envelope["id"] = id;
  envelope["cmd"] = command;
  envelope["args"] = args.isNull() ? Json::Value(Json::objectValue) : args;
  if (!connection_.WriteJsonMessage(envelope)) return false;
  for (;;) {
    Json::Value message;
    if (!connection_.ReadJsonMessage(&message)) return false;
    // Heartbeats before the reply are skipped; the first other message must carry this request's
    // id, or the request fails.
    if (message.isObject() && JsonBool(message, "heartbeat")) continue;
    if (!message.isObject()) return false;
    const Json::Value& got = JsonMember(message, "id");
    // The id is compared as text; a number stands for its decimal form.
    std::string text;
    if (got.isString()) {
      text = got.asString();
    } else if (got.isIntegral() && !got.isBool()) {
      text = got.isUInt64() ? std::to_string(got.asUInt64())
                            : std::to_string(got.asInt64());
    } else if (got.isNumeric() && !got.isBool()) {
      text = CompactJson(got);
    }
    if (text != id) return false;
    *reply = std::move(message);
    return true;
  }
}

bool ControlClient::NextEvent(Json::Value* event) {
  for (;;) {
    Json::Value message;
    if (!connection_.ReadJsonMessage(&message)) return false;
    // Messages without an "event" member, heartbeats and replies alike, are dropped until an event
    // arrives or the read fails.
    if (message.isObject() && message.isMember("event")) {
      *event = message["event"];
      return true;
    }
  }
}

bool ControlClient::ReadObject(Json::Value* value) {
  return connection_.ReadJsonMessage(value) && value->isObject();
}

bool ControlClient::ReadObjectWithin(Json::Value* value,
                                     std::int64_t timeout_ms, bool* timed_out) {
  return connection_.ReadJsonMessageWithin(value, timeout_ms, timed_out) &&
         value->isObject();
}

bool ControlClient::ReadBinary(std::vector<std::uint8_t>* bytes) {
  return connection_.ReadMessage(bytes);
}

}  // namespace kalmet
