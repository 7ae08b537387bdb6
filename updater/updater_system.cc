/*
 * Supplies the machine-backed UpdaterSystem and turns settings.conf text into UpdaterSettings.
 * MachineSystem opens the registry once but rereads the settings file on every hold, trust or
 * interval call, so a change to the file shows at the next call. The parser starts from defaults
 * and replaces each one only when its member has the expected type and range. ComputeFileSha256
 * hashes a file through the same hold path installers take, so the size cap from the settings
 * applies to it too.
 */
#include "updater/updater_system.h"

#include "json/json_util.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace kalmet {
namespace {

class MachineSystem : public UpdaterSystem {
 public:
  // The registry is opened once here and owned for this object's whole life.
  MachineSystem() : registry_(platform::MachineRegistry()) {}

  platform::Registry& registry() override { return *registry_; }

  std::unique_ptr<platform::HeldInstaller> HoldInstaller(
      const std::string& path, const platform::PeerIdentity* identity,
      const std::atomic<bool>* cancel, std::string* why) override {
    platform::HoldOptions options;
    options.identity = identity;
    options.max_bytes = ReadSettings().max_installer_bytes;
    options.cancel = cancel;
    // Copies of installers live beside the settings, where only the
    // service's account may write.
    platform::BuildAppPath(platform::KnownFolder::kLocalAppData, "Kalmet",
                           "Installers", &options.copy_folder);
    return platform::HoldInstaller(path, options, why);
  }

  platform::TrustPolicy TrustPolicy() override { return ReadSettings().trust; }

  std::uint32_t InstallIntervalSeconds() override {
    return ReadSettings().install_interval_seconds;
  }

 private:
  // Parsed afresh on each call; when no path can be built, the text stays empty.
  static UpdaterSettings ReadSettings() {
    std::string path;
    std::string text;
    if (platform::BuildAppPath(platform::KnownFolder::kLocalAppData, "Kalmet",
                               "settings.conf", &path)) {
      platform::ReadWholeFile(path, &text);
    }
    return UpdaterSettingsFromText(text);
  }

  std::unique_ptr<platform::Registry> registry_;
};

}  // namespace

bool UpdaterSystem::ReadSetupLog(const std::string& path, std::string* text,
                                 std::string* why) {
  // Only the last kSetupLogTailBytes (64 KiB) are read, however long the log is.
  return platform::ReadLocalFileTail(path, kSetupLogTailBytes, text, why);
}

UpdaterSettings UpdaterSettingsFromText(const std::string& text) {
  UpdaterSettings settings;
  platform::TrustPolicy& policy = settings.trust;
  // Set before parsing, so a failed parse still requires the default publisher.
  policy.publisher = kDefaultPublisher;
  Json::Value document;
  if (!ParseJsonDefault(text.data(), text.data() + text.size(), &document)) {
    return settings;
  }
  const Json::Value& updater = JsonMember(document, "updater");
  const Json::Value& publisher = JsonMember(updater, "publisher");
  // An empty name would match a certificate without any.
  if (publisher.isString() && !publisher.asString().empty()) {
    policy.publisher = publisher.asString();
  }
  policy.ca_file = JsonString(updater, "trusted_ca_file");
  policy.crl_file = JsonString(updater, "crl_file");
  const Json::Value& max = JsonMember(updater, "max_installer_bytes");
  // isUInt64 first: the wider reads throw on numbers beyond 64 bits.
  if (max.isUInt64() && max.asUInt64() > 0) {
    settings.max_installer_bytes = max.asUInt64();
  }
  const Json::Value& interval = JsonMember(updater, "install_interval_seconds");
  // A value of 86400 is taken and 86401 keeps 30; 0 is taken and lets installs run back to back.
  if (interval.isUInt64() &&
      interval.asUInt64() <= kMaxInstallIntervalSeconds) {
    settings.install_interval_seconds =
        static_cast<std::uint32_t>(interval.asUInt64());
  }
  return settings;
}

platform::TrustPolicy TrustPolicyFromSettings(const std::string& text) {
  return UpdaterSettingsFromText(text).trust;
}

std::unique_ptr<UpdaterSystem> MachineUpdaterSystem() {
  return std::make_unique<MachineSystem>();
}

bool ComputeFileSha256(const std::string& path, std::string* digest) {
  std::string why;
  std::unique_ptr<platform::HeldInstaller> held =
      MachineUpdaterSystem()->HoldInstaller(path, nullptr, nullptr, &why);
  return held != nullptr && held->ComputeSha256(digest, &why);
}

}  // namespace kalmet
