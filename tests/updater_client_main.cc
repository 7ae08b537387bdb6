// kalmet-updater-client: talks to the update service over its pipe the way
// the meeting application does, one connection for all its words, so that a
// script can drive a service it did not start:
//
//   announce <installer path> <version> <sha256>   new_install_package
//   ask <current version>                          is_update_needed; prints
//                                                  the reply
//   install                                        start_update_install;
//                                                  prints "open" (launched)
//                                                  or "closed" (refused)
//   stop                                           stop_service; prints the
//                                                  reply
//
// Exit status: 0 when every step was sent (and answered), 1 on a usage error,
// 2 when the service cannot be reached, 3 when a step fails.

#include <json/json.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "control/framing.h"
#include "json/json_util.h"
#include "platform/cmdline.h"
#include "platform/pipe.h"

namespace {

constexpr char kPipe[] = "Kalmet_Updater_Service_CP";

std::uint64_t After(int milliseconds) {
  return kalmet::platform::MonotonicNanos() +
         static_cast<std::uint64_t>(milliseconds) * 1000000u;
}

int Usage() {
  std::cerr << "usage: kalmet-updater-client [announce PATH VERSION SHA256 | "
               "ask VERSION | install | stop]...\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = kalmet::platform;
  std::vector<std::string> words = platform::CommandLineWordsUtf8(argc, argv);
  if (words.size() < 2) return Usage();

  platform::PipeHandle pipe = platform::kInvalidPipe;
  // The service may still be starting: retry for up to 20 seconds.
  for (int attempt = 0;; ++attempt) {
    if (platform::PipeOpen(kPipe, &pipe) == platform::PipeStatus::kOk) break;
    if (attempt == 400) {
      std::cerr << "kalmet-updater-client: cannot connect to " << kPipe << '\n';
      return 2;
    }
    platform::SleepMillis(50);
  }

  int status = 0;
  auto reply = [&](const char* step) {
    Json::Value answer;
    if (!kalmet::ReadJsonFrame(pipe, &answer, After(20000))) {
      std::cerr << "kalmet-updater-client: no reply to " << step << '\n';
      return false;
    }
    std::cout << kalmet::PipeJson(answer) << std::endl;
    return true;
  };
  for (std::size_t i = 1; i < words.size() && status == 0; ++i) {
    const std::string& word = words[i];
    Json::Value message(Json::objectValue);
    if (word == "announce" && i + 3 < words.size()) {
      message["type"] = "new_install_package";
      message["package_full_path"] = words[++i];
      message["package_target_version"] = words[++i];
      message["package_sha256"] = words[++i];
      if (!kalmet::WriteJsonFrame(pipe, message)) status = 3;
    } else if (word == "ask" && i + 1 < words.size()) {
      message["type"] = "is_update_needed";
      message["current_version"] = words[++i];
      if (!kalmet::WriteJsonFrame(pipe, message) || !reply("ask")) status = 3;
    } else if (word == "install") {
      message["type"] = "start_update_install";
      message["user"] = "user";
      message["display"] = "console";
      if (!kalmet::WriteJsonFrame(pipe, message)) {
        status = 3;
        break;
      }
      // The service closes the connection when it refuses and keeps it,
      // silently, once the installer is launched. It handles one message at
      // a time, so a question sent now is answered only after the install
      // step ended, and only when the connection was kept.
      Json::Value probe(Json::objectValue);
      probe["type"] = "is_update_needed";
      probe["current_version"] = "";
      Json::Value answer;
      const bool open = kalmet::WriteJsonFrame(pipe, probe) &&
                        kalmet::ReadJsonFrame(pipe, &answer, After(120000));
      std::cout << (open ? "open" : "closed") << std::endl;
    } else if (word == "stop") {
      message["type"] = "stop_service";
      message["need_reply"] = true;
      if (!kalmet::WriteJsonFrame(pipe, message) || !reply("stop")) status = 3;
    } else {
      platform::PipeClose(pipe);
      return Usage();
    }
  }
  platform::PipeClose(pipe);
  return status;
}
