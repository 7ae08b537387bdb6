#include "updater/updater_ipc_server.h"

#include <string_view>

#include "json/json_util.h"
#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"

namespace kalmet {
namespace {

// A member read as JsonCpp reads it as text; false when its type cannot be
// (an array or an object). Absent or null reads as "".
bool TextMember(const Json::Value& message, const char* key, std::string* out) {
  const Json::Value* member = FindMember(message, key);
  if (member == nullptr || member->isNull()) {
    out->clear();
    return true;
  }
  if (!member->isConvertibleTo(Json::stringValue)) return false;
  *out = member->asString();
  return true;
}

bool FlagMember(const Json::Value& message, const char* key, bool* out) {
  const Json::Value* member = FindMember(message, key);
  if (member == nullptr || member->isNull()) {
    *out = false;
    return true;
  }
  if (!member->isConvertibleTo(Json::booleanValue)) return false;
  *out = member->asBool();
  return true;
}

// The message as logged: every name and text longer than the log allows is
// cut, so one message costs the log a bounded entry.
Json::Value CutForLog(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    if (static_cast<std::size_t>(end - begin) <= kLogTextLimit) return value;
    return Json::Value(LogSafeText(std::string_view(begin, end - begin)));
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& element : value) out.append(CutForLog(element));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      out[name.size() <= kLogTextLimit ? name : LogSafeText(name)] =
          CutForLog(*it);
    }
    return out;
  }
  return value;
}

}  // namespace

UpdaterIPCServer::UpdaterIPCServer(UpdaterManager* manager)
    : manager_(manager) {
  KALMET_LOG(kVerbose, "UpdaterIPCServer: create");
}

UpdaterIPCServer::~UpdaterIPCServer() {
  // The client threads call back into this object: end them while it is
  // still whole.
  Stop();
  KALMET_LOG(kVerbose, "UpdaterIPCServer: destroy");
}

bool UpdaterIPCServer::HandleMessage(platform::PipeHandle pipe,
                                     const Json::Value& message) {
  // A root that is neither an object nor null carries no message.
  if (!message.isObject() && !message.isNull()) return false;
  std::string type;
  if (!TextMember(message, "type", &type)) return false;
  KALMET_LOG(kSensitive, "UpdaterIPCServer: received in service ipc server: "
                             << Json::writeString(Json::StreamWriterBuilder(),
                                                  CutForLog(message)));

  if (type == "stop_service") {
    bool need_reply = false;
    if (!FlagMember(message, "need_reply", &need_reply)) return false;
    bool keep = true;
    if (need_reply) {
      Json::Value reply(Json::objectValue);
      reply["status"] = "ok";
      keep = WriteJsonMessage(pipe, reply);
    }
    manager_->RequestStop();
    return keep;
  }
  if (type == "new_install_package") {
    std::string path, version, sha256;
    if (!TextMember(message, "package_full_path", &path) ||
        !TextMember(message, "package_target_version", &version) ||
        !TextMember(message, "package_sha256", &sha256)) {
      return false;
    }
    manager_->NewPackageReadyToInstall(path, version, sha256);
    return true;
  }
  if (type == "is_update_needed") {
    std::string current;
    if (!TextMember(message, "current_version", &current)) return false;
    Json::Value reply(Json::objectValue);
    reply["update_needed"] = manager_->PackageNeedsToBeInstalled(current);
    return WriteJsonMessage(pipe, reply);
  }
  if (type == "start_update_install") {
    std::string user, display;
    if (!TextMember(message, "user", &user) ||
        !TextMember(message, "display", &display)) {
      return false;
    }
    return manager_->Install(user, display);
  }
  KALMET_LOG(kError, "UpdaterIPCServer: handle communication type "
                         << LogSafeText(type) << " is unknown");
  return false;
}

}  // namespace kalmet
