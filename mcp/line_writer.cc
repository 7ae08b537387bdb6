/*
 * Shares one output stream between the reader, which batches its answers in `pending_`, and other
 * threads, which each write a whole line under the same mutex.
 */
#include "mcp/line_writer.h"

#include <ostream>

namespace kalmet {

LineWriter::LineWriter(std::ostream* out)
    : out_(out), hold_(mutex_, std::defer_lock) {}

void LineWriter::Append(std::string_view text) {
  pending_ += text;
  Queued();
}

void LineWriter::Queued() {
  const bool line_ends = !pending_.empty() && pending_.back() == '\n';
  // Below the spill size nothing is written, unless a line begun earlier under `hold_` now has its
  // end queued and must release the stream.
  if (pending_.size() < kSpillSize && !(hold_.owns_lock() && line_ends)) {
    return;
  }
  if (!hold_.owns_lock()) hold_.lock();
  WritePending();
  // A partial line keeps the lock, so no worker line lands inside it.
  if (line_ends) hold_.unlock();
}

void LineWriter::Flush() {
  if (!hold_.owns_lock()) hold_.lock();
  WritePending();
  out_->flush();
  hold_.unlock();
}

void LineWriter::WriteLine(std::string_view line,
                           const std::function<bool()>& due) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (due && !due()) return;
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

void LineWriter::WritePending() {
  out_->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
}

}  // namespace kalmet
