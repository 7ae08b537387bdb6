// For end-to-end tests: the real kalmet-updater started in a private sandbox
// (pipe folder, registry folder, settings and log folder), and a client that
// talks frames to it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/framing.h"
#include "json/json_util.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "tests/child_runner.h"
#include "updater/updater_manager.h"

namespace kalmet::testing {

inline constexpr char kUpdaterPipe[] = "Kalmet_Updater_Service_CP";

/// A client end of the updater pipe.
class FrameClient {
 public:
  FrameClient() = default;
  ~FrameClient() { Close(); }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  /// Connects, retrying for up to 10 seconds while the service starts.
  bool Connect() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      platform::PipeStatus status = platform::PipeOpen(kUpdaterPipe, &pipe_);
      if (status == platform::PipeStatus::kOk) return true;
      platform::SleepMillis(20);
    }
    return false;
  }
  bool Send(const Json::Value& message) {
    return WriteJsonFrame(pipe_, message);
  }
  bool SendText(const std::string& text) {
    return WriteFrame(pipe_, text.data(), text.size());
  }
  bool SendBytes(const std::string& bytes) {
    std::size_t written = 0;
    return platform::PipeWrite(pipe_, bytes.data(), bytes.size(), &written) ==
               platform::PipeStatus::kOk &&
           written == bytes.size();
  }
  /// Reads one JSON message within `timeout_ms`.
  bool Read(Json::Value* message, int timeout_ms = 10000) {
    return ReadJsonFrame(pipe_, message, Deadline(timeout_ms));
  }
  /// Whether the service closed the connection (rather than stayed silent)
  /// within `timeout_ms`.
  bool ClosedByPeer(int timeout_ms = 10000) {
    std::vector<std::uint8_t> payload;
    bool timed_out = false;
    return !ReadFrame(pipe_, &payload, Deadline(timeout_ms), &timed_out) &&
           !timed_out;
  }
  void Close() {
    if (pipe_ != platform::kInvalidPipe) platform::PipeClose(pipe_);
    pipe_ = platform::kInvalidPipe;
  }

 private:
  static std::uint64_t Deadline(int timeout_ms) {
    return platform::MonotonicNanos() +
           static_cast<std::uint64_t>(timeout_ms) * 1000000u;
  }
  platform::PipeHandle pipe_ = platform::kInvalidPipe;
};

/// A sandbox for one service run. POSIX: its own pipe folder, registry folder
/// and XDG_DATA_HOME. Windows: the real registry key (emptied), and
/// LOCALAPPDATA in the sandbox.
class UpdaterSandbox {
 public:
  UpdaterSandbox() {
    root_ = platform::MakeTempFolder("kalmet-updater-e2e");
    const char sep = platform::PathSeparator();
    pipe_dir_ = root_ + sep + "pipe";
    registry_dir_ = root_ + sep + "registry";
    data_dir_ = root_ + sep + "data";
    for (const std::string& dir :
         {pipe_dir_, registry_dir_, data_dir_, data_dir_ + sep + "Kalmet"}) {
      platform::CreateOneDirectory(dir);
    }
    // This process finds the same pipe and registry as the service.
    platform::SetEnvironmentValue("KALMET_PIPE_DIR", pipe_dir_.c_str());
    platform::SetEnvironmentValue("KALMET_REGISTRY_DIR", registry_dir_.c_str());
    platform::DeleteMachineKey(kUpdaterKey);
    EXPECT_EQ(platform::CreateMachineKey(kUpdaterKey), platform::kRegOk);
    WriteSettings("");
  }

  ~UpdaterSandbox() {
    if (running_) Finish(5000);
  }

  /// Writes settings.conf: sensitive logging plus the given "updater" members
  /// (a JSON object's inside, may be empty).
  void WriteSettings(const std::string& updater_members) {
    const std::string text =
        "{\"logging\":{\"severity\":\"sensitive\"},\"updater\":{" +
        updater_members + "}}";
    ASSERT_TRUE(platform::WriteWholeFile(SettingsPath(), text));
  }

  std::vector<std::string> Env() const {
    return {"KALMET_PIPE_DIR=" + pipe_dir_,
            "KALMET_REGISTRY_DIR=" + registry_dir_,
            "XDG_DATA_HOME=" + data_dir_, "LOCALAPPDATA=" + data_dir_};
  }

  /// Starts the service with `args` and waits until it serves the pipe.
  bool Start(const std::vector<std::string> args = {"--no-service"},
             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {KALMET_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (!child_.Start(argv, env)) return false;
    running_ = true;
    return WaitForLog("Updater ready");
  }

  /// Waits for the service to end and returns its result.
  RunResult Finish(int timeout_ms = 15000) {
    running_ = false;
    return child_.Wait(timeout_ms);
  }

  /// Asks the service to stop over the pipe and waits for its end.
  RunResult StopService() {
    FrameClient client;
    EXPECT_TRUE(client.Connect());
    Json::Value stop;
    stop["type"] = "stop_service";
    EXPECT_TRUE(client.Send(stop));
    // No reply without "need_reply": the next thing is the close at stop.
    EXPECT_TRUE(client.ClosedByPeer());
    return Finish();
  }

  /// Everything in the log files so far.
  std::string LogText() const {
    const std::string folder = data_dir_ + platform::PathSeparator() +
                               "Kalmet" + platform::PathSeparator() + "Logs" +
                               platform::PathSeparator();
    std::vector<std::string> names;
    platform::ListFiles(folder, "KALMET_UPDATER_", ".log", &names);
    std::string text;
    for (const std::string& name : names) {
      std::string content;
      platform::ReadWholeFile(folder + name, &content);
      text += content;
    }
    return text;
  }

  /// Waits up to 10 seconds for `text` to appear in the log.
  bool WaitForLog(const std::string& text, int timeout_ms = 10000) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (LogText().find(text) != std::string::npos) return true;
      platform::SleepMillis(20);
    }
    return false;
  }

  /// "PendingUpdate" as stored; 99 when it cannot be read.
  std::uint32_t Pending() const {
    std::unique_ptr<platform::Registry> registry = platform::MachineRegistry();
    std::unique_ptr<platform::RegistryKey> key;
    std::uint32_t value = 99;
    if (registry->Open(kUpdaterKey, platform::RegAccess::kRead, &key) ==
        platform::kRegOk) {
      key->GetDword("PendingUpdate", &value);
    }
    return value;
  }

  /// Writes a string value as an installer of the product would.
  void SetString(const std::string& name, const std::string& value) {
    std::unique_ptr<platform::Registry> registry = platform::MachineRegistry();
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(registry->Open(kUpdaterKey, platform::RegAccess::kWrite, &key),
              platform::kRegOk);
    ASSERT_EQ(key->SetString(name, value), platform::kRegOk);
  }

  std::string SettingsPath() const {
    return data_dir_ + platform::PathSeparator() + "Kalmet" +
           platform::PathSeparator() + "settings.conf";
  }
  const std::string& root() const { return root_; }
  const std::string& pipe_dir() const { return pipe_dir_; }
  Child& child() { return child_; }

 private:
  std::string root_, pipe_dir_, registry_dir_, data_dir_;
  Child child_;
  bool running_ = false;
};

/// Builds a message from a type and string members.
inline Json::Value Message(
    const std::string& type,
    const std::vector<std::pair<std::string, std::string>>& members = {}) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  for (const auto& member : members) message[member.first] = member.second;
  return message;
}

}  // namespace kalmet::testing
