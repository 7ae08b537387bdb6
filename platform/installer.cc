/*
 * Gives processes whose end cannot be learnt: the default HeldInstaller::Start launches and
 * returns one with a fixed reason, and UnfollowedInstallerProcess makes one with the caller's
 * reason.
 */
#include "platform/installer.h"

#include <memory>
#include <string>
#include <vector>

namespace kalmet::platform {
namespace {

class UnfollowedProcess : public InstallerProcess {
 public:
  explicit UnfollowedProcess(std::string why) : why_(std::move(why)) {}
  // Returns at once whatever timeout_ms is, leaving exit_code untouched.
  State Wait(int timeout_ms, std::uint32_t* exit_code,
             std::string* why) override {
    *why = why_;
    return State::kUnknown;
  }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<InstallerProcess> HeldInstaller::Start(
    const std::vector<std::string>& arguments, std::string* why) {
  // Null with why as Launch set it.
  if (!Launch(arguments, why)) return nullptr;
  return std::make_unique<UnfollowedProcess>(
      "the installer was started without a handle to follow it");
}

std::unique_ptr<InstallerProcess> UnfollowedInstallerProcess(
    const std::string& why) {
  return std::make_unique<UnfollowedProcess>(why);
}

}  // namespace kalmet::platform
