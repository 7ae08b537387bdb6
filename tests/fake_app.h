// A scripted stand-in for the meeting application: it serves the control pipe
// and plays one script per client connection, checking each request exactly.
//
// A script is a JSON array of connections; a connection is an array of steps,
// each an object with one of these members:
//   {"hello": {...}}       expect the tool's hello (id "1") and answer it with
//                          ok, protocol 1, app_version "9.1.0" and the given
//                          members merged into "result"
//   {"expect": value}      read one JSON frame; its bytes must be exactly the
//                          pipe form of `value` followed by NUL (a string
//                          value is taken as the expected JSON text itself)
//   {"send": value}        write `value` as one JSON frame
//   {"raw_hex": "..."}     write these bytes as they are (no framing)
//   {"frame_hex": "..."}   write these bytes as one raw frame
//   {"frame_size": n, "fill": b}  write one raw frame of n bytes of value b
//   {"frame_part": n, "size": s, "fill": b}  write only the first n bytes
//                          (4-byte length prefix included) of a frame of s
//                          bytes of value b
//   {"say": text}          print text and a line feed on standard output
//   {"sleep_ms": n}        wait
//   {"wait_for_file": p}   wait until the file p exists (at most 20 s)
//   {"close": true}        close the connection now
//   {"expect_closed": true} wait until the tool closes its end
// After the last step of a connection the fake app waits for the tool to close
// its end (at most 20 s) so that nothing it still reads is cut off.
#pragma once

#include <json/json.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace kalmet::testing {

/// The fake meeting application.
class FakeApp {
 public:
  FakeApp() = default;
  ~FakeApp();

  /// Starts serving the control pipe (in the folder of $KALMET_PIPE_DIR) and
  /// playing `script` in a background thread. False when the pipe cannot be
  /// served.
  bool Start(const Json::Value& script, std::string* err = nullptr);
  /// Stops serving and returns the mismatches seen, empty when the tool did
  /// exactly what the script expected.
  std::vector<std::string> Finish();
  /// Number of connections accepted so far.
  int connections() const;

 private:
  void Serve();
  void PlayConnection(platform::PipeHandle pipe, const Json::Value& steps,
                      int index);
  void Fail(const std::string& what);

  Json::Value script_;
  platform::PipeListener listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
  int connections_ = 0;
  bool finished_ = false;
};

/// The request the tool sends as hello: {"args":{...},"cmd":"hello",...}.
Json::Value HelloRequest();
/// A request envelope as the tool builds it.
Json::Value RequestEnvelope(const std::string& id, const std::string& command,
                            const Json::Value& args);

/// Makes a fresh private folder for sockets and points $KALMET_PIPE_DIR at
/// it (and $XDG_RUNTIME_DIR away from the real one). Returns the folder.
std::string UsePrivatePipeFolder();

}  // namespace kalmet::testing
