// The update service: messages handled per second with 1 and 50 clients, the
// memory a 2 GiB frame announcement costs, hash + signature check of a
// 200 MB installer beside sha256sum of the same file, and how long another
// client waits for "is_update_needed" while installers of 2 GiB are started
// in a loop (with the real service, its peak memory and its time to stop).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

// Pipe name shared by the in-process server, the spawned service and every client here; both
// fixtures point KALMET_PIPE_DIR at their own temporary folder, so a client reaches whichever
// server that folder holds.
constexpr char kPipe[] = "Kalmet_Updater_Service_CP";

// A pipe server with the real manager and a file registry in a temporary
// folder, inside this process.
class ServerFixture {
 public:
  // The environment values are set before the machine key, manager and server are made, so the
  // registry and pipe land in the temporary folder; a package for version 3.7.10 is registered so
  // the manager holds one when questions arrive.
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
  // The server is stopped and released before the manager it reaches through the handler.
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

// Each iteration sends 500 questions in all, dealt round-robin: with 50 clients, client c sends
// requests c, c+50, c+100 and so on, 10 each; with 1 client one pipe carries all 500. Connections
// open once, before timing, so only message handling is measured.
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
      // Each thread uses only its own pipe and reads each reply before writing the next question,
      // so frames of different clients never interleave on one connection.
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
  // Counted as questions answered, 500 per iteration whatever the client count, so 1 and 50
  // clients compare directly in messages per second.
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  for (auto pipe : pipes) platform::PipeClose(pipe);
}
// Real time, because the work runs on client and server threads rather than on the benchmark
// thread's CPU.
BENCHMARK(BM_MessagesHandled)
    ->Arg(1)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Resident set size of this process in KiB: substr(6) drops "VmRSS:", and stol skips the padding
// and stops at the unit. -1 if the line is absent.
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
  // The server runs in this process, so its reader's allocations show in this process's own VmRSS.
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
    // Read only after the sender's buffer exists, so the sender's copy is not counted as growth.
    const long before = ResidentKib();
    std::size_t done = 0;
    // PipeWrite may take fewer bytes than offered, so sending resumes at done; a failed write ends
    // the send early and the growth is still measured.
    while (done < bytes.size()) {
      std::size_t written = 0;
      if (platform::PipeWrite(pipe, bytes.data() + done, bytes.size() - done,
                              &written) != platform::PipeStatus::kOk) {
        break;
      }
      done += written;
    }
    // The sender's buffer is freed before the second reading so only the reader's growth remains;
    // the 50 ms pause leaves the server time to take in what was sent.
    bytes.clear();
    bytes.shrink_to_fit();
    platform::SleepMillis(50);
    growth = ResidentKib() - before;
    platform::PipeClose(pipe);
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
}
// The argument is the number of payload bytes sent after the header: none, 1 MiB and 16 MiB. One
// iteration each, since growth is a single reading, not a rate.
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

  // Writes 200 blocks of 1 MiB, 200 MiB in all; every 64th byte of a block is set to i + j, so the
  // blocks differ from one another.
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
    // ok is true only if all four commands exit 0, and && stops at the first failure. In order: a
    // self-signed CA key and c.pem, a leaf key and request, the CA signing the leaf with the
    // code-signing extensions of leaf.ext, then a detached DER signature of the installer written
    // beside it as .p7s. Certificates last one day.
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

  // Exit code of the command, or -1 if it could not be started; its stdout pipe is closed only
  // after the wait.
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

