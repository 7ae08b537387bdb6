#include "updater/updater_system.h"

#include "control/json_util.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace kalmet {
namespace {

class MachineSystem : public UpdaterSystem {
 public:
  MachineSystem() : registry_(platform::MachineRegistry()) {}

  platform::Registry& registry() override { return *registry_; }

  std::unique_ptr<platform::HeldInstaller> HoldInstaller(
      const std::string& path, std::string* why) override {
    return platform::HoldInstaller(path, why);
  }

  platform::TrustPolicy TrustPolicy() override {
    std::string path;
    std::string text;
    if (platform::BuildAppPath(platform::KnownFolder::kLocalAppData, "Kalmet",
                               "settings.conf", &path)) {
      platform::ReadWholeFile(path, &text);
    }
    return TrustPolicyFromSettings(text);
  }

 private:
  std::unique_ptr<platform::Registry> registry_;
};

}  // namespace

platform::TrustPolicy TrustPolicyFromSettings(const std::string& text) {
  platform::TrustPolicy policy;
  policy.publisher = kDefaultPublisher;
  Json::Value document;
  if (!ParseJsonDefault(text.data(), text.data() + text.size(), &document)) {
    return policy;
  }
  const Json::Value& updater = JsonMember(document, "updater");
  const Json::Value& publisher = JsonMember(updater, "publisher");
  // An empty name would match a certificate without any.
  if (publisher.isString() && !publisher.asString().empty()) {
    policy.publisher = publisher.asString();
  }
  policy.ca_file = JsonString(updater, "trusted_ca_file");
  return policy;
}

std::unique_ptr<UpdaterSystem> MachineUpdaterSystem() {
  return std::make_unique<MachineSystem>();
}

}  // namespace kalmet
