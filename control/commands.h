// The control commands of the meeting application: one name per command, and
// one builder per argument shape that more than one caller sends. The command
// line, the MCP tools and the simulator all take their names from here.
#pragma once

#include <json/json.h>

namespace kalmet::command {

/// The signed-in account and whether a session runs.
inline constexpr char kStatus[] = "status";
/// Sets the status the contacts see.
inline constexpr char kStatusSet[] = "status.set";
/// Mutes or unmutes the microphone.
inline constexpr char kMic[] = "mic";
/// The current session.
inline constexpr char kSession[] = "session";
/// The participants of the current session.
inline constexpr char kParticipants[] = "participants";
/// The chat, optionally followed.
inline constexpr char kChatRead[] = "chat.read";
/// Sends a chat message.
inline constexpr char kChatSend[] = "chat.send";
/// The captions, optionally followed.
inline constexpr char kTranscriptRead[] = "transcript.read";
/// Every event from a point on.
inline constexpr char kEvents[] = "events";
/// The contact list.
inline constexpr char kContacts[] = "contacts";
/// Rings a contact.
inline constexpr char kContactInvite[] = "contact.invite";
/// Asks a contact to let the user in.
inline constexpr char kContactJoin[] = "contact.join";
/// Cancels a ringing invitation.
inline constexpr char kContactCancel[] = "contact.cancel";
/// Accepts or declines what a contact asks.
inline constexpr char kContactAnswer[] = "contact.answer";
/// Asks someone to be a contact.
inline constexpr char kContactAdd[] = "contact.add";
/// Approves a contact request.
inline constexpr char kContactApprove[] = "contact.approve";
/// Removes a contact.
inline constexpr char kContactRemove[] = "contact.remove";
/// Puts a contact in a group.
inline constexpr char kContactGroup[] = "contact.group";
/// The user's shares.
inline constexpr char kShare[] = "share";
/// What could be shared.
inline constexpr char kShareSources[] = "share.sources";
/// Changes the main share.
inline constexpr char kShareSet[] = "share.set";
/// Shares one more source.
inline constexpr char kShareAdd[] = "share.add";
/// Stops one share or all.
inline constexpr char kShareStop[] = "share.stop";
/// The last frame of a share, followed by a binary frame.
inline constexpr char kScreen[] = "screen";
/// A question card.
inline constexpr char kAsk[] = "ask";
/// A notice card.
inline constexpr char kNotify[] = "notify";
/// The meeting's link.
inline constexpr char kMeetingLink[] = "meeting.link";
/// Creates or reuses a meeting.
inline constexpr char kMeetingCreate[] = "meeting.create";
/// Ends the hosted meeting.
inline constexpr char kMeetingEnd[] = "meeting.end";
/// Joins a session from a meeting link.
inline constexpr char kJoin[] = "join";
/// Leaves the session.
inline constexpr char kLeave[] = "leave";
/// Admits or turns away a waiting guest.
inline constexpr char kParticipantAdmit[] = "participant.admit";
/// Lowers a participant's rights.
inline constexpr char kParticipantRestrict[] = "participant.restrict";
/// The device check.
inline constexpr char kCheck[] = "check";

/// {"contact": contact}: invite, join, cancel, approve, remove.
Json::Value ContactArgs(const Json::Value& contact);
/// The args of "contact.answer".
Json::Value ContactAnswerArgs(const Json::Value& contact, bool accept);
/// The args of "contact.group".
Json::Value ContactGroupArgs(const Json::Value& contact,
                             const Json::Value& group);
/// The args of "contact.add".
Json::Value ContactAddArgs(const Json::Value& email);
/// The args of "participant.admit".
Json::Value AdmitArgs(const Json::Value& participant, bool admit);
/// The args of "participant.restrict".
Json::Value RestrictArgs(const Json::Value& participant,
                         const Json::Value& privileges);
/// The args of "mic".
Json::Value MicArgs(bool muted);
/// The args of "status.set".
Json::Value StatusSetArgs(const Json::Value& status);

}  // namespace kalmet::command
