/*
 * Runs the simulator's control pipe. Start listens and launches AcceptLoop, which gives each
 * accepted connection a Client record and a thread running Serve. Serve reads length-prefixed JSON
 * requests, lets Answer enforce hello first and then the shared access decision, writes the reply
 * and any binary frame, and may hand the connection to Stream until it ends. mutex_ guards the
 * client list and the access state that TerminalLine sets and AwaitAccess waits on; stopping_ is
 * read without it. Client threads call into simulator_, so the Simulator must outlive Stop, which
 * the destructor also calls.
 */
#include "sim/server.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "control/control_client.h"
#include "control/framing.h"
#include "json/json_util.h"
#include "platform/deadline.h"

namespace kalmet::sim {
namespace {

constexpr std::size_t kLogLimit = 300;

// Cuts log text to kLogLimit bytes and appends the full size: a 1000-byte reply logs as its first
// 300 bytes followed by "... (1000 bytes)".
std::string Shorten(const std::string& text) {
  if (text.size() <= kLogLimit) return text;
  return text.substr(0, kLogLimit) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

// Loops because a pipe read may return fewer bytes than asked; a zero-byte read is taken as the
// peer having closed, so the loop cannot spin on it.
bool ReadExactly(platform::PipeHandle pipe, std::uint8_t* data,
                 std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    std::size_t got = 0;
    if (platform::PipeRead(pipe, data + have, size - have, &got) !=
            platform::PipeStatus::kOk ||
        got == 0) {
      return false;
    }
    have += got;
  }
  return true;
}

Json::Value ErrorReply(const Json::Value& id, const std::string& code,
                       const std::string& message) {
  Json::Value reply(Json::objectValue);
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"]["code"] = code;
  reply["error"]["message"] = message;
  return reply;
}

}  // namespace

Server::Server(Simulator* simulator, const ServerSettings& settings,
               LogSink log, LogSink prompt)
    : simulator_(simulator),
      settings_(settings),
      log_(std::move(log)),
      prompt_(std::move(prompt)) {
  // kAsk maps to kUnset, the only state in which AwaitAccess opens the dialog; kAllowed and
  // kDenied fix the answer for the server's life.
  decision_ = settings.access == Access::kAllowed  ? Decision::kAllowed
              : settings.access == Access::kDenied ? Decision::kDenied
                                                   : Decision::kUnset;
}

Server::~Server() { Stop(); }

bool Server::Start(const std::string& name, std::string* err) {
  platform::PipeStatus status =
      listener_.Listen(name, platform::PipeListenOptions());
  if (status != platform::PipeStatus::kOk) {
    *err = status == platform::PipeStatus::kDenied
               ? "the pipe folder is not safe to use, or another program "
                 "serves " +
                     name
               : std::string("cannot serve ") + name + ": " +
                     platform::PipeStatusName(status);
    return false;
  }
  // The accept thread starts only after Listen succeeded, so a failed Start leaves nothing for
  // Stop to join.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  // exchange lets Stop run once: the destructor's call after an explicit Stop returns here.
  if (stopping_.exchange(true)) return;
  // Closing the listener first is what makes a blocked Accept fail, so the accept thread can be
  // joined and adds no client after the swap below.
  listener_.Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Clients are moved out under the lock but joined outside it, because each Serve takes mutex_ on
  // its way out and would otherwise deadlock.
  std::vector<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases reads blocked on a client, as CancelIoEx does on Windows.
    for (auto& c : clients_) {
      if (c->pipe != platform::kInvalidPipe) platform::PipeCancelIo(c->pipe);
    }
    clients.swap(clients_);
  }
  access_changed_.notify_all();
  for (auto& c : clients) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::Log(const Client& client, const std::string& line) {
  if (log_) log_("[" + std::to_string(client.number) + "] " + line);
}

// Serve sets done under mutex_ as one of its last steps, so a reaped thread has at most the pipe
// close left and the join is short.
void Server::ReapFinished() {
  std::vector<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::AcceptLoop() {
  while (!stopping_) {
    platform::PipeHandle pipe;
    if (listener_.Accept(&pipe) != platform::PipeStatus::kOk) {
      if (stopping_) return;
      platform::SleepMillis(50);  // a failed accept must not spin
      continue;
    }
    // Reaping before the count keeps finished connections from counting against max_clients.
    ReapFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is checked again under the lock, so a pipe accepted while Stop runs is closed
    // instead of getting a thread.
    if (stopping_ ||
        static_cast<int>(clients_.size()) >= settings_.max_clients) {
      if (log_) log_("connection refused: too many clients");
      platform::PipeServerClose(pipe);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->number = ++next_client_;
    client->pipe = pipe;
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    // The thread is stored while mutex_ is held, and Serve sets done under the same mutex, so
    // neither Stop nor ReapFinished can take a client whose thread member is still empty; the raw
    // pointer stays valid until that join.
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

bool Server::ReadRequest(platform::PipeHandle pipe, Json::Value* request,
                         std::string* why) {
  std::uint8_t header[4];
  if (!ReadExactly(pipe, header, 4)) {
    *why = "closed by the client";
    return false;
  }
  // The 4-byte header is a little-endian length: bytes 0b 00 00 00 announce 11 payload bytes, and
  // ff ff ff 7f announce 2147483647, which the check below refuses before anything is allocated.
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                               static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  // A request is a small JSON text: a larger announcement is hostile or
  // broken, and is not waited for.
  if (length == 0 || length > kMaxRequestBytes) {
    *why = "bad frame length " + std::to_string(length);
    return false;
  }
  std::vector<std::uint8_t> payload(length);
  if (!ReadExactly(pipe, payload.data(), length)) {
    *why = "closed by the client in the middle of a frame";
    return false;
  }
  const char* begin = reinterpret_cast<const char*>(payload.data());
  // Parsing stops at the first NUL inside the payload, so a frame "42\0" of length 3 parses as
  // "42" and fails only because it is no object.
  const char* end = begin;
  while (end < begin + length && *end != '\0') ++end;
  if (!ParseJsonDefault(begin, end, request) || !request->isObject()) {
    *why = "the frame is not a JSON object";
    return false;
  }
  return true;
}

bool Server::Send(Client* client, const Json::Value& message) {
  return WriteJsonFrame(client->pipe, message);
}

bool Server::Heartbeat(Client* client) {
  Json::Value beat(Json::objectValue);
  beat["heartbeat"] = true;
  return Send(client, beat);
}

// Sleeps ms milliseconds while sending a heartbeat every heartbeat_ms; true when the time ran out,
// false on stop or when a heartbeat could not be written.
bool Server::WaitWithHeartbeats(Client* client, int ms) {
  const std::uint64_t period =
      static_cast<std::uint64_t>(settings_.heartbeat_ms) * 1000000u;
  const std::uint64_t start = platform::MonotonicNanos();
  const platform::Deadline until = platform::Deadline::AfterFrom(start, ms);
  std::uint64_t next_beat = start + period;
  for (;;) {
    const std::uint64_t now = platform::MonotonicNanos();
    if (until.ExpiredAt(now)) return true;
    if (stopping_) return false;
    if (now >= next_beat) {
      if (!Heartbeat(client)) return false;
      // Advancing from the previous beat time rather than from now keeps beats on a fixed
      // schedule: with 50 ms beats and a 300 ms wait they fall due at 50, 100, ... 250 ms.
      next_beat += period;
      continue;
    }
    // Short naps, so that a stop is noticed at once.
    const std::uint64_t wake = std::min(until.Nanos(), next_beat);
    // The sleep is the gap to the nearer of deadline and beat, plus 1 ms, capped at 100 ms: a 37.4
    // ms gap sleeps 38 ms, a 400 ms gap 100 ms.
    platform::SleepMillis(static_cast<int>(
        std::min<std::uint64_t>((wake - now) / 1000000 + 1, 100)));
  }
}

std::string Server::AccessWord() {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (decision_) {
    case Decision::kAllowed:
      return "allowed";
    case Decision::kDenied:
      return "denied";
    default:
      return "unset";
  }
}

// Whitespace anywhere is removed and the rest lowercased, so " Y\r\n" and "y e s" both allow,
// while "no", an empty line or anything else refuses; a line typed while no dialog is open changes
// nothing.
void Server::TerminalLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dialog_open_) return;
  std::string word;
  for (char c : line) {
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  decision_ =
      word == "y" || word == "yes" ? Decision::kAllowed : Decision::kDenied;
  dialog_open_ = false;
  if (prompt_) {
    prompt_(decision_ == Decision::kAllowed
                ? "kalmet-sim: the tool is allowed"
                : "kalmet-sim: the tool is refused");
  }
  access_changed_.notify_all();
}

// True with allowed set once decided or when this client's own wait ran out; false when the server
// stops or a heartbeat cannot be written. A timeout refuses this request only: decision_ stays
// kUnset, so the next command asks again.
bool Server::AwaitAccess(Client* client, bool* allowed) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (decision_ == Decision::kUnset && !dialog_open_) {
    dialog_open_ = true;
    if (prompt_) {
      prompt_(
          "kalmet-sim: a command-line tool asks to drive Kalmet in your "
          "name. Allow it? Type y or n, then Enter (" +
          std::to_string(settings_.access_wait_ms / 1000) + " s to answer)");
    }
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(settings_.access_wait_ms);
  while (decision_ == Decision::kUnset && !stopping_) {
    // Every waiting client times out alone, so the dialog closes with the
    // client that opened it, at the latest.
    if (std::chrono::steady_clock::now() >= until) {
      dialog_open_ = false;
      *allowed = false;
      return true;
    }
    // Waking at least once per heartbeat period keeps the client receiving heartbeats while the
    // user has not answered.
    access_changed_.wait_for(lock,
                             std::chrono::milliseconds(settings_.heartbeat_ms));
    if (decision_ != Decision::kUnset || stopping_) break;
    // The heartbeat is written without the lock, so a slow client write does not hold up
    // TerminalLine or other clients.
    lock.unlock();
    const bool sent = Heartbeat(client);
    lock.lock();
    if (!sent) return false;
  }
  if (stopping_) return false;
  *allowed = decision_ == Decision::kAllowed;
  return true;
}

// Forwards every event after cursor, filtered by follow; session_ended passes both the chat and
// the caption filter so a follower learns the session is over. It ends only by returning false: on
// stop, a failed wait or a failed write.
bool Server::Stream(Client* client, Follow follow, std::uint64_t cursor) {
  std::vector<Json::Value> events;
  while (!stopping_) {
    if (!simulator_->WaitEvents(&cursor, &events, settings_.heartbeat_ms)) {
      return false;
    }
    bool sent = false;
    for (const Json::Value& event : events) {
      const std::string type = JsonString(event, "type");
      if (follow == Follow::kChat && type != "chat" &&
          type != "session_ended") {
        continue;
      }
      if (follow == Follow::kCaptions && type != "caption" &&
          type != "session_ended") {
        continue;
      }
      Json::Value frame(Json::objectValue);
      frame["event"] = event;
      if (!Send(client, frame)) return false;
      sent = true;
    }
    // A round with nothing to send writes a heartbeat instead; its failure is how a client that
    // left a stream is noticed.
    if (!sent && !Heartbeat(client)) return false;
  }
  return false;
}

bool Server::Answer(Client* client, const Json::Value& id,
                    const std::string& command, const Json::Value& args,
                    bool* greeted, Json::Value* reply, Outcome* outcome,
                    std::string* why) {
  // hello is answered before the greeting and access checks, so even a denied or undecided tool
  // learns the access word.
  if (command == "hello") {
    (*reply)["id"] = id;
    (*reply)["ok"] = true;
    (*reply)["result"]["protocol"] = kProtocolVersion;
    (*reply)["result"]["app_version"] = kSimVersion;
    (*reply)["result"]["access"] = AccessWord();
    *greeted = true;
    return true;
  }
  if (!*greeted) {
    *reply =
        ErrorReply(id, "hello_first", "Say hello before any other command");
    return true;
  }
  bool allowed = false;
  if (!AwaitAccess(client, &allowed)) {
    *why = stopping_ ? "stopping" : "closed while the user was asked";
    return false;
  }
  if (!allowed) {
    *reply = ErrorReply(id, "not_authorized",
                        "The user did not allow this tool in the Kalmet app");
    return true;
  }
  *outcome = simulator_->Handle(command, args);
  if (outcome->delay_ms > 0 && !WaitWithHeartbeats(client, outcome->delay_ms)) {
    *why = stopping_ ? "stopping" : "closed before the reply";
    return false;
  }
  if (outcome->ok) {
    (*reply)["id"] = id;
    (*reply)["ok"] = true;
    (*reply)["result"] = outcome->result;
  } else {
    *reply = ErrorReply(id, outcome->code, outcome->message);
  }
  return true;
}

void Server::Serve(Client* client) {
  Log(*client, "connected");
  bool greeted = false;
  std::string why;
  for (;;) {
    Json::Value request;
    // Every failure below ends only this connection; why records the reason for the closing log
    // line.
    if (!ReadRequest(client->pipe, &request, &why)) break;
    const Json::Value& id = JsonMember(request, "id");
    const Json::Value& cmd = JsonMember(request, "cmd");
    const Json::Value& args_member = JsonMember(request, "args");
    // A request needs an id that is a string or an integer, a string cmd, and args that are an
    // object or absent; absent args become an empty object below.
    if (!(id.isString() || id.isIntegral()) || !cmd.isString() ||
        !(args_member.isObject() || args_member.isNull())) {
      why = "not a request: " + Shorten(CompactJson(request));
      break;
    }
    const Json::Value args =
        args_member.isNull() ? Json::Value(Json::objectValue) : args_member;
    const std::string command = cmd.asString();
    Log(*client, "-> " + command + " " + Shorten(CompactJson(args)));

    Json::Value reply;
    Outcome outcome;
    if (!Answer(client, id, command, args, &greeted, &reply, &outcome, &why)) {
      break;
    }
    Log(*client, "<- " + Shorten(CompactJson(reply)));
    if (!Send(client, reply)) {
      why = "the reply could not be written";
      break;
    }
    if (outcome.ok && outcome.has_frame) {
      if (!WriteFrame(client->pipe, outcome.frame.data(),
                      outcome.frame.size())) {
        why = "the frame could not be written";
        break;
      }
      Log(*client,
          "<- frame of " + std::to_string(outcome.frame.size()) + " bytes");
    }
    // A stream takes over the connection: once it ends, no further request is read.
    if (outcome.ok && outcome.follow != Follow::kNone) {
      Stream(client, outcome.follow, outcome.cursor);
      why = stopping_ ? "stopping" : "stream ended by the client";
      break;
    }
  }
  Log(*client, "closed: " + why);
  platform::PipeHandle pipe;
  {
    // Stop must never cancel a handle that is closed and maybe reused.
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is taken and cleared under the lock, so Stop either cancels it while still open
    // or sees kInvalidPipe; the close happens outside the lock.
    pipe = client->pipe;
    client->pipe = platform::kInvalidPipe;
    client->done = true;
  }
  platform::PipeServerClose(pipe);
}

}  // namespace kalmet::sim
