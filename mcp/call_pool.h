// The tool calls of `kalmet mcp` and the threads that run them.
//
// Threading model of the MCP server (the one place it is written down):
//
// Threads.
// - The reader (the caller of McpServer::Run) reads standard input, routes
//   each line (Router, which holds no state and starts nothing), queues the
//   answers due at once with the LineWriter, and hands tool calls and
//   cancellations to the CallPool. It never waits for a tool call.
// - Up to Options::max_workers workers, started as the queue needs them.
//   A worker takes the oldest job (one tool call, or a batch holding tool
//   calls, whose calls it runs in order), runs it with no lock held and
//   hands the job's answer line to the LineWriter.
// - One ticker, a PeriodicThread started with the first call that asks for
//   progress, hands a progress line for every running call that asked for
//   one to the LineWriter about once a second.
//
// What each owns.
// - The pool's mutex guards the queue, the registry of calls waiting or
//   running (by request key, for cancellation), each call's start and
//   progress count, and the worker list.
// - The LineWriter's mutex guards standard output and each call's `done`
//   flag, so that no progress line follows a call's answer.
// - A call's CallControl has a mutex of its own: cancelled or not, the
//   connection to close, what the call waits for.
//
// Lock order: pool mutex, then a CallControl's; LineWriter's, then a
// CallControl's. The pool's and the LineWriter's are never held together,
// and no lock is held while a call runs or a thread starts.
//
// End of input: jobs still waiting for one of the workers' places are
// dropped unanswered (the host has gone); those that have one finish and are
// answered; then the workers and the ticker are joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/periodic_thread.h"
#include "mcp/tool_executor.h"

namespace kalmet {

class LineWriter;

/// One cancellable call of a job.
struct PoolCall {
  /// The key a cancellation names it by; empty when none may.
  std::string key;
  /// The progress line (with its line end) after `seconds`, for a call that
  /// asked for progress; empty otherwise.
  std::function<std::string(std::int64_t seconds, int limit_seconds,
                            const std::string& waiting_for)>
      progress_line;
  /// Shared with the worker running the call, the ticker and cancellation.
  CallControl control;

  /// Under the pool's mutex: running, ended, since when, and the seconds
  /// reported so far.
  bool started = false;
  bool finished = false;                        ///< under the pool's mutex
  std::chrono::steady_clock::time_point start;  ///< under the pool's mutex
  std::int64_t progress_sent = 0;               ///< under the pool's mutex
  /// Under the LineWriter's lock: the call's answer is written (or dropped).
  bool done = false;
};

/// What a worker runs: its calls, in order, then one answer line.
struct PoolJob {
  /// The calls, each run in turn unless cancelled.
  std::vector<std::shared_ptr<PoolCall>> calls;
  /// Runs call `index`; true with its answer text when one is due.
  std::function<bool(std::size_t index, CallControl* control,
                     std::string* answer)>
      run;
  /// The job's answer line (with its line end) from the answers of its calls
  /// (none for a cancelled call); false when nothing is due.
  std::function<bool(const std::vector<std::optional<std::string>>& answers,
                     std::string* line)>
      finish;
  /// The line answering the job when no thread can run it.
  std::function<std::string()> refused;

  /// Under the pool's mutex: the job has one of the workers' places, at its
  /// submission or when one came free; from then on it runs even when input
  /// ends before a worker took it.
  bool assigned = false;
};

/// Runs jobs on up to Options::max_workers threads, cancels calls by key and
/// reports progress. Knows nothing of JSON-RPC: jobs bring their own lines.
class CallPool {
 public:
  /// Starts a thread running `body`; false when the system cannot.
  using ThreadStarter =
      std::function<bool(std::thread* thread, std::function<void()> body)>;

  /// How the pool runs.
  struct Options {
    /// Tool calls running at once.
    std::size_t max_workers = 16;
    /// How often the ticker looks for progress due (a call reports once a
    /// second of its own run).
    std::chrono::milliseconds tick{100};
    /// Starts workers; the standard thread when empty (tests make it fail).
    ThreadStarter start_thread;
  };

  /// A pool writing through `writer` (not owned).
  CallPool(LineWriter* writer, Options options);
  /// Finish()es.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  /// Queues `job`; its calls can be cancelled from now on. When no worker
  /// runs and none can start, the job is answered with its refusal at once.
  void Submit(std::shared_ptr<PoolJob> job);
  /// Cancels every waiting or running call whose key is `key`.
  void Cancel(const std::string& key);
  /// Input has ended: drops the jobs still waiting for one of the workers'
  /// places (the host has gone); the others go on.
  void Close();
  /// Close()s, waits for the running jobs to be answered and stops every
  /// thread.
  void Finish();

 private:
  bool StartThread(std::thread* thread, std::function<void()> body);
  void Work();
  void RunJob(const std::shared_ptr<PoolJob>& job);
  void Tick();
  void Forget(const PoolJob& job);  // under mutex_

  LineWriter* const writer_;
  const Options options_;
  PeriodicThread ticker_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<PoolJob>> queue_;
  std::list<std::shared_ptr<PoolCall>> calls_;  // waiting or running
  std::vector<std::thread> workers_;
  std::size_t assigned_ = 0;  // jobs with one of the workers' places
  std::size_t idle_ = 0;      // workers waiting for a job
  std::size_t starting_ = 0;  // workers being started
  bool ticker_started_ = false;
  bool closing_ = false;
};

}  // namespace kalmet
