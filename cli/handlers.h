// Command handlers. Each parses its own words from args() (after the first)
// and returns the exit code; failures are reported before it returns.
#pragma once

#include "cli/cli_context.h"

namespace kalmet {

/// A command handler.
using Handler = int (*)(const CliContext& context);

/// Chooses the command from the first word and runs it.
int Dispatch(const CliContext& context);

/// "version": the tool's version and, when it answers hello, the app's.
int RunVersion(const CliContext& context);

/// "mcp": the MCP server on standard input and output until input ends.
int RunMcp(const CliContext& context);
/// "mcp install": registers the MCP server with the MCP clients found.
int RunMcpInstall(const CliContext& context);

/// "status": the signed-in account and whether a session runs.
int RunStatus(const CliContext& context);
/// "status set <status>": the status contacts see.
int RunStatusSet(const CliContext& context);
/// "mic on|off".
int RunMic(const CliContext& context);
/// "session": the current session.
int RunSession(const CliContext& context);
/// "participants": the participants of the current session.
int RunParticipants(const CliContext& context);

/// "meeting link|create|end": the user's meeting and its link.
int RunMeeting(const CliContext& context);
/// "join <link>": enter a session from a meeting or invite link.
int RunJoin(const CliContext& context);
/// "leave": leave the session, or end it when hosting.
int RunLeave(const CliContext& context);
/// "participant admit|deny <guest>" and "participant restrict <participant>
/// --to user|spectator".
int RunParticipant(const CliContext& context);

/// "contacts [--query <text>]": the contact list.
int RunContacts(const CliContext& context);
/// "contact <action> ...": ring, answer and manage contacts.
int RunContact(const CliContext& context);

/// "ask <participant id|all> <text> [--timeout <seconds>] [--all-answers]".
int RunAsk(const CliContext& context);
/// "notify <participant id|all> <text>".
int RunNotify(const CliContext& context);

/// "chat read [--since <id>] [--follow]" and "chat send <text> [--code]".
int RunChat(const CliContext& context);
/// "transcript [--since <id>] [--follow]": the final caption lines.
int RunTranscript(const CliContext& context);
/// "events [--since <id>]": every event of the app, until the connection
/// breaks.
int RunEvents(const CliContext& context);

/// "share", "share sources", "share set|add ...", "share stop [<id>]".
int RunShare(const CliContext& context);
/// "screen [-o <file>] [--format png|jpg] [--participant <id>] [--share
/// <id>]": the last frame of a share as an image.
int RunScreen(const CliContext& context);
/// "check": the device check report.
int RunCheck(const CliContext& context);
/// "agents": the guide for AI agents.
int RunAgents(const CliContext& context);

}  // namespace kalmet
