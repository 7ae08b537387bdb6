// Two connected ends of a real pipe, for tests of what travels over it.
#pragma once

#include <string>

#include "platform/pipe.h"

namespace kalmet::testing {

/// A served pipe with one connected client.
struct PipePair {
  PipePair();
  ~PipePair();
  /// True when both ends are open.
  bool ok() const {
    return client != platform::kInvalidPipe && server != platform::kInvalidPipe;
  }
  /// Closes the server end (the client then sees the peer gone).
  void CloseServer();

  std::string name;
  platform::PipeListener listener;
  platform::PipeHandle client = platform::kInvalidPipe;
  platform::PipeHandle server = platform::kInvalidPipe;
};

/// A pipe name no other test uses at the same time.
std::string UniquePipeName(const std::string& stem);

/// Writes all of `bytes` to `pipe`; false on failure.
bool WriteAll(platform::PipeHandle pipe, const std::string& bytes);

}  // namespace kalmet::testing
