// kalmet-sim: a simulated Kalmet meeting application serving the control pipe
// of the current user, so that kalmet and kalmet mcp can be tried, shown and
// tested without the real application.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "control/control_client.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/text_util.h"
#include "sim/server.h"
#include "sim/simulator.h"
#include "sim/story.h"

namespace {

using kalmet::sim::Access;

// Printed to standard output for --help and to standard error after a usage error.
const char kUsage[] =
    "usage: kalmet-sim [--access allowed|denied|ask] [--scenario FILE]\n"
    "                  [--seed N] [--resolution WIDTHxHEIGHT]\n"
    "                  [--heartbeat-ms N] [--check-seconds N] [--quiet]\n"
    "                  [--stop-on-eof]\n"
    "       kalmet-sim --print-scenario\n"
    "\n"
    "Serves the control pipe of the current user as the Kalmet app would,\n"
    "with a simulated account, meeting, participants, chat, captions,\n"
    "contacts and shared screens. Ctrl-C stops it.\n"
    "\n"
    "  --access           what the user answers when a tool asks to drive the\n"
    "                     app; ask: you answer on this terminal (default\n"
    "                     allowed)\n"
    "  --scenario FILE    people and storyline from a JSON file instead of "
    "the\n"
    "                     built-in ones (--print-scenario shows those)\n"
    "  --seed N           makes answers, tokens and measurements reproducible\n"
    "  --resolution WxH   size of the shared screens, up to 3840x2160\n"
    "                     (default 1280x720)\n"
    "  --heartbeat-ms N   heartbeat period while a client waits (default "
    "1000)\n"
    "  --check-seconds N  how long the device check takes (default 10)\n"
    "  --quiet            no log of requests and replies on standard error\n"
    "  --stop-on-eof      stop when standard input ends\n";

// The only state the signal handler touches; a volatile std::sig_atomic_t is the type a handler
// may write, and Run polls it every 50 ms.
volatile std::sig_atomic_t g_signalled = 0;

void OnSignal(int) { g_signalled = 1; }

// One line at a time: the log sink and WriteStderr are reached from the simulator's background
// thread as well as from the server, so without this lock their lines could interleave.
std::mutex g_stderr_mutex;

void WriteStderr(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Local wall time as HH:MM:SS; if the conversion fails the text stays empty and the log line then
// starts with a bare space.
std::string ClockText() {
  std::tm local{};
  char text[16] = "";
  if (kalmet::platform::ToLocalTime(kalmet::platform::WallClockTicks() /
                                        kalmet::platform::kTicksPerSecond,
                                    &local)) {
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
  }
  return text;
}

// Reads the terminal in a thread of its own; the server may be gone by the
// time a line arrives, so it is reached through this guarded pointer.
struct Terminal {
  std::mutex mutex;
  kalmet::sim::Server* server = nullptr;
  std::atomic<bool> ended{false};
};

// Splits raw standard input into lines and hands each whole line to the server. A read of zero or
// less ends the loop, and a trailing part without a newline is dropped. The thread is detached, so
// the shared_ptr keeps the Terminal alive even after Run has returned.
void ReadTerminal(std::shared_ptr<Terminal> terminal) {
  std::string pending;
  char buffer[512];
  for (;;) {
    const std::int64_t got =
        kalmet::platform::ReadStdinRaw(buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The lock is taken per line so Run can clear the server pointer between two lines; once it
      // is null, further lines are read and ignored.
      std::lock_guard<std::mutex> lock(terminal->mutex);
      if (terminal->server) terminal->server->TerminalLine(line);
    }
  }
  terminal->ended = true;
}

bool ParseNumber(const std::string& text, std::uint64_t max,
                 std::uint64_t* out) {
  // Twenty characters is the digit count of UINT64_MAX, so longer text is refused before
  // ParseDecimal checks it against `max`.
  return text.size() <= 20 && kalmet::platform::ParseDecimal(text, max, out);
}

// Exit code 2 marks a bad command line, the same code Run uses for a scenario that cannot be read
// or loaded.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "kalmet-sim: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// What the command line asks for.
struct Options {
  enum class Action { kServe, kHelp, kPrintScenario };
  Action action = Action::kServe;
  kalmet::sim::SimSettings settings;
  kalmet::sim::ServerSettings server;
  std::string scenario_file;  // empty for the built-in scenario
  bool quiet = false;
  bool stop_on_eof = false;
};

// Reads the value of the option `word`; false with `error` set when the
// value does not fit or the option is unknown.
bool ParseValue(const std::string& word, const std::string& value,
                Options* options, std::string* error) {
  std::uint64_t number = 0;
  if (word == "--access") {
    if (value == "allowed") {
      options->server.access = Access::kAllowed;
    } else if (value == "denied") {
      options->server.access = Access::kDenied;
    } else if (value == "ask") {
      options->server.access = Access::kAsk;
    } else {
      *error = "--access is allowed, denied or ask";
      return false;
    }
  } else if (word == "--scenario") {
    options->scenario_file = value;
  } else if (word == "--seed") {
    if (!ParseNumber(value, UINT64_MAX, &number)) {
      *error = "--seed takes a number";
      return false;
    }
    options->settings.seed = number;
  } else if (word == "--resolution") {
    // Splits at the first lowercase 'x': "1920x1080" gives 1920 and 1080, while "1920X1080" has no
    // 'x' and fails; each side must lie between 16 and kMaxWidth or kMaxHeight.
    const std::size_t x = value.find('x');
    std::uint64_t w = 0, h = 0;
    if (x == std::string::npos ||
        !ParseNumber(value.substr(0, x), kalmet::sim::kMaxWidth, &w) ||
        !ParseNumber(value.substr(x + 1), kalmet::sim::kMaxHeight, &h) ||
        w < 16 || h < 16) {
      *error = "--resolution is WIDTHxHEIGHT, from 16x16 up to 3840x2160";
      return false;
    }
    options->settings.width = static_cast<std::uint32_t>(w);
    options->settings.height = static_cast<std::uint32_t>(h);
  } else if (word == "--heartbeat-ms") {
    // Accepts 10 through 60000; for example "5" parses but fails the lower bound.
    if (!ParseNumber(value, 60000, &number) || number < 10) {
      *error = "--heartbeat-ms takes 10 to 60000";
      return false;
    }
    options->server.heartbeat_ms = static_cast<int>(number);
  } else if (word == "--check-seconds") {
    if (!ParseNumber(value, 600, &number)) {
      *error = "--check-seconds takes 0 to 600";
      return false;
    }
    // Stored in milliseconds; the 600-second ceiling gives 600000, well inside an int.
    options->settings.check_ms = static_cast<int>(number) * 1000;
  } else {
    *error = "unknown argument " + word;
    return false;
  }
  return true;
}

// Reads the command line from left to right: --help and --print-scenario
// end it, the first word that does not fit fails it with `error` set.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // A clock-based default, so runs differ unless --seed is given; since options are read left to
  // right, a later --seed replaces it.
  options->settings.seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      options->action = Options::Action::kHelp;
      return true;
    } else if (word == "--print-scenario") {
      options->action = Options::Action::kPrintScenario;
      return true;
    } else if (word == "--quiet") {
      options->quiet = true;
    } else if (word == "--stop-on-eof") {
      options->stop_on_eof = true;
    } else if (i + 1 >= argc) {
      *error = word.rfind("--", 0) == 0 ? word + " needs a value"
                                        : "unknown argument " + word;
      return false;
    } else if (!ParseValue(word, argv[++i], options, error)) {
      return false;
    }
  }
  return true;
}

