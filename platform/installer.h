// A downloaded installer held unchanged from the digest check to its launch,
// so that the bytes that were hashed and verified are the bytes that run.
//
// The installer is named by a client of the update service, which runs with
// the highest rights, so holding it costs at most what the options allow: it
// must be a regular file on a local disk, no bigger than the limit, and
// neither the open nor a read may wait on another process.
//
// On Windows the file stays open from HoldInstaller on, shared for reading
// only, so nobody may write or delete it; the digest is computed over that
// handle with CNG (BCrypt SHA-256), the signature is checked with
// WinVerifyTrust and the certificate chain policy for code signing, and the
// launch is ShellExecuteExA with the verb "runas", keeping the process handle
// so that its exit code can be waited for.
// On POSIX an open descriptor does not stop others writing, so the installer
// is copied into a folder only the service's account may write, and hashed
// while it is copied; the detached CMS signature "<installer>.p7s" (DER or
// PEM, at most 1 MiB) is verified over the copy against the system trust
// store or a CA file, and the copy itself is started by its path with
// posix_spawn. A finished installer is reaped and its copy removed; its exit
// code is that of waitpid, or 128 + the signal that ended it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kalmet::platform {

/// Whose signature an installer must carry.
struct TrustPolicy {
  /// The commonName the signing certificate must have, exactly.
  std::string publisher;
  /// POSIX: a PEM file of trusted certificates used instead of the system's
  /// store when not empty. Windows: unused (the system's store decides).
  std::string ca_file;
  /// POSIX: a PEM file of certificate revocation lists, checked together
  /// with any CRLs found in `ca_file`. Windows: unused.
  std::string crl_file;
};

/// The default of the largest installer taken (512 MiB).
inline constexpr std::uint64_t kDefaultMaxInstallerBytes = 512ull << 20;

/// What holding an installer may cost.
struct HoldOptions {
  /// A bigger installer is refused before a byte of it is read.
  std::uint64_t max_bytes = kDefaultMaxInstallerBytes;
  /// POSIX: the folder, writable by this process's user only, that receives
  /// the copy; it is created (mode 0700) when missing and refused when
  /// anyone else could write to it. Windows: unused.
  std::string copy_folder;
  /// When set, a copy in progress gives up once it becomes true.
  const std::atomic<bool>* cancel = nullptr;
};

/// An installer started by HeldInstaller::Start.
class InstallerProcess {
 public:
  enum class State { kRunning, kEnded, kUnknown };
  /// Closes the process handle; on POSIX an installer not yet reaped is
  /// reaped by a thread of its own, so that it never stays a zombie.
  virtual ~InstallerProcess() = default;
  /// Waits at most `timeout_ms` for the installer to end. kEnded sets
  /// `exit_code`; kUnknown (with `why`) means its end cannot be learnt.
  virtual State Wait(int timeout_ms, std::uint32_t* exit_code,
                     std::string* why) = 0;
};

/// An installer file held by this process.
class HeldInstaller {
 public:
  virtual ~HeldInstaller() = default;
  /// The SHA-256 digest of the held bytes in lower-case hex.
  virtual bool ComputeSha256(std::string* digest, std::string* why) = 0;
  /// Whether the held bytes carry a valid signature, chained to a trusted
  /// root, by a certificate whose commonName is `policy.publisher`.
  virtual bool VerifySignature(const TrustPolicy& policy, std::string* why) = 0;
  /// Starts the held installer, without waiting for it, with `arguments`
  /// (on Windows joined by single spaces into one parameter text, as they
  /// are, without quotes).
  virtual bool Launch(const std::vector<std::string>& arguments,
                      std::string* why) = 0;
  /// Starts the installer as Launch does and keeps it, so that its end can
  /// be waited for; null with `why` when it did not start. This default is
  /// for holders that cannot follow what they start: it launches and gives
  /// a process whose end is unknown.
  virtual std::unique_ptr<InstallerProcess> Start(
      const std::vector<std::string>& arguments, std::string* why);
};

/// Reads at most the last `max_bytes` bytes of the file at `path` into
/// `tail`, on the terms of HoldInstaller: a regular file on a local disk,
/// opened without waiting (others may go on writing it). False with `why`
/// otherwise.
bool ReadLocalFileTail(const std::string& path, std::uint64_t max_bytes,
                       std::string* tail, std::string* why);

/// A process whose end cannot be learnt: Wait gives kUnknown with `why`.
std::unique_ptr<InstallerProcess> UnfollowedInstallerProcess(
    const std::string& why);

/// Opens the installer at `path` and holds it; null with `why` on failure.
/// Only a regular file (Windows: a disk file) of at most
/// `options.max_bytes` bytes is taken; the open never blocks, so a FIFO,
/// device or pipe named as the installer is refused at once.
std::unique_ptr<HeldInstaller> HoldInstaller(const std::string& path,
                                             const HoldOptions& options,
                                             std::string* why);

}  // namespace kalmet::platform
