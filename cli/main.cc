#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "cli/handlers.h"
#include "platform/cmdline.h"
#include "platform/pipe.h"

int main(int argc, char** argv) {
  // A reader that goes away (kalmet events | head) must end the stream with
  // an error, not kill the process mid-write.
  kalmet::platform::IgnoreBrokenPipeSignal();
  // Words reach the meeting application as UTF-8 whatever the code page.
  std::vector<std::string> words =
      kalmet::platform::CommandLineWordsUtf8(argc, argv);
  if (!words.empty()) words.erase(words.begin());
  kalmet::CliContext context(std::move(words));
  return kalmet::Dispatch(context);
}
