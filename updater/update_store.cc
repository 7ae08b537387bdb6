/*
 * Keeps the pending update in the updater registry key behind one mutex. Public methods take lock_
 * and call the Locked helpers, which open the key afresh on each call and log their own failures.
 * Record writes the flag before the strings. Snapshot reads what an install needs. ClearIfStill
 * compares the recorded values with an earlier snapshot, so a newer announcement keeps its flag.
 * The outcome marker is read and written directly under the same lock.
 */
#include "updater/update_store.h"

#include <cstdint>
#include <memory>

#include "logging/logging_utils.h"

namespace kalmet {
namespace {

// Recorded texts are at most this long (see updater_manager.h); comparing
// them needs their whole length, not the reading buffer's.
constexpr std::size_t kExactReadBuffer = 32768 + 1;

}  // namespace

UpdateStore::UpdateStore(platform::Registry* registry) : registry_(registry) {}

bool UpdateStore::GetPending(bool* pending) {
  std::lock_guard<std::mutex> hold(lock_);
  return GetPendingLocked(pending);
}

bool UpdateStore::SetPending(bool pending) {
  std::lock_guard<std::mutex> hold(lock_);
  return SetPendingLocked(pending);
}

bool UpdateStore::GetString(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> hold(lock_);
  return GetStringLocked(name, value);
}

// The lock is held across all four writes, so no other store call runs between the flag and the
// strings.
bool UpdateStore::Record(const PendingUpdate& update) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!SetPendingLocked(true)) {
    KALMET_LOG(kError,
               "UpdaterManager::NewPackageReadyToInstall: error while setting "
               "the PendingUpdate property.");
    return false;
  }
  // The members are references into `update`, so the loop writes path, version and digest in that
  // order without copying them.
  const struct {
    const char* name;
    const std::string& value;
  } strings[] = {{kInstallerPathValue, update.path},
                 {kInstallerTargetVersionValue, update.version},
                 {kInstallerSha256Value, update.sha256}};
  for (const auto& entry : strings) {
    if (!SetStringLocked(entry.name, entry.value)) {
      KALMET_LOG(kError,
                 "UpdaterManager::NewPackageReadyToInstall: error while "
                 "setting the "
                     << entry.name
                     << " property. Trying to reset PendingUpdate...");
      // The result of this reset is ignored: the failed string write is what makes the call return
      // false.
      SetPendingLocked(false);
      return false;
    }
  }
  return true;
}

// Path and digest use the ordinary kRegStringBuffer limit, and reading stops at the first failure,
// returning that value's name. The version uses the larger buffer and is emptied when it cannot be
// read.
const char* UpdateStore::Snapshot(PendingUpdate* update) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!GetStringLocked(kInstallerPathValue, &update->path)) {
    return kInstallerPathValue;
  }
  if (!GetStringLocked(kInstallerSha256Value, &update->sha256)) {
    return kInstallerSha256Value;
  }
  // Only compared later: an install needs no version.
  if (!ReadExactLocked(kInstallerTargetVersionValue, &update->version)) {
    update->version.clear();
  }
  return nullptr;
}

// If path or digest cannot be read, the code falls through and clears the flag anyway. A missing
// version counts as empty, as in Snapshot, so the comparison still matches. Example: Snapshot took
// version 3.7, then Record stored 3.8; the versions differ, kChanged is returned, and
// PendingUpdate stays 1.
ClearResult UpdateStore::ClearIfStill(const PendingUpdate& update) {
  std::lock_guard<std::mutex> hold(lock_);
  PendingUpdate now;
  if (ReadExactLocked(kInstallerPathValue, &now.path) &&
      ReadExactLocked(kInstallerSha256Value, &now.sha256)) {
    if (!ReadExactLocked(kInstallerTargetVersionValue, &now.version)) {
      now.version.clear();
    }
    if (!(now == update)) return ClearResult::kChanged;
  }
  return SetPendingLocked(false) ? ClearResult::kCleared : ClearResult::kFailed;
}

