// Local named pipes: the byte-stream channel both programs speak over.
//
// On Windows a pipe `N` is the named pipe \\.\pipe\N, opened and served with
// the Win32 pipe calls. On POSIX it is a Unix-domain stream socket at DIR/N,
// where DIR is $KALMET_PIPE_DIR when set and not empty, else $XDG_RUNTIME_DIR
// when set, else /run/kalmet for root (mode 0755) and /tmp/kalmet-<uid> for
// other users (mode 0700, refused when another user owns it or others may
// write to it).
//
// All calls block unless stated otherwise and none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kalmet::platform {

/// An open pipe end: a HANDLE on Windows, a file descriptor on POSIX.
using PipeHandle = std::intptr_t;
/// The handle value of a pipe end that is not open.
inline constexpr PipeHandle kInvalidPipe = -1;

/// What a pipe call came to. The OS error is translated to this in exactly one
/// function per OS.
enum class PipeStatus {
  kOk,
  kNotFound,  ///< no server: ERROR_FILE_NOT_FOUND; POSIX no socket or refused
  kBusy,      ///< every instance in use: ERROR_PIPE_BUSY; POSIX EAGAIN
  kBroken,    ///< the peer closed the pipe, or the read was cancelled
  kDenied,    ///< access refused, or the pipe folder is not safe to use
  kTimedOut,  ///< a read with a time limit saw no byte in time
  kFailed,    ///< anything else
};

/// Short English name of a status, for logs and test messages.
const char* PipeStatusName(PipeStatus status);

// ---- Client end -----------------------------------------------------------

/// Opens the client end of the local pipe `name` with one attempt.
/// Windows: CreateFileA(GENERIC_READ | GENERIC_WRITE, SECURITY_SQOS_PRESENT |
/// SECURITY_IDENTIFICATION) so the server cannot impersonate the caller.
/// POSIX: a non-blocking connect (a full backlog reports kBusy instead of
/// hanging), then the socket is switched back to blocking.
PipeStatus PipeOpen(const std::string& name, PipeHandle* out);

/// Waits up to `timeout_ms` for an instance of `name` to be free.
/// Windows: WaitNamedPipeA. POSIX: polls for the socket to accept a connection.
bool PipeWaitAvailable(const std::string& name, int timeout_ms);

/// Reads at most `size` bytes (at least one). A peer that closed the pipe
/// gives kBroken, never a zero-byte kOk.
PipeStatus PipeRead(PipeHandle pipe, void* buffer, std::size_t size,
                    std::size_t* got);

/// As PipeRead, but gives kTimedOut when no byte arrives within `timeout_ms`.
/// Windows: PeekNamedPipe polling. POSIX: poll().
PipeStatus PipeReadWithin(PipeHandle pipe, void* buffer, std::size_t size,
                          std::int64_t timeout_ms, std::size_t* got);

/// Writes `size` bytes with one write call; `written` tells how many went out.
/// A write to a closed peer gives kBroken (POSIX: EPIPE; SIGPIPE is ignored by
/// IgnoreBrokenPipeSignal).
PipeStatus PipeWrite(PipeHandle pipe, const void* data, std::size_t size,
                     std::size_t* written);

/// Closes a client end. Returns false when the OS close call failed.
bool PipeClose(PipeHandle pipe);

/// Releases a read blocked on `pipe` in another thread; that read then gives
/// kBroken. Windows: CancelIoEx. POSIX: shutdown(SHUT_RDWR).
void PipeCancelIo(PipeHandle pipe);

/// The number that names the caller's control pipe: the Windows session id
/// (ProcessIdToSessionId, 0 when that fails); on POSIX the real user id.
std::uint32_t CurrentSessionId();

/// Makes writes to a closed pipe fail with an error instead of ending the
/// process. Windows: nothing to do. POSIX: ignores SIGPIPE.
void IgnoreBrokenPipeSignal();

// ---- Server end -----------------------------------------------------------

/// How a pipe is served.
struct PipeListenOptions {
  /// Windows: only LocalSystem and Administrators may open it; POSIX: socket
  /// mode 0600 instead of 0666.
  bool system_only = false;
  /// Fail with kDenied when another process already serves the name.
  /// Windows: FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance.
  bool first_instance = false;
};

/// The serving side of one pipe name, handing out one connected client end per
/// Accept. Every instance rejects remote clients (PIPE_REJECT_REMOTE_CLIENTS).
class PipeListener {
 public:
  PipeListener();
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  /// Starts serving `name`: once this returns kOk, clients find the pipe.
  /// Windows: creates the first instance (65,536-byte buffers, byte mode).
  /// POSIX: binds and listens, replacing a stale socket nobody serves.
  PipeStatus Listen(const std::string& name, const PipeListenOptions& options);

  /// Blocks until a client connects and hands out the server end for it.
  /// Windows: ConnectNamedPipe (ERROR_PIPE_CONNECTED and ERROR_NO_DATA count
  /// as connected), then the next instance is created. Gives kBroken once
  /// Close has been called.
  PipeStatus Accept(PipeHandle* client);

  /// Stops serving. Safe to call from another thread while Accept blocks:
  /// Accept then returns. POSIX: the socket file is removed.
  void Close();

  /// The name being served, empty before Listen.
  const std::string& name() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Closes a server end handed out by Accept, after its last write reached the
/// pipe. Windows: FlushFileBuffers, DisconnectNamedPipe, CloseHandle.
void PipeServerClose(PipeHandle client);

/// Who is at the other end of a server end.
struct PipePeer {
  /// The peer's account, as far as the system tells apart who may connect:
  /// POSIX the user id; Windows the session id of the client process.
  std::uint32_t account = 0;
  /// The client's process id.
  std::uint32_t pid = 0;
  /// For a log line: "uid U, pid P" (POSIX), "session S, pid P" (Windows).
  std::string description;
};

/// Asks the system who connected to the server end `client`. POSIX:
/// SO_PEERCRED. Windows: GetNamedPipeClientProcessId and
/// ProcessIdToSessionId. False when the system cannot tell.
bool PipeGetPeer(PipeHandle client, PipePeer* peer);

// ---- Time -----------------------------------------------------------------

/// A monotonic clock in nanoseconds (Windows: the performance counter).
std::uint64_t MonotonicNanos();

/// Sleeps the calling thread.
void SleepMillis(int milliseconds);

}  // namespace kalmet::platform
