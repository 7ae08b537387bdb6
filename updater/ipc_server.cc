/*
 * Serves JSON messages over a named pipe, with one thread per connection. Start launches the
 * accept thread, waits until it reports whether listening began, then starts a watchdog thread.
 * AcceptLoop admits each client within a bound, possibly cutting the least active connection of
 * the busiest account. ClientLoop reads messages, passes them to the handler (one at a time unless
 * concurrent_handlers is set) and writes replies through FinishResponse. WatchLoop cuts
 * connections stuck reading or writing too long; the accept thread reaps and joins finished
 * clients, and Stop joins every thread.
 */
#include "updater/ipc_server.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "control/framing.h"
#include "json/json_util.h"
#include "logging/logging_utils.h"
#include "platform/sysinfo.h"

namespace kalmet {

bool FinishResponse(platform::PipeHandle pipe, IPCResponse response,
                    std::atomic<std::uint64_t>* writing_since) {
  bool written = true;
  if (response.reply) {
    // The start time lets WatchLoop cut a write blocked past kReplyTimeoutSeconds; zero afterwards
    // means no write is in progress.
    if (writing_since != nullptr) *writing_since = platform::MonotonicNanos();
    written = WriteJsonFrame(pipe, *response.reply);
    if (writing_since != nullptr) *writing_since = 0;
  }
  // A then callback, when present, decides whether the connection stays open instead of keep, and
  // it runs even when the write failed.
  const bool keep = response.then ? response.then() : response.keep;
  return written && keep;
}

IPCServer::IPCServer(IPCHandler handler) : handler_(std::move(handler)) {}

IPCServer::~IPCServer() { Stop(); }

void IPCServer::Start(const IPCServerOptions& options) {
  // A Start while running, or before Stop has joined the threads, does nothing.
  if (!stopped_ || accept_thread_.joinable()) return;
  stopped_ = false;
  options_ = options;
  listener_ = std::make_unique<platform::PipeListener>();

  // started lives on this stack frame; waiting on it below keeps the accept thread's reference
  // valid until Set.
  platform::AutoResetEvent started;
  started.Create();
  accept_thread_ = std::thread([this, &started] { AcceptLoop(&started); });
  platform::SetThreadDebugName(accept_thread_, options_.pipe_name);
  started.Wait(platform::kWaitForever);
  watch_thread_ = std::thread([this] { WatchLoop(); });
  platform::SetThreadDebugName(watch_thread_, options_.pipe_name);
}

void IPCServer::Stop() {
  // After a failed pipe creation the flag is already set, but the accept
  // thread still needs joining.
  if (!stopped_.exchange(true) && listener_) listener_->Close();
  {
    // Notifying under watch_lock_ means WatchLoop is either already waiting or will see stopped_
    // before it waits again, so the wakeup is not lost.
    std::lock_guard<std::mutex> lock(watch_lock_);
    watch_wake_.notify_all();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
  listener_.reset();
}

void IPCServer::AcceptLoop(platform::AutoResetEvent* started) {
  platform::PipeListenOptions listen;
  listen.system_only = options_.system_only;
  // Someone else serving the name could hear our clients; then we stop.
  listen.first_instance = true;
  platform::PipeStatus status = listener_->Listen(options_.pipe_name, listen);
  if (status != platform::PipeStatus::kOk) {
    KALMET_LOG_SERVICE(
        kError,
        options_.pipe_name << " create named pipe INVALID_HANDLE_VALUE");
    // Setting stopped_ before started is signalled makes the loop below skip at once, leaving Stop
    // only the join.
    stopped_ = true;
  }
  started->Set();

  while (!stopped_) {
    ReapClients();
    platform::PipeHandle pipe = platform::kInvalidPipe;
    status = listener_->Accept(&pipe);
    // When a stop came while Accept waited, any pipe it just returned is closed rather than
    // served.
    if (stopped_) {
      if (status == platform::PipeStatus::kOk) platform::PipeServerClose(pipe);
      break;
    }
    if (status != platform::PipeStatus::kOk) {
      KALMET_LOG(kSensitive, options_.pipe_name << " client could not connect");
      // A failure that persists must not spin the loop.
      platform::SleepMillis(10);
      continue;
    }
    platform::PipePeer peer;
    if (!platform::PipeGetPeer(pipe, &peer)) {
      // Every peer that cannot be identified shares account UINT32_MAX, so all of them are counted
      // and limited as one account.
      peer.account = UINT32_MAX;
      peer.description = "unknown peer";
    }
    // The lines a connection causes are its account's.
    ScopedLogAccount account(peer.account);
    KALMET_LOG(kVerbose,
               options_.pipe_name << " client connected: " << peer.description);
    ReapClients();
    if (!MakeRoomFor(peer.account)) {
      KALMET_LOG(kVerbose, options_.pipe_name
                               << " serves " << kMaxClients
                               << " clients: closed the new one ("
                               << peer.description << ")");
      platform::PipeServerClose(pipe);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->pipe = pipe;
    client->account = peer.account;
    client->last_active = platform::MonotonicNanos();
    // The thread gets a raw pointer: the Client is owned here and then by clients_, and is
    // destroyed only after ReapClients joins its thread.
    Client* raw = client.get();
    try {
      client->thread = std::thread([this, raw] { ClientLoop(raw); });
    } catch (const std::exception& error) {
      KALMET_LOG(kError, options_.pipe_name
                             << " cannot start a thread for a client ("
                             << error.what() << "); connection closed");
      platform::PipeServerClose(pipe);
      continue;
    }
    platform::SetThreadDebugName(client->thread, options_.pipe_name);
    std::lock_guard<std::mutex> lock(clients_lock_);
    clients_.push_back(std::move(client));
  }

  // On exit every remaining connection is cut and its thread joined before the list is emptied.
  std::lock_guard<std::mutex> lock(clients_lock_);
  for (auto& client : clients_) Cut(client.get());
  for (auto& client : clients_) client->thread.join();
  clients_.clear();
}

bool IPCServer::MakeRoomFor(std::uint32_t account) {
  // Connections already cut are still ending; their threads count against
  // a wider bound, so that a flood of newcomers cannot pile threads up.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(clients_lock_);
      // The wait ends once fewer than twice kMaxClients entries, live or ending, remain.
      if (clients_.size() < 2 * kMaxClients) break;
    }
    if (stopped_) return false;
    platform::SleepMillis(10);
    ReapClients();
  }
  std::lock_guard<std::mutex> lock(clients_lock_);
  std::map<std::uint32_t, std::size_t> counts;
  std::size_t live = 0;
  for (auto& client : clients_) {
    if (client->done || client->cut) continue;
    ++counts[client->account];
    ++live;
  }
  if (live < kMaxClients) return true;
  // Starting from the newcomer's own count means a tie keeps the newcomer out. For example, with
  // the newcomer's account holding 3 live connections and another holding 5, the other account's
  // least recently active connection is cut and the newcomer is admitted.
  std::uint32_t busiest = account;
  std::size_t most = counts[account];
  for (const auto& [who, count] : counts) {
    if (count > most) {
      busiest = who;
      most = count;
    }
  }
  if (busiest == account) return false;
  Client* quietest = nullptr;
  for (auto& client : clients_) {
    if (client->done || client->cut || client->account != busiest) continue;
    if (quietest == nullptr || client->last_active < quietest->last_active) {
      quietest = client.get();
    }
  }
  // The cut connection stays listed until its thread ends, which is why the wider bound above
  // exists.
  if (quietest != nullptr) Cut(quietest);
  return true;
}

void IPCServer::Cut(Client* client) {
  // cut is set first so the client's loop stops, and the I/O is cancelled under client->lock so it
  // never touches a pipe that ClientLoop has already closed.
  client->cut = true;
  std::lock_guard<std::mutex> lock(client->lock);
  if (client->pipe != platform::kInvalidPipe) {
    platform::PipeCancelIo(client->pipe);
  }
}

void IPCServer::WatchLoop() {
  const std::uint64_t limit =
      static_cast<std::uint64_t>(kFrameTimeoutSeconds) * 1000000000u;
  const std::uint64_t reply_limit =
      static_cast<std::uint64_t>(kReplyTimeoutSeconds) * 1000000000u;
  std::unique_lock<std::mutex> wait_lock(watch_lock_);
  while (!stopped_) {
    watch_wake_.wait_for(wait_lock, std::chrono::milliseconds(500));
    if (stopped_) break;
    const std::uint64_t now = platform::MonotonicNanos();
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto& client : clients_) {
      if (client->done || client->cut) continue;
      const std::uint64_t since = client->waiting_since;
      const std::uint64_t writing = client->writing_since;
      // A read that has waited kFrameTimeoutSeconds is cut first; timed_out and reply_timed_out
      // let ClientLoop log why the connection ended.
      if (since != 0 && now - since >= limit) {
        client->timed_out = true;
        Cut(client.get());
      } else if (writing != 0 && now - writing >= reply_limit) {
        client->reply_timed_out = true;
        Cut(client.get());
      }
    }
  }
}

