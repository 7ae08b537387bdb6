// The share family (what the user shares, and changes to it) and "screen",
// which saves the last frame of a participant's share as PNG or JPEG.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/run_and_print.h"
#include "control/commands.h"
#include "control/control_client.h"
#include "control/screen_reply.h"
#include "image/screen_frame.h"
#include "json/json_util.h"
#include "platform/console.h"
#include "platform/output_file.h"

namespace kalmet {
namespace {

constexpr char kShareUsage[] =
    "kalmet share [sources]\n"
    "       kalmet share set|add screen <index>|window <id>\n"
    "       kalmet share set screen any\n"
    "       kalmet share stop [<share id>]";
constexpr char kScreenUsage[] =
    "kalmet screen [-o <file>] [--format png|jpg]\n"
    "       [--participant <participant id>] [--share <share id>]";

// An integer member as decimal text, signed or unsigned 64-bit; "0" when it
// is missing or no integer.
std::string IntegerText(const Json::Value& object, const char* key) {
  // Unsigned is tried first, so a non-negative number prints through uint64 and only negatives go
  // through int64; a string such as "3" gives "0".
  const Json::Value& value = JsonMember(object, key);
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isInt64()) return std::to_string(value.asInt64());
  return "0";
}

// The sub-command picked by the words after "share".
enum class ShareForm { kShow, kSources, kSet, kAdd, kStop };

// A main share whose kind is missing or not a string counts as none. For
// {"kind":"screen","title":"Desk","source":1,"follow_mouse":true} with presenting false, the line
// is "Main share: any screen, following the mouse, now Desk (screen 1), not shown to anyone yet".
// Extra shares are listed in both cases.
void PrintShareState(const Json::Value& result, std::ostream& out) {
  const Json::Value& main = JsonMember(result, "main");
  const Json::Value& kind_value = JsonMember(main, "kind");
  const std::string kind =
      kind_value.isString() ? kind_value.asString() : "none";
  if (kind == "none") {
    out << "Sharing no screen\n";
  } else {
    out << "Main share: ";
    if (JsonBool(main, "follow_mouse")) {
      out << "any screen, following the mouse, now ";
    }
    out << JsonString(main, "title") << " (" << kind << " "
        << MemberText(main, "source") << ")";
    if (!JsonBool(result, "presenting")) out << ", not shown to anyone yet";
    out << '\n';
  }
  const Json::Value& extras = JsonMember(result, "extras");
  // Without an extras array, nothing more is printed.
  if (!extras.isArray()) return;
  for (const Json::Value& extra : extras) {
    out << "Also shared [" << MemberText(extra, "id")
        << "]: " << JsonString(extra, "kind") << " "
        << JsonString(extra, "label") << '\n';
  }
}

// Screens print before windows, and each list is skipped unless it is an array; the system-dialog
// note comes last.
void PrintSources(const Json::Value& result, std::ostream& out) {
  const Json::Value& screens = JsonMember(result, "screens");
  if (screens.isArray()) {
    for (const Json::Value& screen : screens) {
      out << "screen " << IntegerText(screen, "index") << ": "
          << JsonString(screen, "title") << ", " << IntegerText(screen, "width")
          << "x" << IntegerText(screen, "height");
      if (JsonBool(screen, "primary")) out << ", primary";
      out << '\n';
    }
  }
  const Json::Value& windows = JsonMember(result, "windows");
  if (windows.isArray()) {
    for (const Json::Value& window : windows) {
      out << "window " << IntegerText(window, "id") << ": "
          << JsonString(window, "title") << '\n';
    }
  }
  if (JsonBool(result, "picked_by_system")) {
    out << "The system's dialog picks the screen here\n";
  }
}

// args collects --participant and --share as strings and is sent whole as the request; has_format
// tells an explicit --format apart from one guessed from the file name.
struct ScreenOptions {
  std::string file;
  std::string format;
  bool has_format = false;
  Json::Value args{Json::objectValue};
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// False for a word that is no option, or an option without its value.
bool ParseScreenOptions(const std::vector<std::string>& args,
                        ScreenOptions* options) {
  // Options come as word and value pairs after screen, in any order; a trailing option with no
  // value fails, and a repeated option keeps its last value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const std::string& value = args[i + 1];
    if (args[i] == "-o") {
      options->file = value;
    } else if (args[i] == "--format") {
      options->format = value;
      options->has_format = true;
    } else if (args[i] == "--participant") {
      options->args["participant"] = value;
    } else if (args[i] == "--share") {
      options->args["share"] = value;
    } else {
      return false;
    }
  }
  // The guess is case-sensitive: -o a.jpeg gives jpg, while a.JPG, any other ending or no file
  // gives png.
  if (!options->has_format) {
    options->format =
        EndsWith(options->file, ".jpg") || EndsWith(options->file, ".jpeg")
            ? "jpg"
            : "png";
  }
  // An explicit format must be exactly png or jpg, so --format jpeg is a usage error.
  return options->format == "png" || options->format == "jpg";
}

// Writes the whole image and checks every step; a named file is closed.
bool WriteImage(std::FILE* stream, const std::string& image, bool close) {
  // Each step runs even after an earlier failure, because the call is written before && ok; the
  // stream is therefore still flushed and, when asked, closed.
  bool ok = std::fwrite(image.data(), 1, image.size(), stream) == image.size();
  ok = std::fflush(stream) == 0 && ok;
  ok = !std::ferror(stream) && ok;
  if (close) ok = std::fclose(stream) == 0 && ok;
  return ok;
}

}  // namespace

