// Chat, transcript and the event stream: the commands that read the
// conversation of a session, and follow it live.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "control/control_client.h"
#include "json/json_util.h"
#include "platform/console.h"

namespace kalmet {
namespace {

constexpr std::size_t kMaxMessageBytes = 8192;

constexpr char kChatUsage[] =
    "kalmet chat read [--since <id>] [--follow]\n"
    "       kalmet chat send <text> [--code]";
constexpr char kChatSendUsage[] = "kalmet chat send <text> [--code]";
constexpr char kTranscriptUsage[] =
    "kalmet transcript [--since <id>] [--follow]";
constexpr char kEventsUsage[] = "kalmet events [--since <id>]";

using LineForm = std::string (*)(const Json::Value& record);

// Why a word list does not fit; each has its own report.
enum class Words { kOk, kBadSince, kUsage };

struct ReadOptions {
  bool has_since = false;
  std::uint64_t since = 0;
  bool follow = false;
};

Words ParseReadOptions(const std::vector<std::string>& args, std::size_t start,
                       ReadOptions* options) {
  for (std::size_t i = start; i < args.size(); ++i) {
    if (args[i] == "--follow") {
      options->follow = true;
    } else if (args[i] == "--since" && i + 1 < args.size()) {
      // The value goes with the option, whatever it looks like.
      if (!ParseIdWord(args[++i], &options->since)) return Words::kBadSince;
      options->has_since = true;
    } else {
      return Words::kUsage;
    }
  }
  return Words::kOk;
}

Json::Value ReadArgs(const ReadOptions& options) {
  Json::Value args(Json::objectValue);
  if (options.has_since) args["since"] = Json::UInt64(options.since);
  if (options.follow) args["follow"] = true;
  return args;
}

// Prints one record as a JSON line or as its text line, flushed at once so
// that a reader of a stream sees it now. False when standard output can no
// longer be written (its reader went away).
bool PrintRecord(const CliContext& context, const Json::Value& record,
                 LineForm line) {
  if (context.json()) {
    context.PrintJson(record);
  } else {
    context.out() << line(record) << '\n';
    context.out().flush();
  }
  return context.out().good();
}

bool PrintRecords(const CliContext& context, const Json::Value& records,
                  LineForm line) {
  if (!records.isArray()) return true;
  for (const Json::Value& record : records) {
    if (!PrintRecord(context, record, line)) return false;
  }
  return true;
}

// Nobody reads the stream any more: end it instead of reading events that go
// nowhere.
int OutputClosed(const CliContext& context) {
  context.err() << "kalmet: the standard output was closed\n";
  context.err().flush();
  return kExitError;
}

// Follow mode: every event but "session_ended" carries one new item in
// `member`; "session_ended" ends the stream quietly.
int Follow(const CliContext& context, ControlClient& client, const char* member,
           LineForm line) {
  for (;;) {
    Json::Value event;
    if (!client.NextEvent(&event)) return context.ReportConnectionLost();
    if (JsonString(event, "type") == "session_ended") return kExitOk;
    if (!PrintRecord(context, JsonMember(event, member), line)) {
      return OutputClosed(context);
    }
  }
}

// Reads standard input to its end as a chat text, less its trailing line
// ends. Only the first kMaxMessageBytes bytes are kept: a text that goes on
// past them with anything but line ends is too long whatever follows.
bool ReadStdinText(std::string* text, bool* too_long) {
  text->clear();
  *too_long = false;
  // The text is sent as the bytes given: no CR LF folding, no Ctrl-Z end.
  platform::SetStdinBinary();
  std::size_t total = 0;        // bytes read
  std::size_t content_end = 0;  // just past the last byte that is no line end
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    for (std::size_t i = 0; i < got; ++i, ++total) {
      const char c = buffer[i];
      if (c != '\n' && c != '\r') {
        if (total >= kMaxMessageBytes) *too_long = true;
        content_end = total + 1;
      }
      if (total < kMaxMessageBytes) text->push_back(c);
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stdin)) return false;
  if (!*too_long) text->resize(content_end);
  return true;
}

int ChatSend(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  bool code_block = false;
  bool has_text = false;
  std::string text;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--code") {
      code_block = true;
    } else if (!has_text) {
      text = args[i];
      has_text = true;
    } else {
      return context.PrintUsageError(kChatSendUsage);
    }
  }
  if (!has_text) return context.PrintUsageError(kChatSendUsage);
  bool too_long = text.size() > kMaxMessageBytes;
  if (text == "-" && !ReadStdinText(&text, &too_long)) {
    return context.PrintError("cannot_read",
                              "Cannot read the message from standard input",
                              kExitError);
  }
  if (too_long) {
    return WordError(context, "the message is longer than " +
                                  std::to_string(kMaxMessageBytes) + " bytes");
  }
  if (text.empty()) return WordError(context, "the message is empty");

  Json::Value request(Json::objectValue);
  request["text"] = text;
  request["code_block"] = code_block;
  ControlClient client;
  Json::Value result;
  const int exit_code =
      context.RunCommand(client, command::kChatSend, request, &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json()) context.PrintJson(result);
  return kExitOk;
}

