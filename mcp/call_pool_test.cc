/*
 * Checks that a CallPool with two workers answers only the two jobs that got a worker's place
 * before input ended, and drops the three still queued. Gate builds one-call jobs whose run blocks
 * on a condition until Open() and counts each start. The test can therefore hold both workers
 * busy, close the pool, release them and then compare the output.
 */
#include "mcp/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "mcp/line_writer.h"

namespace kalmet {
namespace {

// Jobs that block until the test opens the gate; counts those that ran.
class Gate {
 public:
  std::shared_ptr<PoolJob> Job(const std::string& name) {
    auto job = std::make_shared<PoolJob>();
    auto call = std::make_shared<PoolCall>();
    call->key = name;
    job->calls.push_back(call);
    job->run = [this, name](std::size_t, CallControl*, std::string* answer) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++running_;
      changed_.notify_all();
      // Notifying before the wait lets WaitForRunning see the count rise while this call is still
      // held at the gate.
      changed_.wait(lock, [this] { return open_; });
      *answer = name;
      return true;
    };
    job->finish = [](const std::vector<std::optional<std::string>>& answers,
                     std::string* line) {
      // A missing answer means the call was cancelled, so no line is due.
      if (!answers[0]) return false;
      *line = *answers[0] + "\n";
      return true;
    };
    job->refused = [name] { return "refused " + name + "\n"; };
    return job;
  }
  bool WaitForRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return running_ == count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool open_ = false;
};

TEST(CallPoolTest, QueuedJobsAreDroppedWhenInputEnds) {
  std::ostringstream out;
  LineWriter writer(&out);
  CallPool::Options options;
  options.max_workers = 2;
  CallPool pool(&writer, options);
  Gate gate;
  for (const char* name : {"a", "b", "c", "d", "e"})
    pool.Submit(gate.Job(name));
  ASSERT_TRUE(gate.WaitForRunning(2));
  pool.Close();
  gate.Open();
  pool.Finish();
  // The two that ran are answered; the three still queued never start.
  EXPECT_EQ(gate.running(), 2);
  const std::string text = out.str();
  // The two workers may finish in either order, so both orders pass.
  EXPECT_TRUE(text == "a\nb\n" || text == "b\na\n") << text;
}

}  // namespace
}  // namespace kalmet
