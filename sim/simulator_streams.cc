// The streams family: chat, captions and events.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {
namespace {

// A simulator left running for days keeps its memory bounded.
constexpr std::size_t kKeptLines = 10000;
// chat.read returns at most this many of the messages newer than its since id, keeping the newest.
constexpr std::size_t kChatPage = 100;
// The limit is in bytes, since ChatSend compares text.size(). Exactly 8192 bytes passes and 8193
// is too_long.
constexpr std::size_t kChatLimit = 8192;

}  // namespace

// The author gets an id only when the name matches a participant, so storyline chat from unknown
// names still appears, just without an id. Ids grow with next_chat_, and once more than kKeptLines
// are held the oldest message is dropped. Every message is also emitted as a chat event.
void Simulator::AddChat(const std::string& name, bool me, bool from_cli,
                        const std::string& text, bool code_block) {
  Json::Value author(Json::objectValue);
  author["name"] = name;
  if (Participant* p = FindByName(name)) author["id"] = p->id;
  Json::Value message(Json::objectValue);
  message["id"] = Json::UInt64(next_chat_++);
  message["time"] = NowText();
  message["author"] = author;
  message["me"] = me;
  message["from_cli"] = from_cli;
  message["text"] = text;
  message["code_block"] = code_block;
  chat_.push_back(message);
  if (chat_.size() > kKeptLines) chat_.erase(chat_.begin());
  Json::Value details(Json::objectValue);
  details["message"] = message;
  Emit("chat", details);
}

void Simulator::AddCaption(const std::string& name, bool me,
                           const std::string& text,
                           const std::string& language) {
  // Captions spoken while captions are off are dropped, not held back for later.
  if (!captions_on_) return;
  Participant* p = FindByName(name);
  // Nothing is kept of what a participant says while not letting AI apps
  // read it.
  if (!me && p && !p->ai_captions) return;
  Json::Value speaker(Json::objectValue);
  speaker["name"] = name;
  if (p) speaker["id"] = p->id;
  Json::Value caption(Json::objectValue);
  caption["id"] = Json::UInt64(next_caption_++);
  caption["time"] = NowText();
  caption["speaker"] = speaker;
  caption["me"] = me;
  caption["text"] = text;
  // A caption without a language is stored as "en".
  caption["language"] = language.empty() ? "en" : language;
  captions_.push_back(caption);
  if (captions_.size() > kKeptLines) captions_.erase(captions_.begin());
  Json::Value details(Json::objectValue);
  details["caption"] = caption;
  Emit("caption", details);
}

// Without since, every kept message counts as newer. Of the newer messages, only the last
// kChatPage are returned: with 250 newer, skip is 150 and messages 151 to 250 come back. A follow
// starts at last_event_, so it streams only chat that arrives after this read.
Outcome Simulator::ChatRead(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::uint64_t since = 0;
  if (!JsonMember(args, "since").isNull() &&
      !ReadUnsigned64(JsonMember(args, "since"), &since)) {
    return Fail("invalid_args", "since is a message id");
  }
  Json::Value messages(Json::arrayValue);
  std::vector<const Json::Value*> newer;
  for (const Json::Value& m : chat_) {
    if (m["id"].asUInt64() > since) newer.push_back(&m);
  }
  const std::size_t skip =
      newer.size() > kChatPage ? newer.size() - kChatPage : 0;
  for (std::size_t i = skip; i < newer.size(); ++i) messages.append(*newer[i]);
  Json::Value v(Json::objectValue);
  v["messages"] = messages;
  Outcome o = Ok(v);
  if (JsonBool(args, "follow")) {
    o.follow = Follow::kChat;
    o.cursor = last_event_;
  }
  return o;
}

Outcome Simulator::ChatSend(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::string text;
  if (!ArgString(args, "text", &text)) {
    return Fail("invalid_args", "text is required");
  }
  // An empty string passes ArgString, so it is refused separately with its own code.
  if (text.empty()) return Fail("empty_text", "The message is empty");
  if (text.size() > kChatLimit) {
    return Fail("too_long", "The message is longer than " +
                                std::to_string(kChatLimit) + " bytes");
  }
  AddChat(my_name_, true, true, text, JsonBool(args, "code_block"));
  Json::Value v(Json::objectValue);
  // AddChat appended the message just before, so back() is the message just sent, id included.
  v["message"] = chat_.back();
  v["id"] = chat_.back()["id"];
  return Ok(v);
}

// Unlike ChatRead, every newer caption is returned, with no page limit.
Outcome Simulator::TranscriptRead(const Json::Value& args) {
  if (!in_session_) return NoSession();
  std::uint64_t since = 0;
  if (!JsonMember(args, "since").isNull() &&
      !ReadUnsigned64(JsonMember(args, "since"), &since)) {
    return Fail("invalid_args", "since is a caption id");
  }
  Json::Value list(Json::arrayValue);
  for (const Json::Value& c : captions_) {
    if (c["id"].asUInt64() > since) list.append(c);
  }
  Json::Value v(Json::objectValue);
  v["captions_on"] = captions_on_;
  v["captions"] = list;
  Outcome o = Ok(v);
  if (JsonBool(args, "follow")) {
    o.follow = Follow::kCaptions;
    o.cursor = last_event_;
  }
  return o;
}

// Without since, the cursor is the latest event, so only future events stream. For example, with
// last_event_ at 2, a since of 99 is lowered to 2 and waits for event 3.
Outcome Simulator::Events(const Json::Value& args) {
  std::uint64_t since = last_event_;
  if (!JsonMember(args, "since").isNull()) {
    if (!ReadUnsigned64(JsonMember(args, "since"), &since)) {
      return Fail("invalid_args", "since is an event id");
    }
    // Events older than those kept are gone; an id from the future waits.
    since = std::min(since, last_event_);
  }
  Json::Value v(Json::objectValue);
  v["since"] = Json::UInt64(since);
  Outcome o = Ok(v);
  o.follow = Follow::kEvents;
  o.cursor = since;
  return o;
}

}  // namespace kalmet::sim
