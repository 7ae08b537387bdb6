// "check": the meeting application checks this device and sends the report;
// the tool renders it.
#include "cli/check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/handlers.h"
#include "control/commands.h"
#include "control/control_client.h"
#include "json/json_util.h"

namespace kalmet {
namespace {

const char* PointTitle(const std::string& id) {
  static const struct {
    const char* id;
    const char* title;
  } kTitles[] = {
      {"permissions", "Permissions"},
      {"server", "Server"},
      {"network", "Network"},
      {"encoding", "Video encoding"},
      {"devices", "Microphone, speakers and camera"},
      {"performance", "Performance"},
  };
  for (const auto& entry : kTitles) {
    if (id == entry.id) return entry.title;
  }
  return nullptr;
}

std::string VerdictText(const std::string& verdict) {
  if (verdict == "watch") return "to watch";
  if (verdict == "skipped") return "not measured";
  return verdict;
}

const char* ClosingSentence(const std::string& verdict) {
  if (verdict == "failed") {
    return "This device cannot take part in a session as it is.";
  }
  if (verdict == "watch") {
    return "This device can take part in a session, with the points above to "
           "watch.";
  }
  return "This device is ready for a Kalmet session.";
}

// The shortest text that reads back as the same double.
std::string RealText(double value) {
  char buffer[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// The text that replaces a placeholder. Integral numbers within signed 64
// bits print as plain digits, whether sent as integers or as reals (3.0 is
// "3"). Anything else stays on one line: other numbers in their shortest
// form, booleans as true or false, null as nothing, arrays and objects as
// compact JSON (which escapes line ends).
std::string ArgText(const Json::Value& arg) {
  if (arg.isString()) return arg.asString();
  if (arg.isInt64()) return std::to_string(arg.asInt64());
  if (arg.isUInt64()) return std::to_string(arg.asUInt64());
  if (arg.isDouble()) return RealText(arg.asDouble());
  return JsonText(arg);
}

void PrintTexts(const Json::Value& texts, const char* lead, std::ostream& out) {
  if (!texts.isArray()) return;
  for (const Json::Value& text : texts) {
    out << lead << FormatReportText(text) << '\n';
  }
}

}  // namespace

std::string FormatReportText(const Json::Value& report_text) {
  const std::string text = JsonString(report_text, "text");
  const Json::Value& args = JsonMember(report_text, "args");
  if (!args.isArray() || args.empty()) return text;
  const std::uint64_t count = args.size();
  // A placeholder is "%" and all the digits after it: with fewer than ten
  // values "%10" stays as it is, rather than becoming the first value and a
  // 0. One pass, so a value put in is never read again as a placeholder.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '%' || i + 1 >= text.size() || text[i + 1] < '1' ||
        text[i + 1] > '9') {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    std::uint64_t number = 0;
    bool within = true;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      if (number > count) within = false;  // no need to count further
      if (within) number = number * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    if (within && number <= count) {
      out += ArgText(args[static_cast<Json::ArrayIndex>(number - 1)]);
    } else {
      out.append(text, i, end - i);
    }
    i = end;
  }
  return out;
}

int RunCheck(const CliContext& context) {
  if (!context.json()) {
    // Shown while the app measures, which takes about ten seconds.
    context.out() << "Checking this device, it takes about ten seconds...\n";
    context.out().flush();
  }
  ControlClient client;
  Json::Value result;
  const int exit_code = context.RunCommand(
      client, command::kCheck, Json::Value(Json::objectValue), &result);
  if (exit_code != kExitOk) return exit_code;
  if (context.json()) {
    context.PrintJson(result);
    return kExitOk;
  }
  std::ostream& out = context.out();
  const Json::Value& points = JsonMember(result, "points");
  if (points.isArray()) {
    for (const Json::Value& point : points) {
      const std::string id = JsonString(point, "id");
      const char* title = PointTitle(id);
      out << '\n'
          << (title ? title : id) << ": "
          << VerdictText(JsonString(point, "verdict")) << '\n';
      PrintTexts(JsonMember(point, "findings"), "  ", out);
      PrintTexts(JsonMember(point, "advice"), "  > ", out);
    }
  }
  out << '\n' << ClosingSentence(JsonString(result, "verdict")) << '\n';
  const Json::Value& code = JsonMember(result, "code");
  if (code.isString()) {
    out << "If support asks, give them this code: " << code.asString() << '\n';
  } else if (JsonBool(result, "limited")) {
    out << "Too many checks from this network: the result was not sent to "
           "support. Try again in a few minutes.\n";
  } else {
    out << "The result could not be sent to support.\n";
  }
  out.flush();
  return kExitOk;
}

}  // namespace kalmet
