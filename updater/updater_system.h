// What the update manager needs from the machine: the registry, the
// installer files and the trust settings. The real one is the machine; unit
// tests pass fakes.
#pragma once

#include <memory>
#include <string>

#include "platform/installer.h"
#include "platform/registry.h"

namespace kalmet {

/// The setting names in settings.conf: {"updater": {"publisher": ...,
/// "trusted_ca_file": ...}}.
inline constexpr char kDefaultPublisher[] = "Kalmet";

/// The machine as the update manager sees it.
class UpdaterSystem {
 public:
  virtual ~UpdaterSystem() = default;
  /// The registry keys under HKEY_LOCAL_MACHINE.
  virtual platform::Registry& registry() = 0;
  /// Opens and holds the installer at `path` (see platform/installer.h).
  virtual std::unique_ptr<platform::HeldInstaller> HoldInstaller(
      const std::string& path, std::string* why) = 0;
  /// Whose signature installers must carry, read from the settings each time.
  virtual platform::TrustPolicy TrustPolicy() = 0;
};

/// The trust policy of a settings document: "updater"."publisher" (default
/// "Kalmet") and "updater"."trusted_ca_file" (default none). Members of
/// another type than text count as absent.
platform::TrustPolicy TrustPolicyFromSettings(const std::string& text);

/// The machine itself; the trust policy comes from settings.conf in the
/// local application data folder's "Kalmet" folder.
std::unique_ptr<UpdaterSystem> MachineUpdaterSystem();

}  // namespace kalmet