// Built on first use and kept for the program's life, so both 200 MB benchmarks share one file and
// the costly setup runs once.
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
  // Signer name and the run's CA file, matching the certificates made by SignedFile.
  platform::TrustPolicy policy{"Kalmet", file.dir + "/c.pem", ""};
  platform::HoldOptions options;
  options.copy_folder = file.dir + "/copies";
  for (auto _ : state) {
    std::string why, digest;
    // Each iteration holds, hashes, then verifies; any failure stops the benchmark with the reason
    // left in why.
    auto held = platform::HoldInstaller(file.path, options, &why);
    if (!held || !held->ComputeSha256(&digest, &why) ||
        !held->VerifySignature(policy, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  // 200 MiB per iteration, the file's size; 200ll keeps the product in 64 bits.
  state.SetBytesProcessed(state.iterations() * 200ll * (1 << 20));
}
BENCHMARK(BM_HoldHashVerify200MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same file hashed by the system's sha256sum, process start included.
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

// ---- The real service while installers of 2 GiB are started in a loop -----

long StatusKib(pid_t pid, const std::string& field) {
  // Same as ResidentKib for any process and field; the field passed includes its colon, and -1
  // means the file or line is absent.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The service binary: $KALMET_BENCH_UPDATER (to measure another build), else
// the one built beside this program.
std::string UpdaterBinary() {
  // Otherwise two levels up from this executable: /b/bench/x gives /b/updater/kalmet-updater.
  // readlink does not terminate the text, so only its n bytes are used.
  if (const char* chosen = std::getenv("KALMET_BENCH_UPDATER")) return chosen;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, n > 0 ? n : 0);
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/updater/kalmet-updater";
}

// kalmet-updater run in a folder of its own, foreground.
class ServiceRun {
 public:
  // The environment is set before fork so the child inherits the pipe, registry and data folders,
  // and settings.conf sits in the data folder it reads. The child's output goes to /dev/null and
  // it exits with 127 if exec fails.
  explicit ServiceRun(const std::string& settings) {
    dir_ = platform::MakeTempFolder("kalmet-updater-loop-bench");
    const std::string data = dir_ + "/data";
    platform::CreateOneDirectory(data);
    platform::CreateOneDirectory(data + "/Kalmet");
    platform::WriteWholeFile(data + "/Kalmet/settings.conf", settings);
    platform::SetEnvironmentValue("KALMET_PIPE_DIR", dir_.c_str());
    platform::SetEnvironmentValue("KALMET_REGISTRY_DIR", dir_.c_str());
    platform::SetEnvironmentValue("XDG_DATA_HOME", data.c_str());
    platform::CreateMachineKey(kUpdaterKey);
    const std::string binary = UpdaterBinary();
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(binary.c_str(), binary.c_str(), "--no-service",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls for up to 500 × 20 ms = 10 s until a connection succeeds; otherwise ready_ stays
    // false.
    for (int i = 0; i < 500; ++i) {
      platform::PipeHandle pipe;
      if (platform::PipeOpen(kPipe, &pipe) == platform::PipeStatus::kOk) {
        platform::PipeClose(pipe);
        ready_ = true;
        break;
      }
      platform::SleepMillis(20);
    }
  }
  ~ServiceRun() {
    // Stops the service unless the benchmark already did, then removes the folder.
    if (pid_ > 0 && !stopped_) Stop();
    RunQuiet({"rm", "-rf", dir_});
  }
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  long PeakKib() const { return StatusKib(pid_, "VmHWM:"); }
  // SIGTERM, then the milliseconds until the process has ended.
  double Stop() {
    const std::uint64_t start = platform::MonotonicNanos();
    kill(pid_, SIGTERM);
    int status = 0;
    // The time includes waiting for the process to end and be reaped.
    waitpid(pid_, &status, 0);
    stopped_ = true;
    return (platform::MonotonicNanos() - start) / 1e6;
  }
  // Same as SignedFile::Run with nothing piped.
  static int RunQuiet(const std::vector<std::string>& argv) {
    platform::ChildProcess child;
    platform::SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    std::string err;
    if (!platform::SpawnProcess(argv, options, &child, &err)) return -1;
    return platform::WaitProcess(&child);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool stopped_ = false;
};

// Answers "is_update_needed" on a new connection; the milliseconds it took,
// or -1.
double QuestionMillis() {
  // The clock starts before connecting, so connection time counts; the reply may take up to 60 s,
  // given as a nanosecond deadline. Any failure gives -1.
  const std::uint64_t start = platform::MonotonicNanos();
  platform::PipeHandle pipe;
  if (platform::PipeOpen(kPipe, &pipe) != platform::PipeStatus::kOk) return -1;
  Json::Value question(Json::objectValue);
  question["type"] = "is_update_needed";
  question["current_version"] = "1.0";
  Json::Value reply;
  const bool ok =
      WriteJsonFrame(pipe, question) &&
      ReadJsonFrame(pipe, &reply, platform::MonotonicNanos() + 60000000000ull);
  platform::PipeClose(pipe);
  return ok ? (platform::MonotonicNanos() - start) / 1e6 : -1;
}

// Four clients start installs of a 2 GiB installer (state.range(0): 0
// sparse, 1 every block allocated) in a loop, with a wrong digest, while
// another asks "is_update_needed" every 100 ms for 15 s. The settings let
// installers of 4 GiB in and put no interval between one account's
// installs: the most one user can make the service do.
void BM_QuestionWhileInstallsLoop(benchmark::State& state) {
  // 0 makes a sparse file with ftruncate, 1 allocates every block with posix_fallocate; 4294967296
  // in the settings is 4 GiB, and 2ll << 30 is 2 GiB.
  const bool real = state.range(0) == 1;
  ServiceRun service(
      "{\"logging\":{\"severity\":\"info\"},\"updater\":{"
      "\"max_installer_bytes\":4294967296,\"install_interval_seconds\":0}}");
  if (!service.ready()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const std::string installer = service.dir() + "/installer.bin";
  {
    const int fd = open(installer.c_str(), O_CREAT | O_WRONLY, 0644);
    const bool made = fd >= 0 && (real ? posix_fallocate(fd, 0, 2ll << 30) == 0
                                       : ftruncate(fd, 2ll << 30) == 0);
    if (fd >= 0) close(fd);
    if (!made) {
      state.SkipWithError("cannot make the 2 GiB installer");
      return;
    }
  }
  std::atomic<bool> done{false};
  std::atomic<int> installs{0};
  std::vector<std::thread> loopers;
  for (int i = 0; i < 4; ++i) {
    // Each looper opens a new connection per attempt and retries after 10 ms when connecting
    // fails; 64 zeros serve as the wrong digest.
    loopers.emplace_back([&] {
      Json::Value announce(Json::objectValue);
      announce["type"] = "new_install_package";
      announce["package_full_path"] = installer;
      announce["package_target_version"] = "9.9";
      announce["package_sha256"] = std::string(64, '0');
      Json::Value install(Json::objectValue);
      install["type"] = "start_update_install";
      while (!done) {
        platform::PipeHandle pipe;
        if (platform::PipeOpen(kPipe, &pipe) != platform::PipeStatus::kOk) {
          platform::SleepMillis(10);
          continue;
        }
        Json::Value reply;
        if (WriteJsonFrame(pipe, announce) && WriteJsonFrame(pipe, install)) {
          // Closed once the install is refused or has failed.
          ReadJsonFrame(pipe, &reply,
                        platform::MonotonicNanos() + 120000000000ull);
          // Counts attempts whose two frames were written, whatever the reply.
          ++installs;
        }
        platform::PipeClose(pipe);
      }
    });
  }
  std::vector<double> waits;
  // One iteration: questions every 100 ms plus their own time for 15 s, about 150 at most.
  for (auto _ : state) {
    const std::uint64_t start = platform::MonotonicNanos();
    while (platform::MonotonicNanos() - start < 15000000000ull) {
      waits.push_back(QuestionMillis());
      platform::SleepMillis(100);
    }
  }
  // Read before Stop, since the process's status file disappears once it is reaped.
  const long peak = service.PeakKib();
  const double stop = service.Stop();
  // The service is stopped first; loopers see done on their next pass.
  done = true;
  for (auto& looper : loopers) looper.join();
  std::sort(waits.begin(), waits.end());
  // After sorting, -1 entries come first, so a negative front means at least one question went
  // unanswered; they also count in the median.
  const bool unanswered = !waits.empty() && waits.front() < 0;
  // The element at size / 2: 150 answers give index 75.
  state.counters["median_ms"] = waits.empty() ? -1 : waits[waits.size() / 2];
  state.counters["worst_ms"] = waits.empty() ? -1 : waits.back();
  state.counters["questions"] = static_cast<double>(waits.size());
  state.counters["unanswered"] = unanswered ? 1 : 0;
  state.counters["install_requests"] = installs.load();
  state.counters["service_peak_KiB"] = static_cast<double>(peak);
  state.counters["stop_ms"] = stop;
}
BENCHMARK(BM_QuestionWhileInstallsLoop)
    ->ArgName("real")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
