// Installers copied into a folder only the service's account may write,
// hashed while copied, checked with OpenSSL and started with posix_spawn.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/installer.h"
#include "platform/peer_identity.h"
#include "platform/signature_posix.h"
#include "platform/spawn_posix.h"

namespace kalmet::platform {
namespace {

// A detached signature is small; a bigger file is not one.
constexpr std::uint64_t kSignatureLimit = 1 << 20;
// Room left on the copy's disk beyond the copy itself.
constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;
constexpr char kCopyPrefix[] = "installer-";

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// File systems whose reads may wait on a process or a peer (FUSE, network
// shares) or whose "files" are not files (proc, sysfs, ...).
bool OnLocalDisk(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x65735546:  // fuse
    case 0x6969:      // nfs
    case 0xff534d42:  // cifs
    case 0xfe534d42:  // smb2
    case 0x517b:      // smb
    case 0x01021997:  // 9p
    case 0x564c:      // ncp
    case 0x73757245:  // coda
    case 0x47504653:  // gpfs
    case 0x0bd00bd0:  // lustre
    case 0x19830326:  // fhgfs
    case 0x00c36400:  // ceph
    case 0x6e667364:  // nfsd
    case 0x73636673:  // securityfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xcafe4a11:  // bpf
    case 0x6165676c:  // pstore
    case 0xde5e81e4:  // efivarfs
      return false;
    default:
      return true;
  }
}

// How a file a client named is opened.
struct ClientFileRules {
  /// Names the file in reasons ("installer", "signature", "log").
  const char* what = "";
  /// A bigger file is refused before a byte of it is read.
  std::uint64_t limit = 0;
  /// Added to the open flags (O_NOFOLLOW).
  int extra_flags = 0;
  /// When set, the open is made with this client's rights.
  const PeerIdentity* identity = nullptr;
  /// Refuses a file whose allocation is far below its length.
  bool refuse_sparse = false;
};

// The open itself, as the client when there is one: its permissions and the
// kernel's link rules decide, on this thread only.
int OpenAs(const std::string& path, int flags, const PeerIdentity* identity,
           int* error, std::string* why) {
  if (identity == nullptr) {
    const int fd = open(path.c_str(), flags);
    *error = errno;
    return fd;
  }
  ActAsPeer peer(*identity);
  if (!peer.ok()) {
    *error = 0;
    *why = peer.why();
    return -1;
  }
  const int fd = open(path.c_str(), flags);
  *error = errno;
  std::string not_back;
  if (!peer.Return(&not_back)) {
    if (fd >= 0) close(fd);
    *error = 0;
    *why = not_back;
    return -1;
  }
  return fd;
}

// A sparse file, or one a file system compressed to almost nothing, costs
// its owner little and a reader its whole length. Allocation runs a little
// behind on some file systems, and small files may live inline, so only a
// file over kSparseCheckFromBytes with less than half of it allocated is
// refused: a real installer's bytes are all on disk.
bool MostlyUnallocated(const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return size > kSparseCheckFromBytes && allocated < size / 2;
}

// Opens a file a client named: never blocking (a FIFO or device could hold
// the caller for ever), only a regular file on a local disk, and only when it
// holds at most `rules.limit` bytes. The descriptor is for reading,
// close-on-exec.
bool OpenClientFile(const std::string& path, const ClientFileRules& rules,
                    int* out, std::uint64_t* size, std::string* why) {
  const std::string what = rules.what;
  // The path is the client's and logged apart: reasons name only `what`.
  int error = 0;
  std::string refused;
  int fd = OpenAs(
      path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | rules.extra_flags,
      rules.identity, &error, &refused);
  if (fd < 0) {
    if (error == 0) {
      *why = "cannot open the " + what + " as the client: " + refused;
    } else {
      *why = error == ENOENT ? "no " + what + " file"
                             : ErrnoText("cannot open the " + what, error);
    }
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "the " + what + " is not a regular file";
    return false;
  }
  if (!OnLocalDisk(fd)) {
    close(fd);
    *why = "the " + what + " is not on a local disk";
    return false;
  }
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  if (bytes > rules.limit) {
    close(fd);
    *why = "the " + what + " is " + std::to_string(bytes) +
           " bytes, more than the limit of " + std::to_string(rules.limit);
    return false;
  }
  if (rules.refuse_sparse && MostlyUnallocated(st)) {
    close(fd);
    *why = "the " + what + " is sparse: " + std::to_string(bytes) +
           " bytes long, " + std::to_string(st.st_blocks * 512ull) +
           " allocated";
    return false;
  }
  *out = fd;
  *size = bytes;
  return true;
}

// Reads at most `size` bytes from `fd` at `offset`; short only at the end of
// the file.
bool ReadUpTo(int fd, char* data, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = read(fd, data + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The copy folder exists, is a folder (not a link), belongs to us and nobody
// else may write to it; created with mode 0700 when missing.
bool PrepareCopyFolder(const std::string& folder, std::string* why) {
  if (folder.empty()) {
    *why = "no folder for the installer copy";
    return false;
  }
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0700);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *why = ErrnoText("cannot create the folder " + path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "the folder " + path +
           " is not a folder that only this service may write";
    return false;
  }
  return true;
}

// Copies left behind by an earlier run of the service (killed, or stopped
// while its installer ran).
void RemoveStaleCopies(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string own = kCopyPrefix + std::to_string(getpid()) + "-";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, std::strlen(kCopyPrefix), kCopyPrefix) == 0 &&
        name.compare(0, own.size(), own) != 0) {
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
  }
  closedir(dir);
}

