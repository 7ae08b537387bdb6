/*
 * Runs jobs, each a batch of calls, on at most max_workers threads, and writes each job's answer
 * as one line through the shared writer, plus progress lines for long calls from a periodic
 * ticker. Submit queues a job and starts a worker only when queued jobs outnumber idle and
 * starting workers; Work takes jobs in order, RunJob runs a job's calls one after another, and
 * Tick reads the start times RunJob records. The queue, the call list and every counter are
 * guarded by mutex_. Close drops jobs not yet assigned, and Finish joins the workers before
 * stopping the ticker.
 */
#include "mcp/call_pool.h"

#include <system_error>
#include <utility>

#include "mcp/line_writer.h"

namespace kalmet {

using Clock = std::chrono::steady_clock;

CallPool::CallPool(LineWriter* writer, Options options)
    : writer_(writer),
      options_(std::move(options)),
      ticker_(options_.tick, [this] { Tick(); }) {}

CallPool::~CallPool() { Finish(); }

// A start_thread hook in the options replaces std::thread creation; a thread that cannot be
// created yields false rather than an exception.
bool CallPool::StartThread(std::thread* thread, std::function<void()> body) {
  if (options_.start_thread) {
    return options_.start_thread(thread, std::move(body));
  }
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CallPool::Submit(std::shared_ptr<PoolJob> job) {
  bool start_worker = false;
  bool start_ticker = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<PoolCall>& call : job->calls) {
      calls_.push_back(call);
      if (call->progress_line && !ticker_started_) {
        ticker_started_ = true;
        start_ticker = true;
      }
    }
    // Only max_workers jobs hold the assigned mark at once; Close keeps these and drops the rest.
    if (assigned_ < options_.max_workers) {
      job->assigned = true;
      ++assigned_;
    }
    queue_.push_back(std::move(job));
    // Example: two jobs queued, one idle worker, none starting: 2 > 1, so one more worker starts
    // while fewer than max_workers exist or are starting.
    if (queue_.size() > idle_ + starting_ &&
        workers_.size() + starting_ < options_.max_workers) {
      ++starting_;
      start_worker = true;
    }
    work_.notify_one();
  }
  // Without a ticker the calls still run, only without progress.
  if (start_ticker) ticker_.Start();
  if (!start_worker) return;

  std::thread thread;
  const bool started = StartThread(&thread, [this] { Work(); });
  std::deque<std::shared_ptr<PoolJob>> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --starting_;
    if (started) {
      workers_.push_back(std::move(thread));
      return;
    }
    // The jobs wait for a worker that runs or starts; with none, nothing
    // would ever answer them.
    if (!workers_.empty() || starting_ > 0) return;
    refused.swap(queue_);
    for (const std::shared_ptr<PoolJob>& waiting : refused) {
      Forget(*waiting);
      if (waiting->assigned) --assigned_;
    }
  }
  // Refusals are written after the lock is released, so the writer never runs under mutex_.
  for (const std::shared_ptr<PoolJob>& waiting : refused) {
    writer_->WriteLine(waiting->refused());
  }
}

void CallPool::Cancel(const std::string& key) {
  // An empty key would cancel nothing; any other key cancels every tracked call that carries it,
  // however many.
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<PoolCall>& call : calls_) {
    if (call->key == key) call->control.Cancel();
  }
}

void CallPool::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // Assigned jobs are the oldest, at the front.
    while (!queue_.empty() && !queue_.back()->assigned) {
      Forget(*queue_.back());
      queue_.pop_back();
    }
  }
  work_.notify_all();
}

void CallPool::Finish() {
  // Close comes first so waiting workers see closing_; they still run the assigned jobs left in
  // the queue and exit once it is empty.
  Close();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  work_.notify_all();
  for (std::thread& worker : workers) worker.join();
  // The ticker stops last, when no call can still be running.
  ticker_.Stop();
}

void CallPool::Forget(const PoolJob& job) {
  // list::remove erases every equal pointer, so Tick and Cancel stop seeing the job's calls.
  for (const std::shared_ptr<PoolCall>& call : job.calls) calls_.remove(call);
}

void CallPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    // idle_ counts this worker while it waits, which Submit uses to decide whether a new thread is
    // needed.
    work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    // Only reached with closing_ set and nothing left to run.
    if (queue_.empty()) return;
    std::shared_ptr<PoolJob> job = std::move(queue_.front());
    queue_.pop_front();
    if (!job->assigned) {
      job->assigned = true;
      ++assigned_;
    }
    lock.unlock();
    RunJob(job);
    lock.lock();
    Forget(*job);
    --assigned_;
  }
}

void CallPool::RunJob(const std::shared_ptr<PoolJob>& job) {
  std::vector<std::optional<std::string>> answers(job->calls.size());
  for (std::size_t i = 0; i < job->calls.size(); ++i) {
    PoolCall& call = *job->calls[i];
    // A call cancelled before it starts keeps an empty answer.
    if (call.control.cancelled()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call.started = true;
      call.start = Clock::now();
    }
    std::string answer;
    const bool due = job->run(i, &call.control, &answer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call.finished = true;
    }
    // An answer is kept only if run says it is due and the call was not cancelled meanwhile;
    // otherwise finish sees an empty slot.
    if (due && !call.control.cancelled()) answers[i] = std::move(answer);
  }
  std::string line;
  const bool due = job->finish(answers, &line);
  // The callback marks each call done, which Tick's own callback checks before its progress lines,
  // and returns whether finish said the line is due.
  writer_->WriteLine(line, [&] {
    for (const std::shared_ptr<PoolCall>& call : job->calls) call->done = true;
    return due;
  });
}

void CallPool::Tick() {
  struct Due {
    std::shared_ptr<PoolCall> call;
    std::int64_t seconds;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (const std::shared_ptr<PoolCall>& call : calls_) {
      if (!call->started || call->finished || !call->progress_line) continue;
      const std::int64_t seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - call->start)
              .count();
      // At most one line per whole second: a call started 2.7 s ago reports 2 once, then nothing
      // until 3.
      if (seconds > call->progress_sent) {
        call->progress_sent = seconds;
        due.push_back({call, seconds});
      }
    }
  }
  // Status and progress lines are built outside the lock, from the copies taken under it.
  for (const Due& d : due) {
    int limit = 0;
    std::string waiting_for;
    d.call->control.Status(&limit, &waiting_for);
    const std::string line =
        d.call->progress_line(d.seconds, limit, waiting_for);
    writer_->WriteLine(
        line, [&] { return !d.call->done && !d.call->control.cancelled(); });
  }
}

}  // namespace kalmet
