// Named pipes with the Win32 pipe calls. All pipe I/O is synchronous.

#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/deadline.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

constexpr DWORD kPipeBufferSize = 65536;
// How long closing a server end waits for the client to read what is left.
constexpr int kFlushLimitMs = 500;
// Granted in the order written: an earlier allow wins over a later deny.
constexpr char kSystemOnlySddl[] =
    "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(D;OICI;GA;;;IU)";
constexpr char kInteractiveSddl[] =
    "D:P(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)(D;OICI;GA;;;WD)";

// The one place where GetLastError() becomes a PipeStatus.
PipeStatus StatusFromError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return PipeStatus::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return PipeStatus::kNotFound;
    case ERROR_PIPE_BUSY:
      return PipeStatus::kBusy;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
      return PipeStatus::kBroken;
    case ERROR_ACCESS_DENIED:
      return PipeStatus::kDenied;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return PipeStatus::kTimedOut;
    default:
      return PipeStatus::kFailed;
  }
}

PipeStatus LastStatus() { return StatusFromError(GetLastError()); }

HANDLE ToHandle(PipeHandle pipe) { return reinterpret_cast<HANDLE>(pipe); }
PipeHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr
             ? kInvalidPipe
             : reinterpret_cast<PipeHandle>(handle);
}

// A name is the last component of \\.\pipe\<name>, as on POSIX it is one
// file name in the pipe folder.
bool PipePath(const std::string& name, std::string* path) {
  if (name.empty() || name.find_first_of("\\/") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  *path = "\\\\.\\pipe\\" + name;
  return true;
}

// CancelIoEx only reaches I/O already waiting in the system. These records
// let a cancelled handle refuse later reads and writes (as a shut-down socket
// does on POSIX) and let PipeCancelIo retry while a call is about to block.
struct IoState {
  int in_io = 0;
  bool cancelled = false;
};
std::mutex io_mutex;
std::unordered_map<PipeHandle, IoState>& IoStates() {
  static auto* states = new std::unordered_map<PipeHandle, IoState>();
  return *states;
}

// Registers a call about to block on `pipe`; false when it was cancelled.
bool BeginIo(PipeHandle pipe) {
  std::lock_guard<std::mutex> lock(io_mutex);
  IoState& state = IoStates()[pipe];
  if (state.cancelled) return false;
  ++state.in_io;
  return true;
}

// Ends a call begun with BeginIo; true when the handle was cancelled meanwhile.
bool EndIo(PipeHandle pipe) {
  std::lock_guard<std::mutex> lock(io_mutex);
  auto it = IoStates().find(pipe);
  if (it == IoStates().end()) return false;
  bool cancelled = it->second.cancelled;
  if (--it->second.in_io <= 0 && !cancelled) IoStates().erase(it);
  return cancelled;
}

bool IsCancelled(PipeHandle pipe) {
  std::lock_guard<std::mutex> lock(io_mutex);
  auto it = IoStates().find(pipe);
  return it != IoStates().end() && it->second.cancelled;
}

// The handle is about to be closed, and its value may be reused.
void ForgetIo(PipeHandle pipe) {
  std::lock_guard<std::mutex> lock(io_mutex);
  IoStates().erase(pipe);
}

// One pipe instance: byte mode, blocking, local clients only.
HANDLE CreateInstance(const std::string& path, bool system_only, bool first) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A failed conversion leaves the default security of the pipe.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
          system_only ? kSystemOnlySddl : kInteractiveSddl, SDDL_REVISION_1,
          &descriptor, nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  DWORD open_mode = PIPE_ACCESS_DUPLEX;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = CreateNamedPipeA(path.c_str(), open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                     PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBufferSize,
                                 kPipeBufferSize, 0, &attributes);
  DWORD error = GetLastError();
  if (descriptor) LocalFree(descriptor);
  SetLastError(error);
  return pipe;
}

}  // namespace

