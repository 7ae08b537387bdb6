#include "cli/cli_context.h"
#include "cli/handlers.h"
#include "platform/pipe.h"

int main(int argc, char** argv) {
  // A reader that goes away (kalmet events | head) must end the stream with
  // an error, not kill the process mid-write.
  kalmet::platform::IgnoreBrokenPipeSignal();
  kalmet::CliContext context(argc, argv);
  return kalmet::Dispatch(context);
}
