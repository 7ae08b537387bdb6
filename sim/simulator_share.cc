// The share family: what the user shares, the sources to share, and the
// screens of others as frames.
#include <algorithm>
#include <cstdint>
#include <string>

#include "json/json_util.h"
#include "sim/picture.h"
#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {
namespace {

// Source ids 0 and 1 index this table in ReadSource and ShareSources. Entry 0 is the screen
// reported as primary, and it is the one a "source":"any" request resolves to.
const char* const kScreens[] = {"Built-in display", "DELL U2723QE"};
// Window ids are matched exactly and are not contiguous, so ReadSource searches this table
// linearly instead of indexing it.
const struct {
  std::int64_t id;
  const char* title;
} kWindows[] = {{4242, "Quarterly report.pdf - Document Viewer"},
                {5151, "Inbox - Mail"},
                {6060, "Terminal"}};

// The screen or window that share.set or share.add names.
struct Source {
  // The title stays empty when the lookup in ReadSource finds no match, and ReadSource turns that
  // empty title into not_found.
  std::string kind, title;
  std::int64_t id = 0;
  bool any = false;  // share.set only: the screen under the mouse
};

// Fills *source and returns true, or sets *error and returns false. The "any" check runs first, so
// a request with source "any" needs no numeric id. For example, {"kind":"screen","source":"any"}
// sets any, keeps id 0 and takes kScreens[0]. With {"kind":"window","source":"any"}, no window has
// id 0, so the title stays empty and the result is not_found with the message "No window 0".
bool ReadSource(const Json::Value& args, bool any_allowed, Source* source,
                Outcome* error) {
  std::string any;
  // The flag is set only for a string source equal to "any", and only when the caller allows it.
  // Otherwise the flag stays false, so the source must pass ReadInt64.
  source->any = any_allowed && ArgString(args, "source", &any) && any == "any";
  if (!ArgString(args, "kind", &source->kind) ||
      (!source->any && !ReadInt64(JsonMember(args, "source"), &source->id))) {
    *error =
        Fail("invalid_args", "kind (screen or window) and source are required");
    return false;
  }
  const std::string& kind = source->kind;
  if (kind == "screen" && source->any) {
    source->title = kScreens[0];
  } else if (kind == "screen" && source->id >= 0 && source->id < 2) {
    source->title = kScreens[source->id];
  } else if (kind == "window") {
    // Nothing stops the loop early. The table ids are distinct, so at most one entry matches.
    for (const auto& w : kWindows) {
      if (w.id == source->id) source->title = w.title;
    }
  } else if (kind != "screen") {
    *error = Fail("invalid_kind", "kind is screen or window, not " + kind);
    return false;
  }
  if (source->title.empty()) {
    *error = Fail("not_found", "No " + kind + " " + std::to_string(source->id) +
                                   ": see kalmet share sources");
    return false;
  }
  return true;
}

}  // namespace

// Builds the state that share, share.set, share.add and share.stop return and that share_changed
// carries. While the main kind is "none", the main object has only "kind", so a stale source or
// title is never shown.
Json::Value Simulator::ShareStateJson() const {
  Json::Value main(Json::objectValue);
  main["kind"] = main_kind_;
  if (main_kind_ != "none") {
    main["title"] = main_title_;
    main["source"] = Json::Int64(main_source_);
    main["follow_mouse"] = follow_mouse_;
  }
  Json::Value extras(Json::arrayValue);
  for (const Share& s : extras_) {
    Json::Value e(Json::objectValue);
    e["id"] = s.id;
    e["kind"] = s.kind;
    e["label"] = s.label;
    extras.append(e);
  }
  Json::Value state(Json::objectValue);
  state["main"] = main;
  // Both a live session and a main kind are needed. A main share chosen before any session
  // therefore counts as presenting only once a session starts.
  state["presenting"] = in_session_ && main_kind_ != "none";
  state["extras"] = extras;
  state["portal"] = false;
  return state;
}

// Copies the user's shares onto every participant flagged as me. An empty main_label is what
// Screen later reads as "shares nothing".
void Simulator::SyncMyShares() {
  for (Participant& p : participants_) {
    if (!p.me) continue;
    p.main_label = main_kind_ == "none" ? "" : main_title_;
    p.shares = extras_;
  }
}

// Syncs before emitting, so a client that answers share_changed by reading participants already
// sees the new shares.
void Simulator::EmitShareChange() {
  SyncMyShares();
  Emit("share_changed", ShareStateJson());
}

Outcome Simulator::ShareState(const Json::Value& /*args*/) {
  return Ok(ShareStateJson());
}

// Every screen reports the same width and height, taken from the settings. Only index 0 is marked
// primary.
Outcome Simulator::ShareSources(const Json::Value& /*args*/) {
  Json::Value screens(Json::arrayValue);
  for (int i = 0; i < 2; ++i) {
    Json::Value s(Json::objectValue);
    s["index"] = i;
    s["title"] = kScreens[i];
    s["width"] = Json::UInt(settings_.width);
    s["height"] = Json::UInt(settings_.height);
    s["primary"] = i == 0;
    screens.append(s);
  }
  Json::Value windows(Json::arrayValue);
  for (const auto& w : kWindows) {
    Json::Value win(Json::objectValue);
    win["id"] = Json::Int64(w.id);
    win["title"] = w.title;
    windows.append(win);
  }
  Json::Value v(Json::objectValue);
  v["screens"] = screens;
  v["windows"] = windows;
  v["picked_by_system"] = false;
  return Ok(v);
}

