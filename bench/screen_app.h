// A meeting application for screen benchmarks: serves get_screen
// conversations on the control pipe (hello, the "screen" reply, the pixel
// frame) until it is destroyed.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "control/control_client.h"
#include "control/framing.h"
#include "platform/pipe.h"
#include "tests/fake_app.h"

namespace kalmet {

// Each accepted connection gets two fixed replies, with ids "1" and "2" whatever the requests
// hold. The second reply carries the frame size and is followed at once by the raw pixel frame.
class ScreenApp {
 public:
  ScreenApp(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
            std::uint32_t height)
      : pixels_(pixels), width_(width), height_(height) {}
  // The listener is opened before the thread starts. If Listen fails, no thread exists, and the
  // destructor's join is skipped.
  bool Start() {
    testing::UsePrivatePipeFolder();
    if (listener_.Listen(ControlPipeName(), platform::PipeListenOptions()) !=
        platform::PipeStatus::kOk) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // The listener is closed before the join, because Serve leaves its loop only when Accept stops
  // returning kOk.
  ~ScreenApp() {
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Serve() {
    platform::PipeHandle pipe;
    while (listener_.Accept(&pipe) == platform::PipeStatus::kOk) {
      Json::Value request;
      if (ReadJsonFrame(pipe, &request)) {
        Json::Value reply(Json::objectValue);
        reply["id"] = "1";
        reply["ok"] = true;
        reply["result"]["protocol"] = 1;
        reply["result"]["access"] = "allowed";
        WriteJsonFrame(pipe, reply);
      }
      // If the first read fails, this read is still tried. The pixel frame is sent only after a
      // second request frame arrives.
      if (ReadJsonFrame(pipe, &request)) {
        Json::Value reply(Json::objectValue);
        reply["id"] = "2";
        reply["ok"] = true;
        reply["result"]["width"] = width_;
        reply["result"]["height"] = height_;
        reply["result"]["participant"] = "p1";
        WriteJsonFrame(pipe, reply);
        WriteFrame(pipe, pixels_.data(), pixels_.size());
      }
      // The server end is closed only after the client's side has ended the conversation. Any
      // frame that arrives here is discarded.
      std::vector<std::uint8_t> rest;
      ReadFrame(pipe, &rest);  // until the tool closes
      platform::PipeServerClose(pipe);
    }
  }
  // A reference, so the caller's vector must outlive this object and must not change while it
  // serves.
  const std::vector<std::uint8_t>& pixels_;
  const std::uint32_t width_, height_;
  platform::PipeListener listener_;
  std::thread thread_;
};

}  // namespace kalmet
