#include "updater/updater_messages.h"

#include <memory>
#include <string_view>

#include "json/json_util.h"
#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"
#include "platform/peer_identity.h"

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

UpdaterMessageHandler::UpdaterMessageHandler(UpdaterManager* manager)
    : manager_(manager) {
  KALMET_LOG_SERVICE(kVerbose, "UpdaterIPCServer: create");
}

UpdaterMessageHandler::~UpdaterMessageHandler() {
  KALMET_LOG_SERVICE(kVerbose, "UpdaterIPCServer: destroy");
}

IPCHandler UpdaterMessageHandler::Delegate() {
  return [this](const IPCClient& client, const Json::Value& message) {
    return Handle(client, message);
  };
}

IPCResponse UpdaterMessageHandler::Handle(const IPCClient& client,
                                          const Json::Value& message) {
  IPCResponse close;
  close.keep = false;
  // A root that is neither an object nor null carries no message.
  if (!message.isObject() && !message.isNull()) return close;
  std::string type;
  if (!TextMember(message, "type", &type)) return close;
  KALMET_LOG(kSensitive,
             "UpdaterIPCServer: received in service ipc server: " << WriteJson(
                 CutForLog(message), JsonForm::kTabbed));

  IPCResponse response;
  if (type == "stop_service") {
    bool need_reply = false;
    if (!FlagMember(message, "need_reply", &need_reply)) return close;
    if (need_reply) {
      response.reply = Json::Value(Json::objectValue);
      (*response.reply)["status"] = "ok";
    }
    // After the reply: the stop cuts every connection.
    UpdaterManager* manager = manager_;
    response.then = [manager] {
      manager->RequestStop();
      return true;
    };
    return response;
  }
  if (type == "new_install_package") {
    std::string path, version, sha256;
    if (!TextMember(message, "package_full_path", &path) ||
        !TextMember(message, "package_target_version", &version) ||
        !TextMember(message, "package_sha256", &sha256)) {
      return close;
    }
    manager_->NewPackageReadyToInstall(path, version, sha256);
    return response;
  }
  if (type == "is_update_needed") {
    std::string current;
    if (!TextMember(message, "current_version", &current)) return close;
    response.reply = Json::Value(Json::objectValue);
    (*response.reply)["update_needed"] =
        manager_->PackageNeedsToBeInstalled(current);
    return response;
  }
  if (type == "start_update_install") {
    std::string user, display;
    if (!TextMember(message, "user", &user) ||
        !TextMember(message, "display", &display)) {
      return close;
    }
    // Outside the handler lock: the copy and hash of a big installer take
    // seconds, and everyone else is answered meanwhile.
    UpdaterManager* manager = manager_;
    const std::uint32_t account = client.account;
    const platform::PipeHandle pipe = client.pipe;
    response.then = [manager, account, pipe] {
      // The files the client names are opened with its rights, never with
      // the service's: taken from the pipe, not from anything it says.
      std::string why;
      std::unique_ptr<platform::PeerIdentity> identity =
          platform::TakePipePeerIdentity(pipe, &why);
      if (identity == nullptr) {
        KALMET_LOG(kError,
                   "UpdaterIPCServer: the rights of the client cannot be "
                   "told ("
                       << LogSafeText(why)
                       << "); its installation is refused.");
        return false;
      }
      return manager->Install(account, identity.get());
    };
    return response;
  }
  KALMET_LOG(kError, "UpdaterIPCServer: handle communication type "
                         << LogSafeText(type) << " is unknown");
  return close;
}

}  // namespace kalmet