// There is no session check here, so a main share can be chosen ahead of a meeting. share_changed
// is emitted even when nothing changed.
Outcome Simulator::ShareSet(const Json::Value& args) {
  Source source;
  Outcome error;
  if (!ReadSource(args, true, &source, &error)) return error;
  main_kind_ = source.kind;
  main_title_ = source.title;
  main_source_ = source.id;
  follow_mouse_ = source.any;
  EmitShareChange();
  return Ok(ShareStateJson());
}

// The source is checked before the session, so a bad kind or id reports its own error even when no
// session is running. Ids come from next_share_, which this method only increments, so it never
// repeats an id it has already handed out.
Outcome Simulator::ShareAdd(const Json::Value& args) {
  Source source;
  Outcome error;
  if (!ReadSource(args, false, &source, &error)) return error;
  if (!in_session_) return NoSession();
  Share s;
  s.id = "s" + std::to_string(next_share_++);
  s.kind = source.kind;
  s.label = source.title;
  s.source = source.id;
  extras_.push_back(s);
  EmitShareChange();
  // The answer is the whole share state plus the fields of the share just added.
  Json::Value v = ShareStateJson();
  v["id"] = s.id;
  v["kind"] = s.kind;
  v["label"] = s.label;
  return Ok(v);
}

// There are three cases. A string share id removes that one extra. A share argument of any other
// type is refused. No share argument stops the main share and clears every extra.
Outcome Simulator::ShareStop(const Json::Value& args) {
  std::string id;
  if (ArgString(args, "share", &id)) {
    auto it = std::find_if(extras_.begin(), extras_.end(),
                           [&](const Share& s) { return s.id == id; });
    if (it == extras_.end()) {
      return Fail("not_found",
                  "You share nothing as " + id + ": see kalmet share");
    }
    extras_.erase(it);
  } else if (!JsonMember(args, "share").isNull()) {
    return Fail("invalid_args", "share is a share id from kalmet share");
  } else {
    main_kind_ = "none";
    main_title_.clear();
    follow_mouse_ = false;
    extras_.clear();
  }
  EmitShareChange();
  return Ok(ShareStateJson());
}

// A participant argument wins and is resolved by FindParticipant, which also fills *error. Failing
// that, a share id selects whoever holds it; the loops do not stop early, so the last holder found
// wins. With neither argument, the host is chosen. *error is written only when null is returned.
Simulator::Participant* Simulator::ScreenOwner(const Json::Value& args,
                                               Outcome* error) {
  std::string who, share_id;
  if (ArgString(args, "participant", &who)) return FindParticipant(who, error);
  Participant* p = nullptr;
  if (ArgString(args, "share", &share_id)) {
    for (Participant& candidate : participants_) {
      for (const Share& s : candidate.shares) {
        if (s.id == share_id) p = &candidate;
      }
    }
    if (!p) *error = Fail("not_found", "Nobody shares " + share_id);
    return p;
  }
  for (Participant& candidate : participants_) {
    if (candidate.host) p = &candidate;
  }
  if (!p) *error = Fail("not_found", "Nobody hosts this session");
  return p;
}

// The checks run in this order: session, owner, own screen, AI access, then something being
// shared. The first failing check decides the error code.
Outcome Simulator::Screen(const Json::Value& args) {
  if (!in_session_) return NoSession();
  Outcome error;
  Participant* p = ScreenOwner(args, &error);
  if (!p) return error;
  std::string share_id;
  // When a participant and a share are both given, the share id is looked up only among that
  // participant's shares.
  const bool by_share = ArgString(args, "share", &share_id);
  if (p->me) {
    return Fail("own_screen",
                "Your own screen is not served: name another participant "
                "with --participant");
  }
  if (!p->ai_screen_access) {
    return Fail("screen_closed",
                p->name + " does not let AI apps see " + "their screen");
  }
  // By default the main share is served. A share id replaces its label with that extra's label, or
  // fails when that participant does not hold it.
  std::string label = p->main_label;
  if (by_share) {
    label.clear();
    for (const Share& s : p->shares) {
      if (s.id == share_id) label = s.label;
    }
    if (label.empty()) {
      return Fail("not_found", p->name + " shares nothing as " + share_id);
    }
  }
  if (label.empty()) return Fail("not_sharing", p->name + " shares nothing");
  Outcome o;
  o.ok = true;
  o.result["width"] = Json::UInt(settings_.width);
  o.result["height"] = Json::UInt(settings_.height);
  o.result["participant"] = p->id;
  o.result["name"] = p->name;
  o.result["share"] = by_share ? share_id : "main";
  o.result["label"] = label;
  // The frame is a test pattern at the configured size, drawn with the owner's name, the share
  // label and the current time.
  o.has_frame = true;
  o.frame = DrawTestPattern(settings_.width, settings_.height,
                            {p->name, label, NowText(), "Kalmet simulator"});
  return o;
}

}  // namespace kalmet::sim
