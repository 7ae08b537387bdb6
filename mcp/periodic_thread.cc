/*
 * Runs the task on its own thread once per elapsed period; Stop sets stopping_ under mutex_ and
 * notifies wake_, so Loop leaves its wait early, and after join Start may launch a fresh thread.
 */
#include "mcp/periodic_thread.h"

#include <system_error>
#include <utility>

namespace kalmet {

PeriodicThread::PeriodicThread(std::chrono::milliseconds period,
                               std::function<void()> task)
    : period_(period), task_(std::move(task)) {}

PeriodicThread::~PeriodicThread() { Stop(); }

bool PeriodicThread::Start() {
  if (thread_.joinable()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PeriodicThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PeriodicThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    // The lock is dropped around the task so Stop can set stopping_ meanwhile; the flag is seen at
    // the next wait.
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace kalmet
