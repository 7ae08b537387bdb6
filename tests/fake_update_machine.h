// The update service's machine in memory, for the update manager's tests and
// its fuzz target: the updater's registry key, installer files by path, and
// the installers started, with how they end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/installer.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "updater/updater_manager.h"
#include "updater/updater_system.h"

namespace kalmet::testing {

/// One value of the key: a REG_DWORD or a REG_SZ.
struct FakeRegValue {
  bool is_dword = false;
  std::uint32_t dword = 0;
  std::string text;
  bool operator==(const FakeRegValue& o) const {
    return is_dword == o.is_dword && dword == o.dword && text == o.text;
  }
  bool operator!=(const FakeRegValue& o) const { return !(*this == o); }
};
using FakeRegValues = std::map<std::string, FakeRegValue>;

/// The updater's key (kUpdaterKey). Opening any other key calls `other_key`,
/// which by default aborts.
class FakeRegistry : public platform::Registry {
 public:
  bool key_exists = true;
  bool refuse_write_open = false;
  std::set<std::string> failing_writes;
  FakeRegValues values;
  std::function<void(const std::string& path)> other_key =
      [](const std::string&) { std::abort(); };

  long Open(const std::string& path, platform::RegAccess access,
            std::unique_ptr<platform::RegistryKey>* key) override {
    if (path != kUpdaterKey) other_key(path);
    if (!key_exists) return platform::kRegNotFound;
    if (access == platform::RegAccess::kWrite && refuse_write_open) {
      return platform::kRegDenied;
    }
    key->reset(new Key(this));
    return platform::kRegOk;
  }

  /// "PendingUpdate", or 99 when it is not there.
  std::uint32_t Pending() const {
    auto it = values.find("PendingUpdate");
    return it == values.end() ? 99 : it->second.dword;
  }

 private:
  class Key : public platform::RegistryKey {
   public:
    explicit Key(FakeRegistry* registry) : r_(registry) {}
    long GetDword(const std::string& name, std::uint32_t* value) override {
      auto it = r_->values.find(name);
      if (it == r_->values.end()) return platform::kRegNotFound;
      if (!it->second.is_dword) return platform::kRegUnsupportedType;
      *value = it->second.dword;
      return platform::kRegOk;
    }
    long GetString(const std::string& name, std::size_t size,
                   std::string* value) override {
      auto it = r_->values.find(name);
      if (it == r_->values.end()) return platform::kRegNotFound;
      if (it->second.is_dword) return platform::kRegUnsupportedType;
      if (it->second.text.size() + 1 > size) return platform::kRegMoreData;
      *value = it->second.text;
      return platform::kRegOk;
    }
    long SetDword(const std::string& name, std::uint32_t value) override {
      if (r_->failing_writes.count(name)) return platform::kRegDenied;
      r_->values[name] = FakeRegValue{true, value, ""};
      return platform::kRegOk;
    }
    long SetString(const std::string& name, const std::string& value) override {
      if (r_->failing_writes.count(name)) return platform::kRegDenied;
      r_->values[name] = FakeRegValue{false, 0, value};
      return platform::kRegOk;
    }

   private:
    FakeRegistry* r_;
  };
};

/// An installer file: what its hash and signature check find.
struct FakeInstallerFile {
  std::string digest;
  bool signature_valid = true;
  std::string signer = "Kalmet";
};

/// One installer started, with its arguments.
struct FakeLaunch {
  std::string installer;
  std::vector<std::string> arguments;
  /// The arguments joined by spaces, as Windows passes them.
  std::string parameters() const {
    std::string text;
    for (const std::string& argument : arguments) {
      text += (text.empty() ? "" : " ") + argument;
    }
    return text;
  }
  bool operator==(const FakeLaunch& o) const {
    return installer == o.installer && arguments == o.arguments;
  }
  bool operator!=(const FakeLaunch& o) const { return !(*this == o); }
};

/// How the started installers end; set by the test, read by the service's
/// follower thread.
struct FakeOutcome {
  std::mutex lock;
  bool ended = false;
  std::uint32_t code = 0;
};

class FakeInstallerProcess : public platform::InstallerProcess {
 public:
  explicit FakeInstallerProcess(std::shared_ptr<FakeOutcome> outcome)
      : outcome_(std::move(outcome)) {}
  State Wait(int timeout_ms, std::uint32_t* exit_code,
             std::string* why) override {
    {
      std::lock_guard<std::mutex> hold(outcome_->lock);
      if (outcome_->ended) {
        *exit_code = outcome_->code;
        return State::kEnded;
      }
    }
    platform::SleepMillis(timeout_ms < 5 ? timeout_ms : 5);
    return State::kRunning;
  }

