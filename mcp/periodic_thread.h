// A thread that runs one task at a fixed period until it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kalmet {

/// Runs `task` every `period` on a thread of its own, between Start and
/// Stop. Start and Stop belong to one owner thread; the task runs without
/// any lock of this class held.
class PeriodicThread {
 public:
  /// A stopped thread that will run `task` every `period`.
  PeriodicThread(std::chrono::milliseconds period, std::function<void()> task);
  /// Stops the thread.
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  /// Starts the thread; true when it runs (already running included), false
  /// when the system could not start it.
  bool Start();
  /// Wakes the thread and waits for it to end; the task does not start again
  /// once Stop has returned.
  void Stop();
  /// True between a successful Start and Stop.
  bool running() const { return thread_.joinable(); }

 private:
  void Loop();

  const std::chrono::milliseconds period_;
  const std::function<void()> task_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
};

}  // namespace kalmet
