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
#include "sim/server.h"
#include "sim/simulator.h"
#include "sim/story.h"

namespace {

using kalmet::sim::Access;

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

volatile std::sig_atomic_t g_signalled = 0;

void OnSignal(int) { g_signalled = 1; }

std::mutex g_stderr_mutex;

void WriteStderr(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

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
      std::lock_guard<std::mutex> lock(terminal->mutex);
      if (terminal->server) terminal->server->TerminalLine(line);
    }
  }
  terminal->ended = true;
}

bool ParseNumber(const std::string& text, std::uint64_t max,
                 std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

int UsageError(const std::string& what) {
  std::fprintf(stderr, "kalmet-sim: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kalmet::sim::SimSettings settings;
  kalmet::sim::ServerSettings server_settings;
  settings.seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  std::string scenario_file;
  bool quiet = false, stop_on_eof = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    std::uint64_t number = 0;
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (word == "--print-scenario") {
      std::puts(kalmet::sim::DefaultScenarioText());
      return 0;
    } else if (word == "--quiet") {
      quiet = true;
    } else if (word == "--stop-on-eof") {
      stop_on_eof = true;
    } else if (!has_value) {
      return UsageError(word.rfind("--", 0) == 0 ? word + " needs a value"
                                                 : "unknown argument " + word);
    } else if (word == "--access") {
      const std::string v = argv[++i];
      if (v == "allowed") {
        server_settings.access = Access::kAllowed;
      } else if (v == "denied") {
        server_settings.access = Access::kDenied;
      } else if (v == "ask") {
        server_settings.access = Access::kAsk;
      } else {
        return UsageError("--access is allowed, denied or ask");
      }
    } else if (word == "--scenario") {
      scenario_file = argv[++i];
    } else if (word == "--seed") {
      if (!ParseNumber(argv[++i], UINT64_MAX, &number)) {
        return UsageError("--seed takes a number");
      }
      settings.seed = number;
    } else if (word == "--resolution") {
      const std::string v = argv[++i];
      const std::size_t x = v.find('x');
      std::uint64_t w = 0, h = 0;
      if (x == std::string::npos ||
          !ParseNumber(v.substr(0, x), kalmet::sim::kMaxWidth, &w) ||
          !ParseNumber(v.substr(x + 1), kalmet::sim::kMaxHeight, &h) ||
          w < 16 || h < 16) {
        return UsageError(
            "--resolution is WIDTHxHEIGHT, from 16x16 up to 3840x2160");
      }
      settings.width = static_cast<std::uint32_t>(w);
      settings.height = static_cast<std::uint32_t>(h);
    } else if (word == "--heartbeat-ms") {
      if (!ParseNumber(argv[++i], 60000, &number) || number < 10) {
        return UsageError("--heartbeat-ms takes 10 to 60000");
      }
      server_settings.heartbeat_ms = static_cast<int>(number);
    } else if (word == "--check-seconds") {
      if (!ParseNumber(argv[++i], 600, &number)) {
        return UsageError("--check-seconds takes 0 to 600");
      }
      settings.check_ms = static_cast<int>(number) * 1000;
    } else {
      return UsageError("unknown argument " + word);
    }
  }

  std::string scenario_text = kalmet::sim::DefaultScenarioText();
  if (!scenario_file.empty()) {
    std::ifstream file(scenario_file, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
      std::fprintf(stderr, "kalmet-sim: cannot read %s\n",
                   scenario_file.c_str());
      return 2;
    }
    scenario_text = text.str();
  }
  Json::Value scenario;
  std::string err;
  if (!kalmet::sim::ParseScenario(scenario_text, &scenario, &err)) {
    std::fprintf(
        stderr, "kalmet-sim: %s: %s\n",
        scenario_file.empty() ? "built-in scenario" : scenario_file.c_str(),
        err.c_str());
    return 2;
  }

  kalmet::platform::IgnoreBrokenPipeSignal();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  kalmet::sim::LogSink log;
  if (!quiet) {
    log = [](const std::string& line) {
      WriteStderr(ClockText() + " " + line);
    };
  }
  kalmet::sim::Simulator simulator(settings, log);
  if (!simulator.LoadScenario(scenario, &err)) {
    std::fprintf(stderr, "kalmet-sim: %s\n", err.c_str());
    return 2;
  }
  kalmet::sim::Server server(&simulator, server_settings, log, WriteStderr);
  const std::string name = kalmet::ControlPipeName();
  if (!server.Start(name, &err)) {
    std::fprintf(stderr, "kalmet-sim: %s\n", err.c_str());
    return 1;
  }
  simulator.Start();

  auto terminal = std::make_shared<Terminal>();
  terminal->server = &server;
  if (server_settings.access == Access::kAsk || stop_on_eof) {
    std::thread(ReadTerminal, terminal).detach();
  }
  const std::string dir =
      kalmet::platform::GetEnvironmentValue("KALMET_PIPE_DIR");
  std::printf("kalmet-sim %s: serving %s%s%s as %s; Ctrl-C stops\n",
              kalmet::sim::kSimVersion, name.c_str(), dir.empty() ? "" : " in ",
              dir.c_str(), simulator.AccountName().c_str());
  std::fflush(stdout);

  while (!g_signalled && !(stop_on_eof && terminal->ended)) {
    kalmet::platform::SleepMillis(50);
  }
  {
    std::lock_guard<std::mutex> lock(terminal->mutex);
    terminal->server = nullptr;
  }
  server.Stop();
  simulator.Stop();
  if (!quiet) WriteStderr(ClockText() + " stopped");
  return 0;
}
