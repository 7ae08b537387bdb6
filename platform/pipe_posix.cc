// Named pipes imitated with Unix-domain stream sockets in a private folder.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/deadline.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

// The one place where errno becomes a PipeStatus.
PipeStatus StatusFromErrno(int error) {
  // Maps the errno values seen below to one status, with unlisted ones becoming kFailed. ENOENT
  // (no socket file) and ECONNREFUSED (a file nobody listens on) both give kNotFound, and EAGAIN
  // from a non-blocking connect to a full backlog gives kBusy.
  switch (error) {
    case 0:
      return PipeStatus::kOk;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return PipeStatus::kNotFound;
    case EAGAIN:
      return PipeStatus::kBusy;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case EBADF:
    case EINVAL:
      return PipeStatus::kBroken;
    case EACCES:
    case EPERM:
      return PipeStatus::kDenied;
    case ETIMEDOUT:
      return PipeStatus::kTimedOut;
    default:
      return PipeStatus::kFailed;
  }
}

// An unset variable and one set to the empty string both give "", so PipeFolder treats them alike.
std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A folder another user controls could hold a socket that impersonates the
// server, so the per-user fallback folder must be ours and closed to others.
bool FolderIsPrivate(const std::string& dir) {
  // lstat does not follow links, so a symlink fails the directory test. The folder must also
  // belong to the effective user and grant no write to group or others.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Finds (and, for a server, creates) the folder that holds the sockets.
PipeStatus PipeFolder(bool create, std::string* dir) {
  // Tries, in order, KALMET_PIPE_DIR, then XDG_RUNTIME_DIR, then /run/kalmet for root, then
  // /tmp/kalmet-<euid>. Only the last is checked for owner and mode.
  std::string chosen = EnvValue("KALMET_PIPE_DIR");
  if (chosen.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime) chosen = runtime;
  }
  if (!chosen.empty()) {
    // Only a server (create true) makes the folder. One that already exists is accepted with its
    // mode unchanged.
    if (create && mkdir(chosen.c_str(), 0700) != 0 && errno != EEXIST) {
      return StatusFromErrno(errno);
    }
    *dir = chosen;
    return PipeStatus::kOk;
  }
  if (geteuid() == 0) {
    chosen = "/run/kalmet";
    if (create && mkdir(chosen.c_str(), 0755) != 0 && errno != EEXIST) {
      return StatusFromErrno(errno);
    }
    *dir = chosen;
    return PipeStatus::kOk;
  }
  chosen = "/tmp/kalmet-" + std::to_string(geteuid());
  if (create && mkdir(chosen.c_str(), 0700) != 0 && errno != EEXIST) {
    return StatusFromErrno(errno);
  }
  struct stat st;
  if (lstat(chosen.c_str(), &st) != 0) return StatusFromErrno(errno);
  // The folder may have been made earlier by anyone, so it is checked even when mkdir found it
  // already there.
  if (!FolderIsPrivate(chosen)) return PipeStatus::kDenied;
  *dir = chosen;
  return PipeStatus::kOk;
}

PipeStatus SocketAddress(const std::string& name, bool create,
                         sockaddr_un* address, std::string* path) {
  std::string dir;
  // The folder is resolved, and for a server created, before the name is checked, so a bad name
  // can still leave the folder behind.
  PipeStatus status = PipeFolder(create, &dir);
  if (status != PipeStatus::kOk) return status;
  // A name is one path component: it must not lead out of the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    return PipeStatus::kFailed;
  }
  *path = dir + "/" + name;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path and its terminating NUL must fit sun_path, because the memcpy below copies size()+1
  // bytes. A path exactly as long as sun_path is refused.
  if (path->size() >= sizeof(address->sun_path)) return PipeStatus::kFailed;
  std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
  return PipeStatus::kOk;
}

// One non-blocking connect: a blocking one would hang on a full backlog,
// where CreateFileA reports ERROR_PIPE_BUSY at once.
PipeStatus ConnectOnce(const sockaddr_un& address, PipeHandle* out) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return StatusFromErrno(errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                 sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    return StatusFromErrno(error);
  }
  // O_NONBLOCK is cleared again, so later reads and writes on the handle block.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *out = fd;
  return PipeStatus::kOk;
}

}  // namespace

