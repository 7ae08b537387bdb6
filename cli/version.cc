/*
 * Prints the tool's version and, when the app answers hello, the app's version, as one JSON object
 * or as two text lines.
 */
#include "cli/handlers.h"
#include "control/control_client.h"
#include "json/json_util.h"

namespace kalmet {

int RunVersion(const CliContext& context) {
  Json::Value output(Json::objectValue);
  output["cli"] = kToolVersion;
  ControlClient client;
  Json::Value hello;
  // Any hello failure shows as "not running": version never fails.
  if (context.OpenControl(client, &hello, /*report=*/false) == kExitOk) {
    output["app"] = JsonString(JsonMember(hello, "result"), "app_version");
  }
  if (context.json()) {
    context.PrintJson(output);
  } else {
    context.out() << "kalmet " << kToolVersion << '\n';
    // "app" is set only after a successful hello, so its absence means the app is not running or
    // did not pass hello.
    if (output.isMember("app")) {
      context.out() << "Kalmet app " << output["app"].asString() << '\n';
    } else {
      context.out() << "Kalmet app not running\n";
    }
    context.out().flush();
  }
  client.Close();
  return kExitOk;
}

}  // namespace kalmet
