#include "updater/updater_manager.h"

#include <cctype>
#include <climits>
#include <vector>

#include "logging/log_safe_text.h"
#include "logging/logging_utils.h"
#include "platform/text_util.h"

namespace kalmet {
namespace {

// A component as the decimal conversion reads it (leading white space, a
// sign, digits up to the first other character). False where that reading
// is not defined: no digits at all, or a value beyond 32 bits.
bool ComponentValue(const std::string& text, long long* value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    return false;
  }
  long long number = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT_MAX || number < INT_MIN) return false;
  *value = number;
  return true;
}

struct Version {
  std::vector<std::string> parts;
  bool has_suffix = false;
};

Version ParseVersion(const std::string& text) {
  std::vector<std::string> pieces = platform::SplitText(text, '-');
  Version version;
  std::string main = pieces[0].empty() ? "0" : pieces[0];
  version.parts = platform::SplitText(main, '.');
  version.has_suffix = pieces.size() > 1;
  return version;
}

UpdaterManager* instance = nullptr;

}  // namespace

UpdaterManager* CreateMachineManager();

VersionOrder CompareVersions(const std::string& current,
                             const std::string& target) {
  Version a = ParseVersion(current);
  Version b = ParseVersion(target);
  while (a.parts.size() < b.parts.size()) a.parts.push_back("0");
  while (b.parts.size() < a.parts.size()) b.parts.push_back("0");
  // A malformed component anywhere leaves the whole order undefined, even
  // past the first difference.
  std::vector<long long> x(a.parts.size());
  std::vector<long long> y(b.parts.size());
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    if (!ComponentValue(a.parts[i], &x[i]) ||
        !ComponentValue(b.parts[i], &y[i])) {
      return VersionOrder::kUndetermined;
    }
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] < y[i]) return VersionOrder::kOlder;
    if (x[i] > y[i]) return VersionOrder::kNewer;
  }
  if (!a.has_suffix && !b.has_suffix) return VersionOrder::kEqual;
  if (!a.has_suffix) return VersionOrder::kNewer;
  if (!b.has_suffix) return VersionOrder::kOlder;
  return VersionOrder::kUndetermined;
}

UpdaterManager::UpdaterManager() {
  KALMET_LOG(kVerbose, "UpdaterManager: create");
}

UpdaterManager::~UpdaterManager() {
  KALMET_LOG(kVerbose, "UpdaterManager: destroy");
}

void UpdaterManager::NewPackageReadyToInstall(const std::string& path,
                                              const std::string& version,
                                              const std::string& sha256) {
  // Whatever a client sends is written to the machine's registry: keep it
  // to texts an installer could really have, so that the key stays small and
  // reads back as written.
  const char* refusal = nullptr;
  if (!platform::IsValidUtf8(path)) {
    refusal = "the installer path is not valid UTF-8";
  } else if (path.size() > kMaxPathBytes) {
    refusal = "the installer path is longer than 32768 bytes";
  } else if (version.size() > kMaxVersionBytes) {
    refusal = "the target version is longer than 64 bytes";
  } else if (sha256.size() > kMaxPathBytes) {
    refusal = "the SHA-256 digest is longer than 32768 bytes";
  }
  if (refusal != nullptr) {
    KALMET_LOG(kError, "UpdaterManager::NewPackageReadyToInstall: "
                           << refusal << ". Package " << LogSafeText(path)
                           << " refused.");
    ResetRegPendingUpdate(false);
    return;
  }
  if (!ResetRegPendingUpdate(true)) {
    KALMET_LOG(kError,
               "UpdaterManager::NewPackageReadyToInstall: error while setting "
               "the PendingUpdate property.");
    return;
  }
  const struct {
    const char* name;
    const std::string& value;
  } strings[] = {{"InstallerPath", path},
                 {"InstallerTargetVersion", version},
                 {"InstallerSha256", sha256}};
  for (const auto& entry : strings) {
    if (!SetUpdaterStringValue(entry.name, entry.value)) {
      KALMET_LOG(kError,
                 "UpdaterManager::NewPackageReadyToInstall: error while "
                 "setting the "
                     << entry.name
                     << " property. Trying to reset PendingUpdate...");
      ResetRegPendingUpdate(false);
      return;
    }
  }
  KALMET_LOG(kInfo, "Package ready to be installed : " << LogSafeText(path));
}

bool UpdaterManager::PackageNeedsToBeInstalled(
    const std::string& current_version) {
  bool pending = false;
  if (!GetRegPendingUpdate(&pending)) {
    KALMET_LOG(kError,
               "UpdaterManager::PackageNeedsToBeInstalled: an error has "
               "occured while retrieving the PendingUpdate property. "
               "Discarding possible update.");
    return false;
  }
  if (!pending) {
    KALMET_LOG(kVerbose,
               "UpdaterManager::PackageNeedsToBeInstalled: no update "
               "available");
    return false;
  }
  KALMET_LOG(kInfo,
             "UpdaterManager::PackageNeedsToBeInstalled: an update is "
             "available, now compare version numbers");
  std::string target;
  if (!GetUpdaterStringValue("InstallerTargetVersion", &target)) {
    KALMET_LOG(kError,
               "UpdaterManager::PackageNeedsToBeInstalled: an error has "
               "occured while retrieving the InstallerTargetVersion property. "
               "Discarding possible update.");
    return false;
  }
  if (CompareVersions(current_version, target) == VersionOrder::kOlder) {
    KALMET_LOG(kInfo,
               "UpdaterManager::PackageNeedsToBeInstalled: current version is "
               "older than the downloaded package. The update will start "
               "soon.");
    return true;
  }
  KALMET_LOG(kError,
             "UpdaterManager::PackageNeedsToBeInstalled: current version is "
             "newer than the downloaded package.");
  return false;
}

UpdaterManager* UpdaterManager::Instance() {
  if (instance == nullptr) instance = CreateMachineManager();
  return instance;
}

void UpdaterManager::DestroyInstance() {
  delete instance;
  instance = nullptr;
}

}  // namespace kalmet