void IPCServer::ReapClients() {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      // next is taken before the splice because splice moves the node into finished.
      if ((*it)->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  // Joining happens after clients_lock_ is released; done is the thread's last step, so each join
  // waits only for its return.
  for (auto& client : finished) client->thread.join();
}

void IPCServer::ClientLoop(Client* client) {
  const platform::PipeHandle pipe = client->pipe;
  IPCClient who;
  who.account = client->account;
  who.pipe = pipe;
  // Everything this thread does is for its client.
  ScopedLogAccount account(client->account);
  while (!stopped_ && !client->cut) {
    // Read outside the handler lock: a client that sends nothing must not
    // hold up the others.
    Json::Value message;
    // A nonzero waiting_since marks a read in progress for WatchLoop's frame timeout.
    client->waiting_since = platform::MonotonicNanos();
    const bool read = ReadJsonMessage(pipe, &message);
    client->waiting_since = 0;
    if (!read) {
      if (client->timed_out) {
        KALMET_LOG(kWarning, options_.pipe_name
                                 << " closed a connection that sent no "
                                    "whole message within "
                                 << kFrameTimeoutSeconds << " s");
      }
      break;
    }
    // last_active decides which connection MakeRoomFor cuts when an account holds the most
    // connections.
    client->last_active = platform::MonotonicNanos();
    if (stopped_ || client->cut) break;
    IPCResponse response;
    if (options_.concurrent_handlers) {
      response = handler_(who, message);
    } else {
      std::lock_guard<std::mutex> lock(handler_lock_);
      // A stop or a cut may have come while this thread waited its turn.
      if (stopped_ || client->cut) break;
      response = handler_(who, message);
    }
    // A client that stops reading blocks this write once the pipe's buffer
    // is full: it is written with the handler lock released, so it holds up
    // no other client.
    if (!FinishResponse(pipe, std::move(response), &client->writing_since)) {
      if (client->reply_timed_out) {
        KALMET_LOG(kWarning, options_.pipe_name
                                 << " closed a connection that took no reply "
                                    "within "
                                 << kReplyTimeoutSeconds << " s");
      }
      break;
    }
  }
  {
    // Closing under client->lock, then marking the handle invalid, stops a concurrent Cut from
    // cancelling I/O on a closed handle.
    std::lock_guard<std::mutex> lock(client->lock);
    platform::PipeServerClose(pipe);
    client->pipe = platform::kInvalidPipe;
  }
  // done is set last, after the pipe is closed, so reaping never frees a Client whose thread still
  // uses it.
  client->done = true;
}

bool IPCServer::ReadJsonMessage(platform::PipeHandle pipe, Json::Value* value) {
  std::vector<std::uint8_t> payload;
  std::uint32_t announced = 0;
  const BoundedRead read =
      ReadBoundedFrame(pipe, kMaxMessageBytes, &payload, &announced);
  if (read == BoundedRead::kTooLong) {
    KALMET_LOG(kError, options_.pipe_name
                           << " refused a message of " << announced
                           << " bytes (the limit is " << kMaxMessageBytes
                           << ")");
    return false;
  }
  if (read != BoundedRead::kOk) return false;
  if (options_.log_errors)
    KALMET_LOG(kSensitive, options_.pipe_name << " read json message");
  const char* begin = reinterpret_cast<const char*>(payload.data());
  const char* end = begin + payload.size();
  // The text ends at the first NUL byte, so a payload of {} followed by NUL and more bytes parses
  // as {}.
  for (const char* p = begin; p != end; ++p) {
    if (*p == '\0') {
      end = p;
      break;
    }
  }
  return ParseJsonDefault(begin, end, value);
}

}  // namespace kalmet