PipeStatus PipeOpen(const std::string& name, PipeHandle* out) {
  *out = kInvalidPipe;
  std::string path;
  if (!PipePath(name, &path)) return PipeStatus::kFailed;
  // Identification level only: the server may learn who we are but cannot
  // act as us.
  HANDLE pipe = CreateFileA(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return LastStatus();
  ForgetIo(FromHandle(pipe));
  *out = FromHandle(pipe);
  return PipeStatus::kOk;
}

bool PipeWaitAvailable(const std::string& name, int timeout_ms) {
  std::string path;
  if (!PipePath(name, &path)) return false;
  return WaitNamedPipeA(path.c_str(),
                        timeout_ms < 1 ? 1 : static_cast<DWORD>(timeout_ms));
}

PipeStatus PipeRead(PipeHandle pipe, void* buffer, std::size_t size,
                    std::size_t* got) {
  *got = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  if (size == 0) return PipeStatus::kFailed;
  DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!BeginIo(pipe)) return PipeStatus::kBroken;
  DWORD read = 0;
  BOOL ok = ReadFile(ToHandle(pipe), buffer, want, &read, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (EndIo(pipe) && !ok) return PipeStatus::kBroken;
  if (!ok) return StatusFromError(error);
  // A pipe whose writer is gone ends with an error; a zero-byte success
  // would otherwise let the caller spin.
  if (read == 0) return PipeStatus::kBroken;
  *got = read;
  return PipeStatus::kOk;
}

PipeStatus PipeReadWithin(PipeHandle pipe, void* buffer, std::size_t size,
                          std::int64_t timeout_ms, std::size_t* got) {
  *got = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  const Deadline deadline = Deadline::After(timeout_ms);
  for (int round = 0;; ++round) {
    if (IsCancelled(pipe)) return PipeStatus::kBroken;
    DWORD available = 0;
    if (!PeekNamedPipe(ToHandle(pipe), nullptr, 0, nullptr, &available,
                       nullptr)) {
      return LastStatus();
    }
    if (available > 0) {
      // Never more than is there, so the read cannot block.
      return PipeRead(pipe, buffer, size < available ? size : available, got);
    }
    const std::int64_t left_ms = deadline.RemainingMillis();
    if (left_ms == 0) return PipeStatus::kTimedOut;
    // Poll quickly at first (a reply is usually on its way), then gently.
    const DWORD nap = round < 20 ? 1 : 10;
    Sleep(left_ms < nap ? static_cast<DWORD>(left_ms) : nap);
  }
}

PipeStatus PipeWrite(PipeHandle pipe, const void* data, std::size_t size,
                     std::size_t* written) {
  *written = 0;
  if (pipe == kInvalidPipe) return PipeStatus::kBroken;
  DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!BeginIo(pipe)) return PipeStatus::kBroken;
  DWORD done = 0;
  BOOL ok = WriteFile(ToHandle(pipe), data, want, &done, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (EndIo(pipe) && !ok) return PipeStatus::kBroken;
  if (!ok) return StatusFromError(error);
  *written = done;
  return PipeStatus::kOk;
}

bool PipeClose(PipeHandle pipe) {
  if (pipe == kInvalidPipe) return true;
  ForgetIo(pipe);
  return CloseHandle(ToHandle(pipe)) != FALSE;
}

void PipeCancelIo(PipeHandle pipe) {
  if (pipe == kInvalidPipe) return;
  {
    std::lock_guard<std::mutex> lock(io_mutex);
    IoStates()[pipe].cancelled = true;
  }
  // A call registered by BeginIo may not have reached the system yet, and
  // CancelIoEx finds nothing to cancel until it has: retry while it runs.
  for (int attempt = 0; attempt < 5000; ++attempt) {
    if (CancelIoEx(ToHandle(pipe), nullptr)) return;
    {
      std::lock_guard<std::mutex> lock(io_mutex);
      auto it = IoStates().find(pipe);
      if (it == IoStates().end() || it->second.in_io == 0) return;
    }
    Sleep(1);
  }
}

std::uint32_t CurrentSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
  return session;
}

void IgnoreBrokenPipeSignal() {}

struct PipeListener::State {
  std::string name;
  PipeListenOptions options;
  PipeHandle pending = kInvalidPipe;  // the instance awaiting a client
  std::string path;                   // \\.\pipe\<name>
  std::atomic<bool> closed{false};
  std::mutex mutex;        // guards pending against Close
  bool accepting = false;  // Accept waits in ConnectNamedPipe
};

PipeListener::PipeListener() : state_(std::make_unique<State>()) {}

const std::string& PipeListener::name() const { return state_->name; }

PipeListener::~PipeListener() {
  Close();
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->pending != kInvalidPipe && !state_->accepting) {
    CloseHandle(ToHandle(state_->pending));
    state_->pending = kInvalidPipe;
  }
}

