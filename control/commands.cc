/*
 * Builds argument objects for control commands that several callers send. Each call returns a new
 * object holding only its named members, and the contact builders start from ContactArgs and add
 * one member.
 */
#include "control/commands.h"

namespace kalmet::command {

Json::Value ContactArgs(const Json::Value& contact) {
  Json::Value args(Json::objectValue);
  args["contact"] = contact;
  return args;
}

Json::Value ContactAnswerArgs(const Json::Value& contact, bool accept) {
  // The answer args are the shared {"contact": ...} shape plus "accept".
  Json::Value args = ContactArgs(contact);
  args["accept"] = accept;
  return args;
}

Json::Value ContactGroupArgs(const Json::Value& contact,
                             const Json::Value& group) {
  Json::Value args = ContactArgs(contact);
  args["group"] = group;
  return args;
}

Json::Value ContactAddArgs(const Json::Value& email) {
  Json::Value args(Json::objectValue);
  args["email"] = email;
  return args;
}

// Both members are always set, so admit=false sends an explicit refusal rather than leaving the
// key out.
Json::Value AdmitArgs(const Json::Value& participant, bool admit) {
  Json::Value args(Json::objectValue);
  args["participant"] = participant;
  args["admit"] = admit;
  return args;
}

Json::Value RestrictArgs(const Json::Value& participant,
                         const Json::Value& privileges) {
  Json::Value args(Json::objectValue);
  args["participant"] = participant;
  args["privileges"] = privileges;
  return args;
}

Json::Value MicArgs(bool muted) {
  Json::Value args(Json::objectValue);
  args["muted"] = muted;
  return args;
}

Json::Value StatusSetArgs(const Json::Value& status) {
  Json::Value args(Json::objectValue);
  args["status"] = status;
  return args;
}

}  // namespace kalmet::command
