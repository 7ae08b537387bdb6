// Installers copied into sealed memory files, checked with OpenSSL and
// started with posix_spawn.

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/installer.h"
#include "platform/signature_posix.h"

extern char** environ;

namespace kalmet::platform {
namespace {

// A detached signature is small; a bigger file is not one.
constexpr std::size_t kSignatureLimit = 1 << 20;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string OpenSslText(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

bool CopyAll(int from, int to, std::string* why) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = ErrnoText("cannot read the installer", errno);
      return false;
    }
    if (got == 0) return true;
    ssize_t done = 0;
    while (done < got) {
      ssize_t put = write(to, buffer.data() + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *why = ErrnoText("cannot copy the installer", errno);
        return false;
      }
      done += put;
    }
  }
}

class SealedInstaller : public HeldInstaller {
 public:
  SealedInstaller(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SealedInstaller() override { close(fd_); }

  bool ComputeSha256(std::string* digest, std::string* why) override {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context ||
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      *why = OpenSslText("cannot start SHA-256");
      return false;
    }
    std::vector<unsigned char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
      ssize_t got = pread(fd_, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *why = ErrnoText("cannot read the installer copy", errno);
        return false;
      }
      if (got == 0) break;
      EVP_DigestUpdate(context.get(), buffer.data(), got);
      offset += got;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &size) != 1) {
      *why = OpenSslText("cannot finish SHA-256");
      return false;
    }
    static const char kHex[] = "0123456789abcdef";
    digest->clear();
    for (unsigned int i = 0; i < size; ++i) {
      *digest += kHex[value[i] >> 4];
      *digest += kHex[value[i] & 15];
    }
    return true;
  }

  bool VerifySignature(const TrustPolicy& policy, std::string* why) override {
    const std::string signature_path = path_ + ".p7s";
    std::string signature;
    ReadStatus read = ReadWholeFile(signature_path, &signature);
    if (read != ReadStatus::kOk) {
      *why = "no signature file " + signature_path;
      return false;
    }
    if (signature.size() > kSignatureLimit) {
      *why = "signature file too large: " + signature_path;
      return false;
    }
    return VerifyDetachedSignature(fd_, signature, policy, why);
  }

  bool Launch(const std::string& install_path, std::string* why) override {
    const std::string image = "/proc/self/fd/" + std::to_string(fd_);
    std::vector<std::string> words = {path_, "/S", "/U", "/R",
                                      "/D=" + install_path};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The service blocks its stop signals and ignores SIGPIPE; the installer
    // starts with the ordinary ones.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The copy is run through its descriptor, which must stay open across
    // exec: the interpreter of a "#!" script opens it again by that name.
    fcntl(fd_, F_SETFD, 0);
    pid_t pid = 0;
    int error = posix_spawn(&pid, image.c_str(), nullptr, &attributes,
                            argv.data(), environ);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
      *why = ErrnoText("cannot start the installer", error);
      return false;
    }
    // Nobody waits for the installer, but it must not stay a zombie.
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

std::unique_ptr<HeldInstaller> HoldInstaller(const std::string& path,
                                             std::string* why) {
  // Non-blocking, so that a FIFO named by a client cannot hold us up.
  int source = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (source < 0) {
    *why = ErrnoText("cannot open " + path, errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(source);
    *why = path + " is not a regular file";
    return nullptr;
  }
  fcntl(source, F_SETFL, fcntl(source, F_GETFL) & ~O_NONBLOCK);
  int copy = memfd_create("kalmet-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) {
    *why = ErrnoText("cannot create a sealed copy", errno);
    close(source);
    return nullptr;
  }
  bool copied = CopyAll(source, copy, why);
  close(source);
  if (!copied ||
      fcntl(copy, F_ADD_SEALS,
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    if (copied) *why = ErrnoText("cannot seal the installer copy", errno);
    close(copy);
    return nullptr;
  }
  // A file open for writing cannot be executed (ETXTBSY): keep a read-only
  // descriptor of the sealed copy instead.
  const std::string self = "/proc/self/fd/" + std::to_string(copy);
  int held = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  int error = errno;
  close(copy);
  if (held < 0) {
    *why = ErrnoText("cannot reopen the installer copy", error);
    return nullptr;
  }
  return std::make_unique<SealedInstaller>(path, held);
}

}  // namespace kalmet::platform