std::string HexDigest(const unsigned char* value, unsigned int size) {
  static const char kHex[] = "0123456789abcdef";
  std::string digest;
  for (unsigned int i = 0; i < size; ++i) {
    digest += kHex[value[i] >> 4];
    digest += kHex[value[i] & 15];
  }
  return digest;
}

// The copy goes once the installer has ended, whoever reaps it.
class SpawnedInstaller : public InstallerProcess {
 public:
  SpawnedInstaller(pid_t pid, std::string copy)
      : pid_(pid), copy_(std::move(copy)) {}
  ~SpawnedInstaller() override {
    if (reaped_) return;
    // Nobody waits any more, but the installer must not stay a zombie.
    std::thread([pid = pid_, copy = copy_] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      unlink(copy.c_str());
    }).detach();
  }

  State Wait(int timeout_ms, std::uint32_t* exit_code,
             std::string* why) override {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        unlink(copy_.c_str());
        // As a shell reports it: a signal that ended it counts as 128 + N.
        code_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (got < 0 && errno != EINTR) {
        *why = ErrnoText("cannot wait for the installer", errno);
        return State::kUnknown;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return State::kRunning;
      // No descriptor to wait on for a child on every kernel: a short poll.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          deadline - now, std::chrono::milliseconds(20)));
    }
    *exit_code = code_;
    return State::kEnded;
  }

 private:
  pid_t pid_;
  std::string copy_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

// The detached signature beside the installer, read when the installer is
// taken: with the client's rights, and never by path again afterwards.
struct Signature {
  bool read = false;
  std::string bytes;
  std::string why;  // when not read
};

Signature ReadSignature(const std::string& installer,
                        const PeerIdentity* identity) {
  Signature signature;
  ClientFileRules rules;
  rules.what = "signature";
  rules.limit = kSignatureLimit;
  rules.identity = identity;
  int fd = -1;
  std::uint64_t size = 0;
  if (!OpenClientFile(installer + ".p7s", rules, &fd, &size, &signature.why)) {
    return signature;
  }
  signature.bytes.assign(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  const bool read =
      ReadUpTo(fd, &signature.bytes[0], signature.bytes.size(), &got);
  const int error = errno;
  close(fd);
  if (!read) {
    signature.bytes.clear();
    signature.why = ErrnoText("cannot read the signature", error);
    return signature;
  }
  signature.bytes.resize(got);
  signature.read = true;
  return signature;
}

class CopiedInstaller : public HeldInstaller {
 public:
  CopiedInstaller(std::string path, std::string copy, int fd,
                  std::string digest, Signature signature)
      : path_(std::move(path)),
        copy_(std::move(copy)),
        fd_(fd),
        digest_(std::move(digest)),
        signature_(std::move(signature)) {}
  ~CopiedInstaller() override {
    close(fd_);
    if (!launched_) unlink(copy_.c_str());
  }

  bool ComputeSha256(std::string* digest, std::string* why) override {
    *digest = digest_;
    return true;
  }

  bool VerifySignature(const TrustPolicy& policy, std::string* why) override {
    if (!signature_.read) {
      *why = signature_.why;
      return false;
    }
    return VerifyDetachedSignature(fd_, signature_.bytes, policy, why);
  }

  bool Launch(const std::vector<std::string>& arguments,
              std::string* why) override {
    return Start(arguments, why) != nullptr;
  }

  std::unique_ptr<InstallerProcess> Start(
      const std::vector<std::string>& arguments, std::string* why) override {
    SpawnRequest request;
    request.argv = {path_};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    // The copy is started by its path in the service's own folder, so the
    // installer inherits no descriptor of ours.
    request.program = copy_;
    // The service blocks its stop signals and ignores SIGPIPE; the installer
    // starts with the ordinary ones.
    request.default_signals = true;
    pid_t pid = 0;
    const int error = SpawnChild(request, &pid);
    if (error != 0) {
      *why = ErrnoText("cannot start the installer", error);
      return nullptr;
    }
    launched_ = true;
    return std::make_unique<SpawnedInstaller>(pid, copy_);
  }

 private:
  std::string path_;
  std::string copy_;
  int fd_;
  std::string digest_;
  Signature signature_;
  bool launched_ = false;
};

}  // namespace

