// The update service: messages handled per second with 1 and 50 clients, the
// memory a 2 GiB frame announcement costs, and hash + signature check of a
// 200 MB installer beside sha256sum of the same file.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/framing.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "updater/ipc_server.h"
#include "updater/updater_manager.h"
#include "updater/updater_messages.h"
#include "updater/updater_system.h"

namespace kalmet {
namespace {

constexpr char kPipe[] = "Kalmet_Updater_Service_CP";

// A pipe server with the real manager and a file registry in a temporary
// folder, inside this process.
class ServerFixture {
 public:
  ServerFixture() {
    dir_ = platform::MakeTempFolder("kalmet-updater-bench");
    platform::SetEnvironmentValue("KALMET_PIPE_DIR", dir_.c_str());
    platform::SetEnvironmentValue("KALMET_REGISTRY_DIR", dir_.c_str());
    platform::CreateMachineKey(kUpdaterKey);
    manager_ = std::make_unique<UpdaterManager>(MachineUpdaterSystem());
    manager_->NewPackageReadyToInstall("/nowhere", "3.7.10", "x");
    handler_ = std::make_unique<UpdaterMessageHandler>(manager_.get());
    server_ = std::make_unique<IPCServer>(handler_->Delegate());
    IPCServerOptions options;
    options.pipe_name = kPipe;
    server_->Start(options);
  }
  ~ServerFixture() {
    server_->Stop();
    server_.reset();
    manager_.reset();
  }

 private:
  std::string dir_;
  std::unique_ptr<UpdaterManager> manager_;
  std::unique_ptr<UpdaterMessageHandler> handler_;
  std::unique_ptr<IPCServer> server_;
};

void BM_MessagesHandled(benchmark::State& state) {
  ServerFixture fixture;
  const int clients = static_cast<int>(state.range(0));
  std::vector<platform::PipeHandle> pipes(clients, platform::kInvalidPipe);
  for (auto& pipe : pipes) {
    if (platform::PipeOpen(kPipe, &pipe) != platform::PipeStatus::kOk) {
      state.SkipWithError("cannot connect");
      return;
    }
  }
  Json::Value question(Json::objectValue);
  question["type"] = "is_update_needed";
  question["current_version"] = "3.7.2";
  constexpr int kPerIteration = 500;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = c; i < kPerIteration; i += clients) {
          Json::Value reply;
          WriteJsonFrame(pipes[c], question);
          ReadJsonFrame(pipes[c], &reply);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  for (auto pipe : pipes) platform::PipeClose(pipe);
}
BENCHMARK(BM_MessagesHandled)
    ->Arg(1)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A client announces 2^31-1 bytes and sends the first `sent` of them: the
// server's reader holds only what arrived.
void BM_HugeAnnouncementMemory(benchmark::State& state) {
  ServerFixture fixture;
  const std::size_t sent = static_cast<std::size_t>(state.range(0));
  long growth = 0;
  for (auto _ : state) {
    platform::PipeHandle pipe;
    if (platform::PipeOpen(kPipe, &pipe) != platform::PipeStatus::kOk) {
      state.SkipWithError("cannot connect");
      return;
    }
    // The sender's own buffer is made first so that only the reader's
    // growth is counted.
    std::string bytes =
        std::string("\xff\xff\xff\x7f", 4) + std::string(sent, 'x');
    const long before = ResidentKib();
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t written = 0;
      if (platform::PipeWrite(pipe, bytes.data() + done, bytes.size() - done,
                              &written) != platform::PipeStatus::kOk) {
        break;
      }
      done += written;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    platform::SleepMillis(50);
    growth = ResidentKib() - before;
    platform::PipeClose(pipe);
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_HugeAnnouncementMemory)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Iterations(1)
    ->UseRealTime();

// A 200 MB installer with a detached signature by "Kalmet" under a CA made
// for the run.
struct SignedFile {
  std::string dir;
  std::string path;
  bool ok = false;

  SignedFile() {
    dir = platform::MakeTempFolder("kalmet-hash-bench");
    path = dir + "/installer.bin";
    {
      std::ofstream out(path, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int i = 0; i < 200; ++i) {
        for (std::size_t j = 0; j < block.size(); j += 64) {
          block[j] = static_cast<char>(i + j);
        }
        out.write(block.data(), block.size());
      }
    }
    // A CA, and under it a signer for code signing, as real installers have.
    {
      std::ofstream ext(dir + "/leaf.ext");
      ext << "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=codeSigning\n";
    }
    ok = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/ca.key", "-out", dir + "/c.pem", "-subj",
              "/CN=Kalmet bench CA", "-days", "1"}) == 0 &&
         Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/k.pem", "-out", dir + "/leaf.csr", "-subj",
              "/CN=Kalmet"}) == 0 &&
         Run({"openssl", "x509", "-req", "-in", dir + "/leaf.csr", "-CA",
              dir + "/c.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial",
              "-days", "1", "-extfile", dir + "/leaf.ext", "-out",
              dir + "/leaf.pem"}) == 0 &&
         Run({"openssl", "cms", "-sign", "-binary", "-in", path, "-signer",
              dir + "/leaf.pem", "-inkey", dir + "/k.pem", "-outform", "DER",
              "-out", path + ".p7s"}) == 0;
  }

  static int Run(const std::vector<std::string>& argv) {
    platform::ChildProcess child;
    platform::SpawnOptions options;
    options.pipe_stdin = options.pipe_stderr = false;
    // Kept apart from the report; one line fits in the pipe.
    options.pipe_stdout = true;
    std::string err;
    if (!platform::SpawnProcess(argv, options, &child, &err)) return -1;
    int code = platform::WaitProcess(&child);
    platform::PipeClose(child.stdout_pipe);
    return code;
  }
};

SignedFile& File() {
  static SignedFile* file = new SignedFile;
  return *file;
}

void BM_HoldHashVerify200MB(benchmark::State& state) {
  SignedFile& file = File();
  if (!file.ok) {
    state.SkipWithError("cannot make the signed file");
    return;
  }
  platform::TrustPolicy policy{"Kalmet", file.dir + "/c.pem", ""};
  platform::HoldOptions options;
  options.copy_folder = file.dir + "/copies";
  for (auto _ : state) {
    std::string why, digest;
    auto held = platform::HoldInstaller(file.path, options, &why);
    if (!held || !held->ComputeSha256(&digest, &why) ||
        !held->VerifySignature(policy, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 200ll * (1 << 20));
}
BENCHMARK(BM_HoldHashVerify200MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256sum200MB(benchmark::State& state) {
  SignedFile& file = File();
  if (!file.ok) {
    state.SkipWithError("cannot make the signed file");
    return;
  }
  for (auto _ : state) {
    if (SignedFile::Run({"sha256sum", file.path}) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 200ll * (1 << 20));
}
BENCHMARK(BM_Sha256sum200MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
