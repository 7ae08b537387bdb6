// Runs a real program of ours as a child, feeding its standard input and
// collecting its standard output and error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kalmet::testing {

/// How a child's standard output and error are read back.
enum class OutputMode {
  /// Ordinary console output: the system's text line end reads as "\n", so
  /// the same expected text serves every system.
  kText,
  /// Bytes exactly as written (a protocol on stdout that must use "\n").
  kBinary,
};

/// What a finished child left behind.
struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;
};

/// A running child whose output is collected by background threads.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Starts `argv` with the extra environment entries ("NAME=value").
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {},
             OutputMode mode = OutputMode::kText);
  /// Before Start: stop reading the child's standard output, and close our
  /// end of it, once `lines` lines have come (a reader that went away).
  void CloseOutputAfter(int lines) { close_output_after_ = lines; }
  /// Writes to the child's standard input.
  bool Write(const std::string& data);
  /// Closes the child's standard input.
  void CloseInput();
  /// Waits until standard output holds at least `lines` line feeds (or ends);
  /// returns the output so far. Gives up after `timeout_ms`.
  std::string WaitForLines(int lines, int timeout_ms = 20000);
  /// Waits for the child to end (killing it after `timeout_ms`) and returns
  /// everything it wrote.
  RunResult Wait(int timeout_ms = 30000);
  /// The child's process id (POSIX) or process handle (Windows).
  std::intptr_t process_id() const { return process_.process; }

 private:
  void Collect(platform::PipeHandle pipe, std::string* sink);
  std::string Shown(const std::string& raw) const;

  platform::ChildProcess process_;
  std::thread out_thread_, err_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_streams_ = 0;
  bool waited_ = false;
  OutputMode mode_ = OutputMode::kText;
  int close_output_after_ = 0;
};

/// Runs the kalmet binary with `args`, the given standard input and extra
/// environment, and waits for it.
RunResult RunKalmet(const std::vector<std::string>& args,
                    const std::string& input = "",
                    const std::vector<std::string>& env = {},
                    OutputMode mode = OutputMode::kText);

}  // namespace kalmet::testing
