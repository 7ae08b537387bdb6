#include "updater/ipc_server.h"

#include <vector>

#include "control/framing.h"
#include "control/json_util.h"
#include "logging/logging_utils.h"
#include "platform/sysinfo.h"

namespace kalmet {
namespace {

// The handler lock as the current client thread holds it, if it does.
thread_local std::unique_lock<std::mutex>* held_handler_lock = nullptr;

}  // namespace

IPCServer::IPCServer() = default;

IPCServer::~IPCServer() { Stop(); }

void IPCServer::Start(const std::string& pipe_name, bool system_only,
                      bool concurrent_handlers, bool log_errors) {
  if (!stopped_ || accept_thread_.joinable()) return;
  stopped_ = false;
  pipe_name_ = pipe_name;
  system_only_ = system_only;
  concurrent_handlers_ = concurrent_handlers;
  log_errors_ = log_errors;
  listener_ = std::make_unique<platform::PipeListener>();

  platform::AutoResetEvent started;
  started.Create();
  accept_thread_ = std::thread([this, &started] { AcceptLoop(&started); });
  platform::SetThreadDebugName(accept_thread_, pipe_name_);
  started.Wait(platform::kWaitForever);
}

void IPCServer::Stop() {
  // After a failed pipe creation the flag is already set, but the accept
  // thread still needs joining.
  if (!stopped_.exchange(true) && listener_) listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.reset();
}

void IPCServer::AcceptLoop(platform::AutoResetEvent* started) {
  platform::PipeListenOptions options;
  options.system_only = system_only_;
  // Someone else serving the name could hear our clients; then we stop.
  options.first_instance = true;
  platform::PipeStatus status = listener_->Listen(pipe_name_, options);
  if (status != platform::PipeStatus::kOk) {
    KALMET_LOG(kError, pipe_name_ << " create named pipe INVALID_HANDLE_VALUE");
    stopped_ = true;
  }
  started->Set();

  while (!stopped_) {
    ReapClients();
    platform::PipeHandle pipe = platform::kInvalidPipe;
    status = listener_->Accept(&pipe);
    if (stopped_) {
      if (status == platform::PipeStatus::kOk) platform::PipeServerClose(pipe);
      break;
    }
    if (status != platform::PipeStatus::kOk) {
      KALMET_LOG(kSensitive, pipe_name_ << " client could not connect");
      // A failure that persists must not spin the loop.
      platform::SleepMillis(10);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->pipe = pipe;
    Client* raw = client.get();
    client->thread = std::thread([this, raw] { ClientLoop(raw); });
    platform::SetThreadDebugName(client->thread, pipe_name_);
    clients_.push_back(std::move(client));
  }

  for (auto& client : clients_) {
    {
      std::lock_guard<std::mutex> lock(client->lock);
      if (client->pipe != platform::kInvalidPipe) {
        platform::PipeCancelIo(client->pipe);
      }
    }
    client->thread.join();
  }
  clients_.clear();
}

void IPCServer::ReapClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void IPCServer::ClientLoop(Client* client) {
  const platform::PipeHandle pipe = client->pipe;
  while (!stopped_) {
    // Read outside the handler lock: a client that sends nothing must not
    // hold up the others.
    Json::Value message;
    if (!ReadJsonMessage(pipe, &message)) break;
    if (stopped_) break;
    bool keep;
    if (concurrent_handlers_) {
      keep = HandleMessage(pipe, message);
    } else {
      std::unique_lock<std::mutex> lock(handler_lock_);
      held_handler_lock = &lock;
      keep = HandleMessage(pipe, message);
      held_handler_lock = nullptr;
    }
    if (!keep) break;
  }
  {
    std::lock_guard<std::mutex> lock(client->lock);
    platform::PipeServerClose(pipe);
    client->pipe = platform::kInvalidPipe;
  }
  OnClientClosed();
  client->done = true;
}

bool IPCServer::ReadJsonMessage(platform::PipeHandle pipe, Json::Value* value) {
  std::vector<std::uint8_t> payload;
  if (!ReadFrame(pipe, &payload)) return false;
  if (log_errors_) KALMET_LOG(kSensitive, pipe_name_ << " read json message");
  const char* begin = reinterpret_cast<const char*>(payload.data());
  const char* end = begin + payload.size();
  for (const char* p = begin; p != end; ++p) {
    if (*p == '\0') {
      end = p;
      break;
    }
  }
  return ParseJsonDefault(begin, end, value);
}

bool IPCServer::WriteJsonMessage(platform::PipeHandle pipe,
                                 const Json::Value& value) {
  // A client that stops reading blocks this write once the pipe's buffer is
  // full; holding the handler lock meanwhile would stop every other client.
  std::unique_lock<std::mutex>* held = held_handler_lock;
  if (held != nullptr) held->unlock();
  const bool written = WriteJsonFrame(pipe, value);
  if (held != nullptr) held->lock();
  return written;
}

}  // namespace kalmet