// The scenario in `file`, or the built-in one when `file` is empty; false
// once the reason is reported.
bool ReadScenario(const std::string& file, Json::Value* scenario) {
  // Starting from the built-in text means an empty `file` falls through to parsing it.
  std::string scenario_text = kalmet::sim::DefaultScenarioText();
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The copy reads through the file's buffer and does not change `in`'s state, so this test
    // catches a file that failed to open.
    if (!in) {
      std::fprintf(stderr, "kalmet-sim: cannot read %s\n", file.c_str());
      return false;
    }
    scenario_text = text.str();
  }
  std::string err;
  if (!kalmet::sim::ParseScenario(scenario_text, scenario, &err)) {
    std::fprintf(stderr, "kalmet-sim: %s: %s\n",
                 file.empty() ? "built-in scenario" : file.c_str(),
                 err.c_str());
    return false;
  }
  return true;
}

// Serves the control pipe until a signal, or the end of standard input when
// asked; the exit code.
int Run(const Options& options) {
  Json::Value scenario;
  if (!ReadScenario(options.scenario_file, &scenario)) return 2;

  // A client closing its end of the pipe must not end the process.
  kalmet::platform::IgnoreBrokenPipeSignal();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // An empty sink when --quiet is given; Emit tests the sink before calling it, and the server
  // receives the same sink.
  kalmet::sim::LogSink log;
  if (!options.quiet) {
    log = [](const std::string& line) {
      WriteStderr(ClockText() + " " + line);
    };
  }
  std::string err;
  // The scenario is loaded before Start, as the header requires, so a bad scenario exits with 2
  // before anything is served.
  kalmet::sim::Simulator simulator(options.settings, log);
  if (!simulator.LoadScenario(scenario, &err)) {
    std::fprintf(stderr, "kalmet-sim: %s\n", err.c_str());
    return 2;
  }
  kalmet::sim::Server server(&simulator, options.server, log, WriteStderr);
  const std::string name = kalmet::ControlPipeName();
  // A pipe that cannot be served exits with 1, which sets it apart from the configuration errors
  // that return 2.
  if (!server.Start(name, &err)) {
    std::fprintf(stderr, "kalmet-sim: %s\n", err.c_str());
    return 1;
  }
  // The storyline and timers begin only after the pipe is being served.
  simulator.Start();

  auto terminal = std::make_shared<Terminal>();
  terminal->server = &server;
  // The terminal is read only when it is needed: in ask mode for the user's answers, and with
  // --stop-on-eof to notice the end of input.
  if (options.server.access == Access::kAsk || options.stop_on_eof) {
    std::thread(ReadTerminal, terminal).detach();
  }
  // Shown only in the banner, as " in DIR" when set; the banner goes to standard output, the log
  // to standard error.
  const std::string dir =
      kalmet::platform::GetEnvironmentValue("KALMET_PIPE_DIR");
  std::printf("kalmet-sim %s: serving %s%s%s as %s; Ctrl-C stops\n",
              kalmet::sim::kSimVersion, name.c_str(), dir.empty() ? "" : " in ",
              dir.c_str(), simulator.AccountName().c_str());
  std::fflush(stdout);

  // terminal->ended only counts with --stop-on-eof, because otherwise standard input may not be
  // read at all.
  while (!g_signalled && !(options.stop_on_eof && terminal->ended)) {
    kalmet::platform::SleepMillis(50);
  }
  {
    // The server is a local that dies when Run returns, so the terminal thread must lose it first;
    // holding the lock lets a line already in delivery finish before the pointer is cleared.
    std::lock_guard<std::mutex> lock(terminal->mutex);
    terminal->server = nullptr;
  }
  // Stopped in the reverse order of starting: the server, which calls into the simulator, goes
  // first.
  server.Stop();
  simulator.Stop();
  if (!options.quiet) WriteStderr(ClockText() + " stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  // A parse error prints its reason and the usage and exits with 2; help and the scenario print to
  // standard output and exit with 0.
  if (!ParseOptions(argc, argv, &options, &error)) return UsageError(error);
  switch (options.action) {
    case Options::Action::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Options::Action::kPrintScenario:
      std::puts(kalmet::sim::DefaultScenarioText());
      return 0;
    case Options::Action::kServe:
      break;
  }
  return Run(options);
}