 private:
  std::shared_ptr<FakeOutcome> outcome_;
};

/// The machine an update manager runs on.
class FakeUpdaterSystem : public UpdaterSystem {
 public:
  FakeRegistry registry_;
  std::map<std::string, FakeInstallerFile> files;
  std::vector<FakeLaunch> launches;
  bool launch_fails = false;
  std::string publisher = kDefaultPublisher;
  /// How many times an installer was held (a later swap of `files` must not
  /// reach the held file).
  int holds = 0;
  /// How started installers end; null: they cannot be followed.
  std::shared_ptr<FakeOutcome> outcome;
  /// How long one account waits between two installs it starts.
  std::uint32_t install_interval_seconds = 0;
  /// Called by HoldInstaller before it takes the file (the test may block
  /// there, as a long copy would).
  std::function<void(const std::atomic<bool>* cancel)> on_hold;
  /// setup.log as the follower thread reads it, and the path it asked for.
  std::mutex setup_log_lock;
  std::string setup_log;
  std::string setup_log_path;

  platform::Registry& registry() override { return registry_; }

  std::unique_ptr<platform::HeldInstaller> HoldInstaller(
      const std::string& path, const platform::PeerIdentity* identity,
      const std::atomic<bool>* cancel, std::string* why) override {
    (void)identity;
    if (on_hold) on_hold(cancel);
    auto it = files.find(path);
    if (it == files.end()) {
      *why = "no such file";
      return nullptr;
    }
    ++holds;
    return std::make_unique<Held>(this, path, it->second);
  }

  platform::TrustPolicy TrustPolicy() override {
    return platform::TrustPolicy{publisher, "", ""};
  }

  std::uint32_t InstallIntervalSeconds() override {
    return install_interval_seconds;
  }

  bool ReadSetupLog(const std::string& path, std::string* text,
                    std::string* why) override {
    std::lock_guard<std::mutex> hold(setup_log_lock);
    setup_log_path = path;
    *text = setup_log;
    return true;
  }

 private:
  class Held : public platform::HeldInstaller {
   public:
    Held(FakeUpdaterSystem* system, std::string path, FakeInstallerFile file)
        : system_(system), path_(std::move(path)), file_(std::move(file)) {}
    bool ComputeSha256(std::string* digest, std::string* why) override {
      *digest = file_.digest;
      return true;
    }
    bool VerifySignature(const platform::TrustPolicy& policy,
                         std::string* why) override {
      if (!file_.signature_valid) *why = "bad signature";
      return file_.signature_valid && file_.signer == policy.publisher;
    }
    bool Launch(const std::vector<std::string>& arguments,
                std::string* why) override {
      system_->launches.push_back({path_, arguments});
      return !system_->launch_fails;
    }
    std::unique_ptr<platform::InstallerProcess> Start(
        const std::vector<std::string>& arguments, std::string* why) override {
      if (system_->outcome == nullptr) {
        return HeldInstaller::Start(arguments, why);
      }
      if (!Launch(arguments, why)) return nullptr;
      return std::make_unique<FakeInstallerProcess>(system_->outcome);
    }

   private:
    FakeUpdaterSystem* system_;
    std::string path_;
    FakeInstallerFile file_;
  };
};

}  // namespace kalmet::testing
