/*
 * Runs the tool as a child process, while two threads collect its stdout and stderr into strings
 * under one mutex, signalling a condition variable. Callers Start the child, may Write and wait
 * for lines, then Wait, which closes input, waits for both streams or kills the child, joins the
 * threads and reaps the exit code. Output comes back with the platform's line ends turned into
 * '\n' unless binary mode was asked for.
 */
#include "tests/child_runner.h"

#include <chrono>

#include "platform/console.h"

namespace kalmet::testing {

// A zero timeout kills a child whose streams are still open rather than leaving it behind.
Child::~Child() {
  if (!waited_ && process_.process != -1) Wait(0);
}

bool Child::Start(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, OutputMode mode) {
  mode_ = mode;
  // A child that ends early must fail our writes, not kill the test.
  platform::IgnoreBrokenPipeSignal();
  platform::SpawnOptions options;
  options.env = env;
  std::string err;
  if (!platform::SpawnProcess(argv, options, &process_, &err)) return false;
  // Counts the reader threads still running; zero means the output is finished.
  open_streams_ = 2;
  out_thread_ = std::thread([this] { Collect(process_.stdout_pipe, &out_); });
  err_thread_ = std::thread([this] { Collect(process_.stderr_pipe, &err_); });
  return true;
}

void Child::Collect(platform::PipeHandle pipe, std::string* sink) {
  const bool may_close = sink == &out_ && close_output_after_ > 0;
  // Read one byte at a time when the output is to be closed after a line,
  // so that nothing past that line is taken from the pipe.
  char buffer[65536];
  const std::size_t chunk = may_close ? 1 : sizeof buffer;
  int lines = 0;
  for (;;) {
    std::size_t got = 0;
    if (platform::PipeRead(pipe, buffer, chunk, &got) !=
            platform::PipeStatus::kOk ||
        got == 0) {
      break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buffer, got);
    changed_.notify_all();
    // With one-byte reads, buffer[0] is the byte just read; after the chosen number of newlines
    // the pipe is closed and marked invalid.
    if (may_close && buffer[0] == '\n' && ++lines == close_output_after_) {
      platform::PipeClose(pipe);
      process_.stdout_pipe = platform::kInvalidPipe;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

bool Child::Write(const std::string& data) {
  std::size_t done = 0;
  // A pipe write may take only part of the data, so the loop resumes where it stopped.
  while (done < data.size()) {
    std::size_t written = 0;
    if (platform::PipeWrite(process_.stdin_pipe, data.data() + done,
                            data.size() - done,
                            &written) != platform::PipeStatus::kOk) {
      return false;
    }
    done += written;
  }
  return true;
}

void Child::CloseInput() {
  if (process_.stdin_pipe != platform::kInvalidPipe) {
    platform::PipeClose(process_.stdin_pipe);
    process_.stdin_pipe = platform::kInvalidPipe;
  }
}

std::string Child::WaitForLines(int lines, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int count = 0;
    for (char c : out_) count += c == '\n';
    return count >= lines || open_streams_ == 0;
  });
  return Shown(out_);
}

RunResult Child::Wait(int timeout_ms) {
  // Closing input first lets a child that reads to the end of its input finish.
  CloseInput();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return open_streams_ == 0; })) {
      lock.unlock();
      // The lock is released before the kill so the reader threads can decrement the count and
      // end.
      platform::KillProcess(&process_);
    }
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  RunResult result;
  result.exit_code = platform::WaitProcess(&process_);
  platform::PipeClose(process_.stdout_pipe);
  platform::PipeClose(process_.stderr_pipe);
  process_.stdout_pipe = process_.stderr_pipe = platform::kInvalidPipe;
  waited_ = true;
  result.out = Shown(out_);
  result.err = Shown(err_);
  return result;
}

std::string Child::Shown(const std::string& raw) const {
  const std::string line_end = platform::TextLineEnd();
  if (mode_ == OutputMode::kBinary || line_end == "\n") return raw;
  std::string shown;
  shown.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // With a line end such as "\r\n", "a\r\nb" becomes "a\nb": a match appends '\n' and skips the
    // rest of the line end.
    if (raw.compare(i, line_end.size(), line_end) == 0) {
      shown += '\n';
      i += line_end.size() - 1;
    } else {
      shown += raw[i];
    }
  }
  return shown;
}

RunResult RunKalmet(const std::vector<std::string>& args,
                    const std::string& input,
                    const std::vector<std::string>& env, OutputMode mode) {
  std::vector<std::string> argv = {KALMET_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child;
  // A failed spawn returns a default RunResult.
  if (!child.Start(argv, env, mode)) return RunResult();
  if (!input.empty()) child.Write(input);
  return child.Wait();
}

}  // namespace kalmet::testing