// Unlike the other readers, this logs nothing on failure. Any value other than 1, such as 0 or 2,
// reads as false.
bool UpdateStore::GetOutcomePending(bool* pending) {
  std::lock_guard<std::mutex> hold(lock_);
  std::unique_ptr<platform::RegistryKey> key;
  std::uint32_t value = 0;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
          platform::kRegOk ||
      key->GetDword(kOutcomePendingValue, &value) != platform::kRegOk) {
    return false;
  }
  *pending = value == 1;
  return true;
}

// A failed write is only logged as a warning; the caller gets no result.
void UpdateStore::SetOutcomePending(bool pending) {
  std::lock_guard<std::mutex> hold(lock_);
  std::unique_ptr<platform::RegistryKey> key;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kWrite, &key) !=
          platform::kRegOk ||
      key->SetDword(kOutcomePendingValue, pending ? 1 : 0) !=
          platform::kRegOk) {
    KALMET_LOG(kWarning, "UpdaterManagerWindows: cannot write the "
                             << kOutcomePendingValue << " registry value.");
  }
}

// A failure to open the key or to read the DWORD returns false and leaves *pending untouched.
bool UpdateStore::GetPendingLocked(bool* pending) {
  std::unique_ptr<platform::RegistryKey> key;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetRegPendingUpdate error while opening the "
               "updater registry key. Discarding possible update.");
    return false;
  }
  std::uint32_t value = 0;
  long error = key->GetDword(kPendingUpdateValue, &value);
  if (error != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetRegPendingUpdate error while reading the "
               "PendingUpdate registry value "
                   << error << ". Discarding possible update.");
    return false;
  }
  *pending = value == 1;
  return true;
}

// Writes 1 for true and 0 for false; GetPendingLocked reads any value but 1 as false.
bool UpdateStore::SetPendingLocked(bool pending) {
  std::unique_ptr<platform::RegistryKey> key;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kWrite, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::ResetRegPendingUpdate error while opening the "
               "updater registry key.");
    return false;
  }
  if (key->SetDword(kPendingUpdateValue, pending ? 1 : 0) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::ResetRegPendingUpdate error while reseting the "
               "PendingUpdate value.");
    return false;
  }
  return true;
}

// Reads at most kRegStringBuffer bytes, NUL included; both kinds of failure are logged with the
// value's name.
bool UpdateStore::GetStringLocked(const std::string& name, std::string* value) {
  std::unique_ptr<platform::RegistryKey> key;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kRead, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetUpdaterStringValue error while opening the "
               "updater registry key.");
    return false;
  }
  if (key->GetString(name, kRegStringBuffer, value) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::GetUpdaterStringValue error while reading the "
                   << name << " registry value.");
    return false;
  }
  return true;
}

// Each call reopens the key for writing, so Record opens it four times.
bool UpdateStore::SetStringLocked(const std::string& name,
                                  const std::string& value) {
  std::unique_ptr<platform::RegistryKey> key;
  if (registry_->Open(kUpdaterKey, platform::RegAccess::kWrite, &key) !=
      platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::SetUpdaterStringValue error while opening the "
               "updater registry key.");
    return false;
  }
  if (key->SetString(name, value) != platform::kRegOk) {
    KALMET_LOG(kError,
               "UpdaterManager::SetUpdaterStringValue error while writing the "
                   << name << " registry value.");
    return false;
  }
  return true;
}

// Logs nothing, because its callers treat a failure as an empty or unreadable value. The larger
// buffer lets a text longer than kRegStringBuffer allows be read whole.
bool UpdateStore::ReadExactLocked(const std::string& name, std::string* value) {
  std::unique_ptr<platform::RegistryKey> key;
  return registry_->Open(kUpdaterKey, platform::RegAccess::kRead, &key) ==
             platform::kRegOk &&
         key->GetString(name, kExactReadBuffer, value) == platform::kRegOk;
}

}  // namespace kalmet
