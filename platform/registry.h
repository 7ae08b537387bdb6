// The machine registry, as much of it as the update service uses: one key
// under HKEY_LOCAL_MACHINE opened for one operation, DWORD and string values.
//
// On Windows the calls are RegOpenKeyExA (options 0, KEY_READ or KEY_WRITE,
// no view flag), RegGetValueA with a type restriction, RegSetValueExA and
// RegCloseKey. On POSIX a key K is the JSON file
// R/HKEY_LOCAL_MACHINE/K'.json, K' being K with every '\' turned into '/', R
// being $KALMET_REGISTRY_DIR when set, else /var/lib/kalmet/registry. The key
// exists exactly when its file does. The file holds one object: value name to
// {"type":"REG_DWORD","data":<0..4294967295>} or
// {"type":"REG_SZ","data":"<text>"}; a write rewrites the whole file through
// a temporary file and a rename.
//
// Results are Windows error codes on both systems (0 is success), since the
// service logs them: 2 no such key or value, 5 access denied, 234 the value
// does not fit the buffer, 1630 the value has another type, 13 the key's file
// is not a registry object, 1 anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kalmet::platform {

/// Windows error codes the registry calls give.
inline constexpr long kRegOk = 0;
inline constexpr long kRegFailed = 1;              // ERROR_INVALID_FUNCTION
inline constexpr long kRegNotFound = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr long kRegDenied = 5;              // ERROR_ACCESS_DENIED
inline constexpr long kRegInvalidData = 13;        // ERROR_INVALID_DATA
inline constexpr long kRegMoreData = 234;          // ERROR_MORE_DATA
inline constexpr long kRegUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE

/// What a key is opened for.
enum class RegAccess { kRead, kWrite };

/// A key opened for one operation; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  /// Reads the REG_DWORD `name`. A value of another type gives 1630.
  virtual long GetDword(const std::string& name, std::uint32_t* value) = 0;
  /// Reads the REG_SZ `name` into a buffer of `buffer_size` bytes (its NUL
  /// included): a longer string gives 234. The value is the text up to its
  /// first NUL.
  virtual long GetString(const std::string& name, std::size_t buffer_size,
                         std::string* value) = 0;
  /// Writes `name` as REG_DWORD.
  virtual long SetDword(const std::string& name, std::uint32_t value) = 0;
  /// Writes `name` as REG_SZ, its terminating NUL included in the size.
  virtual long SetString(const std::string& name, const std::string& value) = 0;
};

/// The keys under HKEY_LOCAL_MACHINE.
class Registry {
 public:
  virtual ~Registry() = default;
  /// Opens the existing key `path` (never creates it).
  virtual long Open(const std::string& path, RegAccess access,
                    std::unique_ptr<RegistryKey>* key) = 0;
};

/// The machine's registry.
std::unique_ptr<Registry> MachineRegistry();

/// Creates the key `path` with its parents when missing, for setting up a
/// machine or a test; the service itself never creates keys.
/// Windows: RegCreateKeyExA. POSIX: the folders and an empty object file.
long CreateMachineKey(const std::string& path);

/// Removes the key `path` and its values (not its sub-keys), for tests.
long DeleteMachineKey(const std::string& path);

}  // namespace kalmet::platform
