// The registry with the Win32 registry calls.

#include <windows.h>

#include <memory>
#include <vector>

#include "platform/registry.h"

namespace kalmet::platform {
namespace {

class WinKey : public RegistryKey {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  // Each WinKey owns the handle it was built with and closes it once.
  ~WinKey() override { RegCloseKey(key_); }

  long GetDword(const std::string& name, std::uint32_t* value) override {
    DWORD data = 0;
    DWORD size = sizeof(data);
    // RRF_RT_REG_DWORD makes a value of another type fail; `value` is written only on success, so
    // it is left unchanged on any error.
    LSTATUS status = RegGetValueA(key_, nullptr, name.c_str(), RRF_RT_REG_DWORD,
                                  nullptr, &data, &size);
    if (status == ERROR_SUCCESS) *value = data;
    return status;
  }

  long GetString(const std::string& name, std::size_t buffer_size,
                 std::string* value) override {
    // The size passed is `buffer_size`, with one spare zero byte beyond it; a 261-character value
    // needs 262 bytes, so a 261-byte buffer gives ERROR_MORE_DATA.
    std::vector<char> buffer(buffer_size + 1, '\0');
    DWORD size = static_cast<DWORD>(buffer_size);
    LSTATUS status = RegGetValueA(key_, "", name.c_str(), RRF_RT_REG_SZ,
                                  nullptr, buffer.data(), &size);
    if (status == ERROR_SUCCESS) *value = buffer.data();
    return status;
  }

  long SetDword(const std::string& name, std::uint32_t value) override {
    DWORD data = value;
    return RegSetValueExA(key_, name.c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&data), sizeof(data));
  }

  long SetString(const std::string& name, const std::string& value) override {
    // The size counts the terminating zero: "ab" is stored as 3 bytes.
    return RegSetValueExA(key_, name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  }

 private:
  HKEY key_;
};

class WinRegistry : public Registry {
 public:
  long Open(const std::string& path, RegAccess access,
            std::unique_ptr<RegistryKey>* key) override {
    // Cleared first, so a failed open leaves a null key.
    key->reset();
    HKEY handle = nullptr;
    LSTATUS status = RegOpenKeyExA(
        HKEY_LOCAL_MACHINE, path.c_str(), 0,
        access == RegAccess::kRead ? KEY_READ : KEY_WRITE, &handle);
    if (status != ERROR_SUCCESS) return status;
    key->reset(new WinKey(handle));
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<Registry> MachineRegistry() {
  return std::make_unique<WinRegistry>();
}

long CreateMachineKey(const std::string& path) {
  HKEY handle = nullptr;
  LSTATUS status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  // The handle is only needed to create the key and is closed at once.
  if (status == ERROR_SUCCESS) RegCloseKey(handle);
  return status;
}

long DeleteMachineKey(const std::string& path) {
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace kalmet::platform