PipeStatus PipeListener::Listen(const std::string& name,
                                const PipeListenOptions& options) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->path.empty()) return PipeStatus::kFailed;
  std::string path;
  if (!PipePath(name, &path)) return PipeStatus::kFailed;
  // FILE_FLAG_FIRST_PIPE_INSTANCE settles this on Windows, but Wine ignores
  // the flag; asking first whether the name is served (free or busy) keeps
  // the promise there. The wait connects to nothing.
  if (options.first_instance && (WaitNamedPipeA(path.c_str(), 1) ||
                                 GetLastError() != ERROR_FILE_NOT_FOUND)) {
    return PipeStatus::kDenied;
  }
  HANDLE pipe =
      CreateInstance(path, options.system_only, options.first_instance);
  if (pipe == INVALID_HANDLE_VALUE) return LastStatus();
  state_->name = name;
  state_->options = options;
  state_->path = path;
  state_->pending = FromHandle(pipe);
  state_->closed = false;
  return PipeStatus::kOk;
}

PipeStatus PipeListener::Accept(PipeHandle* client) {
  *client = kInvalidPipe;
  HANDLE pipe;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->path.empty() || state_->closed || state_->accepting)
      return PipeStatus::kBroken;
    if (state_->pending == kInvalidPipe) {
      // The instance after the last client could not be created; try again
      // and report the failure if it persists.
      HANDLE next =
          CreateInstance(state_->path, state_->options.system_only, false);
      if (next == INVALID_HANDLE_VALUE) return LastStatus();
      state_->pending = FromHandle(next);
    }
    pipe = ToHandle(state_->pending);
    state_->accepting = true;
  }

  BOOL ok = ConnectNamedPipe(pipe, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // A client may connect between CreateNamedPipeA and ConnectNamedPipe
  // (ERROR_PIPE_CONNECTED) and may even have closed again (ERROR_NO_DATA):
  // either way it is a client.
  bool connected =
      ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;

  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->accepting = false;
  if (state_->closed) {
    if (connected) DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    state_->pending = kInvalidPipe;
    return PipeStatus::kBroken;
  }
  if (!connected) {
    CloseHandle(pipe);
    state_->pending = kInvalidPipe;
    return StatusFromError(error);
  }
  // The next client finds a free instance while this one is being served.
  HANDLE next =
      CreateInstance(state_->path, state_->options.system_only, false);
  state_->pending = FromHandle(next);
  ForgetIo(FromHandle(pipe));
  *client = FromHandle(pipe);
  return PipeStatus::kOk;
}

void PipeListener::Close() {
  if (state_->closed.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->accepting) {
      if (state_->pending != kInvalidPipe)
        CloseHandle(ToHandle(state_->pending));
      state_->pending = kInvalidPipe;
      return;
    }
  }
  // Accept waits in ConnectNamedPipe, or is about to. Connecting as a client
  // releases it in both cases; CancelIoEx is for when we may not open our own
  // pipe (a system-only pipe served by an ordinary user).
  HANDLE poke = CreateFileA(
      state_->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
      OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->accepting) break;
      if (state_->pending != kInvalidPipe)
        CancelIoEx(ToHandle(state_->pending), nullptr);
    }
    Sleep(1);
  }
  if (poke != INVALID_HANDLE_VALUE) CloseHandle(poke);
}

void PipeServerClose(PipeHandle client) {
  if (client == kInvalidPipe) return;
  ForgetIo(client);
  HANDLE pipe = ToHandle(client);
  // FlushFileBuffers waits until the client has read everything we wrote, so
  // that DisconnectNamedPipe (which discards unread bytes) loses nothing. A
  // client that neither reads nor closes would hold us there forever, so the
  // flush gets a time limit; past it, the handle is closed without
  // disconnecting, which leaves the bytes readable by the client.
  std::mutex mutex;
  std::condition_variable changed;
  bool flushing = true;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(kFlushLimitMs),
                         [&] { return !flushing; })) {
      return;
    }
    // Repeated: the flush may not have reached the system yet.
    while (flushing) {
      CancelIoEx(pipe, nullptr);
      changed.wait_for(lock, std::chrono::milliseconds(10));
    }
  });
  BOOL flushed = FlushFileBuffers(pipe);
  {
    std::lock_guard<std::mutex> lock(mutex);
    flushing = false;
  }
  changed.notify_all();
  watchdog.join();
  if (flushed) DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

bool PipeGetPeer(PipeHandle client, PipePeer* peer) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(ToHandle(client), &pid)) return false;
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) session = 0;
  peer->account = session;
  peer->pid = pid;
  peer->description =
      "session " + std::to_string(session) + ", pid " + std::to_string(pid);
  return true;
}

std::uint64_t MonotonicNanos() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
  // Split so that ticks * 1e9 cannot overflow.
  return ticks / frequency * 1000000000u +
         ticks % frequency * 1000000000u / frequency;
}

void SleepMillis(int milliseconds) {
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace kalmet::platform
