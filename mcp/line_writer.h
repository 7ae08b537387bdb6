// The only owner of the MCP server's standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace kalmet {

/// Writes whole lines to one stream for several threads. The reader queues
/// its answers and has them flushed when it is about to wait for input, so
/// requests written together are answered in few writes; the workers and the
/// ticker write each line at once. No line ever interleaves with another.
class LineWriter {
 public:
  /// Queued text is handed to the stream once it reaches this size.
  static constexpr std::size_t kSpillSize = 64 * 1024;

  /// A writer on `out` (not owned).
  explicit LineWriter(std::ostream* out);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Reader only: queues `text`, whole lines or the start of one. A line
  /// handed to the stream before its end keeps the stream to itself until
  /// that end is queued.
  void Append(std::string_view text);
  /// Reader only: the queue itself, for answers built in place; call
  /// Queued() after appending to it.
  std::string* queue() { return &pending_; }
  /// Reader only: what was appended to queue() is queued as by Append.
  void Queued();
  /// Reader only: writes what is queued and flushes the stream.
  void Flush();
  /// Any thread: writes `line` (ending with its line feed) and flushes, when
  /// `due` is empty or, called under the writer's lock, returns true.
  void WriteLine(std::string_view line, const std::function<bool()>& due = {});

 private:
  void WritePending();

  std::ostream* const out_;
  std::mutex mutex_;
  // The reader's side: what it queued, and its hold on `mutex_` while a
  // line it began writing is not yet whole.
  std::string pending_;
  std::unique_lock<std::mutex> hold_;
};

}  // namespace kalmet
