// What the update manager needs from the machine: the registry, the
// installer files and the trust settings. The real one is the machine; unit
// tests pass fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/installer.h"
#include "platform/peer_identity.h"
#include "platform/registry.h"

namespace kalmet {

/// The publisher installers must come from when settings.conf names none.
/// The settings: {"updater": {"publisher": ..., "trusted_ca_file": ...,
/// "crl_file": ..., "max_installer_bytes": ...,
/// "install_interval_seconds": ...}}.
inline constexpr char kDefaultPublisher[] = "Kalmet";

/// How long an account waits between two installs it starts, by default.
inline constexpr std::uint32_t kDefaultInstallIntervalSeconds = 30;
/// The longest interval the settings may ask for: a day.
inline constexpr std::uint32_t kMaxInstallIntervalSeconds = 86400;

/// What settings.conf says about installers.
struct UpdaterSettings {
  platform::TrustPolicy trust;
  std::uint64_t max_installer_bytes = platform::kDefaultMaxInstallerBytes;
  std::uint32_t install_interval_seconds = kDefaultInstallIntervalSeconds;
};

/// How much of setup.log's end is read for its last run.
inline constexpr std::uint64_t kSetupLogTailBytes = 64 << 10;

/// The machine as the update manager sees it.
class UpdaterSystem {
 public:
  virtual ~UpdaterSystem() = default;
  /// The registry keys under HKEY_LOCAL_MACHINE.
  virtual platform::Registry& registry() = 0;
  /// Opens and holds the installer at `path` (see platform/installer.h),
  /// within the size the settings allow, with the rights of `identity` (the
  /// service's own when null); a copy in progress gives up once `*cancel`
  /// becomes true.
  virtual std::unique_ptr<platform::HeldInstaller> HoldInstaller(
      const std::string& path, const platform::PeerIdentity* identity,
      const std::atomic<bool>* cancel, std::string* why) = 0;
  /// Whose signature installers must carry, read from the settings each time.
  virtual platform::TrustPolicy TrustPolicy() = 0;
  /// How long one account waits between two installs it starts, read from
  /// the settings each time; 0 lets it start them back to back.
  virtual std::uint32_t InstallIntervalSeconds() = 0;
  /// The last kSetupLogTailBytes of the installer's log at `path`, read as
  /// platform::ReadLocalFileTail reads (never waiting on the file).
  virtual bool ReadSetupLog(const std::string& path, std::string* text,
                            std::string* why);
};

/// The installer settings of a settings document: "updater"."publisher"
/// (default "Kalmet"), "updater"."trusted_ca_file" and "updater"."crl_file"
/// (default none), "updater"."max_installer_bytes" (a positive integer,
/// default 512 MiB), "updater"."install_interval_seconds" (0 to 86400,
/// default 30). Members of another type or out of range count as absent.
UpdaterSettings UpdaterSettingsFromText(const std::string& text);

/// The trust policy of a settings document (see UpdaterSettingsFromText).
platform::TrustPolicy TrustPolicyFromSettings(const std::string& text);

/// The SHA-256 digest of the file at `path`, lower-case hex, computed over
/// the file held as the machine holds installers (see platform/installer.h).
bool ComputeFileSha256(const std::string& path, std::string* digest);

/// The machine itself; the trust policy comes from settings.conf in the
/// local application data folder's "Kalmet" folder.
std::unique_ptr<UpdaterSystem> MachineUpdaterSystem();

}  // namespace kalmet