bool ReadLocalFileTail(const std::string& path, std::uint64_t max_bytes,
                       std::string* tail, std::string* why) {
  int fd = -1;
  std::uint64_t size = 0;
  // Not through a link: whoever may write the folder must not make the
  // service read another file.
  ClientFileRules rules;
  rules.what = "log";
  rules.limit = ~std::uint64_t{0};
  rules.extra_flags = O_NOFOLLOW;
  if (!OpenClientFile(path, rules, &fd, &size, why)) return false;
  const std::uint64_t want = std::min(size, max_bytes);
  tail->assign(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  const bool read = lseek(fd, static_cast<off_t>(size - want), SEEK_SET) >= 0 &&
                    ReadUpTo(fd, &(*tail)[0], tail->size(), &got);
  const int error = errno;
  close(fd);
  if (!read) {
    *why = ErrnoText("cannot read the file", error);
    return false;
  }
  tail->resize(got);
  return true;
}

namespace {

// Copies `size` bytes from `source` to `out` (the copy at `copy`), hashing
// them on the way: the digest is that of the bytes in the copy.
bool CopyAndHash(int source, int out, std::uint64_t size,
                 const std::atomic<bool>* cancel, const std::string& copy,
                 std::string* digest, std::string* why) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  if (!ok) *why = OpenSslText("cannot start SHA-256");
  std::vector<char> buffer(256 << 10);
  std::uint64_t left = size;
  while (ok && left > 0) {
    if (cancel != nullptr && *cancel) {
      *why = "the copy of the installer was cancelled";
      return false;
    }
    std::size_t got = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    if (!ReadUpTo(source, buffer.data(), want, &got)) {
      *why = ErrnoText("cannot read the installer", errno);
      ok = false;
    } else if (got == 0) {
      break;  // the file shrank: the copy holds what there was
    } else if (!WriteAll(out, buffer.data(), got)) {
      *why = ErrnoText("cannot write the installer copy " + copy, errno);
      ok = false;
    } else {
      EVP_DigestUpdate(context.get(), buffer.data(), got);
      left -= got;
    }
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok && EVP_DigestFinal_ex(context.get(), value, &length) != 1) {
    *why = OpenSslText("cannot finish SHA-256");
    ok = false;
  }
  if (ok) *digest = HexDigest(value, length);
  return ok;
}

}  // namespace

std::unique_ptr<HeldInstaller> HoldInstaller(const std::string& path,
                                             const HoldOptions& options,
                                             std::string* why) {
  int source = -1;
  std::uint64_t size = 0;
  ClientFileRules rules;
  rules.what = "installer";
  rules.limit = options.max_bytes;
  rules.identity = options.identity;
  rules.refuse_sparse = true;
  if (!OpenClientFile(path, rules, &source, &size, why)) return nullptr;
  // Both client files are opened now, as the client; what follows is the
  // service's own work.
  Signature signature = ReadSignature(path, options.identity);
  std::string folder = options.copy_folder;
  if (!PrepareCopyFolder(folder, why)) {
    close(source);
    return nullptr;
  }
  if (folder.back() != '/') folder += '/';
  RemoveStaleCopies(folder);
  struct statvfs space;
  if (statvfs(folder.c_str(), &space) == 0 &&
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize <
          size + kFreeSpaceMargin) {
    close(source);
    *why = "not enough free space in " + folder + " for a copy of " +
           std::to_string(size) + " bytes";
    return nullptr;
  }
  static std::atomic<unsigned> counter{0};
  const std::string copy = folder + kCopyPrefix + std::to_string(getpid()) +
                           "-" + std::to_string(++counter);
  int out = open(copy.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    *why = ErrnoText("cannot create the installer copy " + copy, errno);
    close(source);
    return nullptr;
  }
  std::string digest;
  bool ok = CopyAndHash(source, out, size, options.cancel, copy, &digest, why);
  close(source);
  if (close(out) != 0 && ok) {
    *why = ErrnoText("cannot write the installer copy " + copy, errno);
    ok = false;
  }
  // Read-only from here: a file open for writing cannot be executed.
  int held = ok ? open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (ok && held < 0) *why = ErrnoText("cannot reopen " + copy, errno);
  if (held < 0) {
    unlink(copy.c_str());
    return nullptr;
  }
  return std::make_unique<CopiedInstaller>(path, copy, held, digest,
                                           std::move(signature));
}

}  // namespace kalmet::platform