PipeStatus PipeOpen(const std::string& name, PipeHandle* out) {
  *out = kInvalidPipe;
  sockaddr_un address;
  std::string path;
  // create is false, so a client never makes the folder. On any failure *out stays kInvalidPipe.
  PipeStatus status = SocketAddress(name, false, &address, &path);
  if (status != PipeStatus::kOk) return status;
  return ConnectOnce(address, out);
}

bool PipeWaitAvailable(const std::string& name, int timeout_ms) {
  // Stands in for WaitNamedPipeA: a probe connection would be accepted by the
  // server as a client, so wait out the time and report whether the pipe is
  // still there to be tried again.
  SleepMillis(timeout_ms);
  // True only says that a socket file exists after the full sleep. One left by a dead server
  // counts too, and PipeOpen on it then gives kNotFound through ECONNREFUSED.
  sockaddr_un address;
  std::string path;
  if (SocketAddress(name, false, &address, &path) != PipeStatus::kOk) {
    return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

PipeStatus PipeRead(PipeHandle pipe, void* buffer, std::size_t size,
                    std::size_t* got) {
  *got = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  ssize_t n;
  do {
    n = read(static_cast<int>(pipe), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return StatusFromErrno(errno);
  // End of stream, whether from a closed peer or from PipeCancelIo's shutdown, is kBroken, so
  // callers never see a zero-byte success. A zero size also ends here.
  if (n == 0) return PipeStatus::kBroken;
  *got = static_cast<std::size_t>(n);
  return PipeStatus::kOk;
}

PipeStatus PipeReadWithin(PipeHandle pipe, void* buffer, std::size_t size,
                          std::int64_t timeout_ms, std::size_t* got) {
  *got = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  const Deadline deadline = Deadline::After(timeout_ms);
  for (;;) {
    // poll takes an int timeout, so the remaining time is capped at the largest int. A longer wait
    // simply goes round again.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(
        deadline.RemainingMillis(), std::numeric_limits<int>::max()));
    pollfd p{static_cast<int>(pipe), POLLIN, 0};
    int rc = poll(&p, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return StatusFromErrno(errno);
    // A zero result before the deadline goes round again with the time left. Only an expired
    // deadline gives kTimedOut.
    if (rc == 0) {
      if (deadline.Expired()) return PipeStatus::kTimedOut;
      continue;
    }
    // Readable includes a hung-up peer, which PipeRead reports as kBroken.
    return PipeRead(pipe, buffer, size, got);
  }
}

PipeStatus PipeWrite(PipeHandle pipe, const void* data, std::size_t size,
                     std::size_t* written) {
  *written = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE (kBroken) instead of SIGPIPE. A short send
    // returns kOk with *written below size, so callers must loop.
    n = send(static_cast<int>(pipe), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ENOTSOCK) {
    // Standard streams of a child process are plain pipes.
    do {
      // Unlike send, write can raise SIGPIPE here, which is why IgnoreBrokenPipeSignal exists.
      n = write(static_cast<int>(pipe), data, size);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) return StatusFromErrno(errno);
  *written = static_cast<std::size_t>(n);
  return PipeStatus::kOk;
}

bool PipeClose(PipeHandle pipe) {
  if (pipe == kInvalidPipe) return true;
  return close(static_cast<int>(pipe)) == 0;
}

// Only shuts the socket down: the descriptor stays open and must still be closed. Afterwards reads
// see end of stream and writes fail, both as kBroken.
void PipeCancelIo(PipeHandle pipe) {
  // Imitates CancelIoEx: a read blocked in another thread returns at once.
  if (pipe != kInvalidPipe) shutdown(static_cast<int>(pipe), SHUT_RDWR);
}

std::uint32_t CurrentSessionId() {
  // The real user id, not the effective one, stands for the session.
  return static_cast<std::uint32_t>(getuid());
}

void IgnoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

// closed is atomic because Close may run while another thread blocks in Accept.
struct PipeListener::State {
  std::string name;
  PipeListenOptions options;
  PipeHandle listen = kInvalidPipe;  // the listening socket
  std::string path;                  // the socket file
  std::atomic<bool> closed{false};
};

PipeListener::PipeListener() : state_(std::make_unique<State>()) {}

const std::string& PipeListener::name() const { return state_->name; }

PipeListener::~PipeListener() {
  Close();
  if (state_->listen != kInvalidPipe) close(static_cast<int>(state_->listen));
}

PipeStatus PipeListener::Listen(const std::string& name,
                                const PipeListenOptions& options) {
  // A listener serves one name for its life: once it has listened, even after Close, another
  // Listen fails.
  if (state_->listen != kInvalidPipe) return PipeStatus::kFailed;
  sockaddr_un address;
  std::string path;
  PipeStatus status = SocketAddress(name, true, &address, &path);
  if (status != PipeStatus::kOk) return status;

  struct stat st;
  // An existing entry is removed only if it is a socket nobody answers. A probe that connects
  // (kOk) or finds the backlog full (kBusy) means a live server, so the name is refused.
  if (lstat(path.c_str(), &st) == 0) {
    // Never remove something that is not a socket, nor a live server's.
    if (!S_ISSOCK(st.st_mode)) return PipeStatus::kDenied;
    PipeHandle probe;
    PipeStatus live = ConnectOnce(address, &probe);
    if (live == PipeStatus::kOk || live == PipeStatus::kBusy) {
      // The live server sees this probe as a client that connects and closes at once.
      if (live == PipeStatus::kOk) close(static_cast<int>(probe));
      return PipeStatus::kDenied;
    }
    unlink(path.c_str());
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return StatusFromErrno(errno);
  // chmod comes after bind because bind creates the file under the umask. 0600 limits connecting
  // to the owner, and 0666 lets any local user connect. Any failure removes the file again.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
          0 ||
      chmod(path.c_str(), options.system_only ? 0600 : 0666) != 0 ||
      listen(fd, 64) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    return StatusFromErrno(error);
  }
  // The state is filled in only after every step has succeeded, so a failed Listen can be retried.
  state_->name = name;
  state_->options = options;
  state_->listen = fd;
  state_->closed = false;
  state_->path = path;
  return PipeStatus::kOk;
}

PipeStatus PipeListener::Accept(PipeHandle* client) {
  *client = kInvalidPipe;
  if (state_->listen == kInvalidPipe || state_->closed)
    return PipeStatus::kBroken;
  for (;;) {
    int fd = accept4(static_cast<int>(state_->listen), nullptr, nullptr,
                     SOCK_CLOEXEC);
    // closed is checked before fd. A client accepted in a race with Close is therefore dropped,
    // and every Accept after Close reports kBroken whatever errno says.
    if (state_->closed) {
      if (fd >= 0) close(fd);
      return PipeStatus::kBroken;
    }
    if (fd >= 0) {
      *client = fd;
      return PipeStatus::kOk;
    }
    // A signal, or a client that gave up before being accepted, is not a failure; the loop waits
    // for the next client.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return StatusFromErrno(errno);
  }
}

void PipeListener::Close() {
  // exchange makes Close act only once. A listener that never listened has nothing to close.
  if (state_->listen == kInvalidPipe || state_->closed.exchange(true)) return;
  // Wakes an Accept blocked in another thread; the descriptor itself is
  // closed by the destructor so that thread never sees it reused.
  shutdown(static_cast<int>(state_->listen), SHUT_RDWR);
  // Removing the file makes PipeOpen report kNotFound at once, even though the descriptor is still
  // open.
  unlink(state_->path.c_str());
}

void PipeServerClose(PipeHandle client) {
  if (client != kInvalidPipe) close(static_cast<int>(client));
}

bool PipeGetPeer(PipeHandle client, PipePeer* peer) {
  // SO_PEERCRED gives the client's credentials from when it connected. A peer with uid 1000 and
  // pid 42 is described as "uid 1000, pid 42".
  ucred credentials = {};
  socklen_t size = sizeof(credentials);
  if (getsockopt(static_cast<int>(client), SOL_SOCKET, SO_PEERCRED,
                 &credentials, &size) != 0) {
    return false;
  }
  peer->account = credentials.uid;
  peer->pid = static_cast<std::uint32_t>(credentials.pid);
  peer->description = "uid " + std::to_string(credentials.uid) + ", pid " +
                      std::to_string(credentials.pid);
  return true;
}

std::uint64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void SleepMillis(int milliseconds) {
  if (milliseconds <= 0) return;
  // 1500 ms becomes {1, 500000000}. nanosleep writes the unslept rest back into ts, so an
  // interrupted sleep resumes only for what is left.
  timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kalmet::platform