// The word count and the words pick the form, the control command and the request. Words that fit
// no form are refused before anything is sent. Then one command runs, and its result is printed by
// form in text mode.
int RunShare(const CliContext& context) {
  const std::vector<std::string>& args = context.args();
  const std::size_t count = args.size();
  ShareForm form;
  const char* command;
  Json::Value request(Json::objectValue);
  if (count == 1) {
    form = ShareForm::kShow;
    command = command::kShare;
  } else if (count == 2 && args[1] == "sources") {
    form = ShareForm::kSources;
    command = command::kShareSources;
  } else if (count == 4 && args[1] == "set" && args[2] == "screen" &&
             args[3] == "any") {
    form = ShareForm::kSet;
    command = command::kShareSet;
    request["kind"] = "screen";
    request["source"] = "any";
  } else if (count == 4 && (args[1] == "set" || args[1] == "add") &&
             (args[2] == "screen" || args[2] == "window")) {
    std::uint64_t source = 0;
    // Refused with the usage exit code before anything is sent: share set window 0x1f fails here.
    if (!ParseIdWord(args[3], &source)) {
      return WordError(context,
                       "give the screen index or the window id that kalmet "
                       "share sources prints");
    }
    form = args[1] == "set" ? ShareForm::kSet : ShareForm::kAdd;
    command = args[1] == "set" ? command::kShareSet : command::kShareAdd;
    request["kind"] = args[2];
    // Sent as a JSON unsigned number, while the share id of stop is sent as the string typed.
    request["source"] = Json::UInt64(source);
  } else if ((count == 2 || count == 3) && args[1] == "stop") {
    form = ShareForm::kStop;
    command = command::kShareStop;
    if (count == 3) request["share"] = args[2];
  } else {
    return context.PrintUsageError(kShareUsage);
  }

  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(client, command, request, &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json()) {
    context.PrintJson(result);
    return kExitOk;
  }
  std::ostream& out = context.out();
  // A portal result replaces the text of every form.
  if (JsonBool(result, "portal")) {
    // The system's dialog decides; nothing else is known yet.
    out << "The system asks the user to pick the screen\n";
  } else {
    switch (form) {
      case ShareForm::kShow:
        PrintShareState(result, out);
        break;
      case ShareForm::kSources:
        PrintSources(result, out);
        break;
      case ShareForm::kSet:
        // Only set reaches here, always with four words; numeric sources echo as typed, so share
        // set window 42 prints "Sharing window 42".
        if (args[3] == "any" && args[2] == "screen") {
          out << "Sharing the screen the cursor stays on\n";
        } else {
          out << "Sharing " << args[2] << " " << args[3] << '\n';
        }
        break;
      case ShareForm::kAdd:
        out << "Shared beside the main share as " << MemberText(result, "id")
            << '\n';
        break;
      case ShareForm::kStop:
        out << "Stopped\n";
        break;
    }
  }
  out.flush();
  return kExitOk;
}

int RunScreen(const CliContext& context) {
  ScreenOptions options;
  if (!ParseScreenOptions(context.args(), &options)) {
    return context.PrintUsageError(kScreenUsage);
  }
  const bool to_stdout = options.file.empty();
  // Image bytes are never sent to standard output in JSON mode or to a terminal; both cases are
  // refused before any command is sent.
  if (to_stdout && (context.json() || platform::StdoutIsTerminal())) {
    return WordError(context, "give a file with -o, or redirect the output");
  }

  ControlClient client;
  Json::Value result;
  const int exit_code =
      context.RunCommand(client, command::kScreen, options.args, &result);
  if (exit_code != kExitOk) return exit_code;
  std::vector<std::uint8_t> frame;
  // The frame follows the JSON reply as one binary message on the same client; once it is read,
  // the client is closed.
  if (!client.ReadBinary(&frame)) return context.ReportConnectionLost();
  client.Close();

  const std::string image_failure =
      to_stdout ? "Cannot write the image"
                : "Cannot write the image " + options.file;
  // Encoded before the output is opened, so that a frame that cannot be
  // encoded never creates or truncates a file.
  const ScreenFrameSize size = ReadScreenFrameSize(result);
  std::string image;
  if (!EncodeFrame(options.format, frame, size.width, size.height, &image)) {
    return context.PrintError("cannot_write", image_failure, kExitError);
  }
  // Frees the raw frame's memory before writing, so only the encoded image stays held.
  std::vector<std::uint8_t>().swap(frame);

  // Opened in place, never through a temporary file and a rename, so that a
  // device or a pipe named here stays what it is.
  std::FILE* stream = nullptr;
  if (to_stdout) {
    // Text already buffered in the C++ stream goes out first, before the image bytes written
    // through stdio.
    context.out().flush();
    platform::SetStdoutBinary();
    stream = stdout;
  } else {
    stream = platform::OpenOutputFile(options.file);
    if (stream == nullptr) {
      return context.PrintError("cannot_write", "Cannot write " + options.file,
                                kExitError);
    }
  }
  // Standard output is flushed but never closed; a named file is closed even when writing failed.
  if (!WriteImage(stream, image, /*close=*/!to_stdout)) {
    return context.PrintError("cannot_write", image_failure, kExitError);
  }
  if (context.json()) {
    Json::Value output(Json::objectValue);
    // JSON mode never writes the image to standard output, so file is always the -o name here;
    // width, height and participant are copied from the reply as they came.
    output["file"] = options.file;
    output["format"] = options.format;
    output["width"] = JsonMember(result, "width");
    output["height"] = JsonMember(result, "height");
    output["participant"] = JsonMember(result, "participant");
    context.PrintJson(output);
  }
  // Text mode prints nothing on success, so when standard output is the target it holds only the
  // image.
  return kExitOk;
}

}  // namespace kalmet