int ChatRead(const CliContext& context) {
  ReadOptions options;
  switch (ParseReadOptions(context.args(), 2, &options)) {
    case Words::kBadSince:
      return WordError(context, "--since takes a message id");
    case Words::kUsage:
      return context.PrintUsageError(kChatUsage);
    case Words::kOk:
      break;
  }
  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(client, command::kChatRead,
                                           ReadArgs(options), &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json() && !options.follow) {
    context.PrintJson(result);
    return kExitOk;
  }
  if (!PrintRecords(context, JsonMember(result, "messages"), ChatLine)) {
    return OutputClosed(context);
  }
  if (!options.follow) return kExitOk;
  return Follow(context, client, "message", ChatLine);
}

}  // namespace

int RunChat(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  if (args.size() >= 2 && args[1] == "send") return ChatSend(context);
  if (args.size() >= 2 && args[1] == "read") return ChatRead(context);
  return context.PrintUsageError(kChatUsage);
}

int RunTranscript(const CliContext& context) {
  ReadOptions options;
  switch (ParseReadOptions(context.args(), 1, &options)) {
    case Words::kBadSince:
      return WordError(context, "--since takes a caption id");
    case Words::kUsage:
      return context.PrintUsageError(kTranscriptUsage);
    case Words::kOk:
      break;
  }
  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(client, command::kTranscriptRead,
                                           ReadArgs(options), &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json() && !options.follow) {
    context.PrintJson(result);
    return kExitOk;
  }
  // A notice, not a failure: the captions there are still follow.
  if (!context.json() && !JsonBool(result, "captions_on")) {
    context.err() << "kalmet: the host has not turned the captions on\n";
    context.err().flush();
  }
  if (!PrintRecords(context, JsonMember(result, "captions"), CaptionLine)) {
    return OutputClosed(context);
  }
  if (!options.follow) return kExitOk;
  return Follow(context, client, "caption", CaptionLine);
}

int RunEvents(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  Json::Value request(Json::objectValue);
  if (args.size() == 3 && args[1] == "--since") {
    std::uint64_t since = 0;
    if (!ParseIdWord(args[2], &since)) {
      return WordError(context, "--since takes an event id");
    }
    request["since"] = Json::UInt64(since);
  } else if (args.size() != 1) {
    return context.PrintUsageError(kEventsUsage);
  }
  ControlClient client;
  Json::Value result;
  const int exit_code =
      context.RunCommand(client, command::kEvents, request, &result);
  if (exit_code != kExitOk) return exit_code;
  // No end of its own: "session_ended" is one more event, and the stream
  // goes on across sessions until the connection breaks.
  for (;;) {
    Json::Value event;
    if (!client.NextEvent(&event)) return context.ReportConnectionLost();
    if (!PrintRecord(context, event, EventLine)) return OutputClosed(context);
  }
}

}  // namespace kalmet
