// Cost of the update service's log statements: one below the threshold, and
// sustained logging (built, queued, written to the file and flushed) from one
// and from four threads, as the service's own lines and as lines a client
// causes (charged to that client's account).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "logging/logging_utils.h"
#include "platform/files.h"
#include "tests/fake_logging_env.h"

namespace kalmet {
namespace {

namespace fs = std::filesystem;

// A process-wide logger at "warning" in a temporary folder; its console echo
// is discarded so that only the logger itself is measured. Its day cap is far
// above what a run writes: lines past the cap cost nothing and would flatter
// the figures.
class BenchLogger {
 public:
  BenchLogger() {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              ("kalmet_logging_bench_" + std::to_string(random()));
    fs::create_directories(folder_ / "Kalmet");
    const std::string settings_folder =
        (folder_ / "Kalmet").string() + platform::PathSeparator();
    platform::WriteWholeFile(settings_folder + "settings.conf",
                             R"({"logging": {"severity": "warning", )"
                             R"("maximum_file_bytes": 68719476736}})");
    auto env = std::make_unique<FakeLoggingEnv>(settings_folder);
    env->discard_console = true;
    logger_ = LoggingUtils::CreateInstance(std::move(env));
  }
  ~BenchLogger() {
    LoggingUtils::DestroyInstance();
    std::error_code error;
    fs::remove_all(folder_, error);
  }
  LoggingUtils* logger() { return logger_; }

 private:
  fs::path folder_;
  LoggingUtils* logger_ = nullptr;
};

BenchLogger& Shared() {
  static BenchLogger* bench = new BenchLogger();  // lives until exit
  return *bench;
}

void BM_StatementBelowThreshold(benchmark::State& state) {
  Shared();
  int value = 7;
  for (auto _ : state) {
    KALMET_LOG(kVerbose, "UpdaterManager: create " << value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StatementBelowThreshold);

// Each iteration logs kBatch lines and waits until they are in the file, so
// the rate is what the writer sustains, not how fast the queue grows.
void BM_SustainedLogging(benchmark::State& state) {
  constexpr int kBatch = 2000;
  LoggingUtils* logger = Shared().logger();
  const int thread = state.thread_index();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      KALMET_LOG(kWarning, "IPCServer thread " << thread << " message " << i
                                               << " of a typical length");
    }
    logger->Flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SustainedLogging)->Threads(1)->Threads(4)->UseRealTime();

// The same with every line caused by a client: each thread serves an account
// of its own, whose budget the writer charges.
void BM_SustainedClientLogging(benchmark::State& state) {
  constexpr int kBatch = 2000;
  LoggingUtils* logger = Shared().logger();
  const int thread = state.thread_index();
  ScopedLogAccount account(static_cast<std::uint32_t>(1000 + thread));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      KALMET_LOG(kWarning, "IPCServer thread " << thread << " message " << i
                                               << " of a typical length");
    }
    logger->Flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SustainedClientLogging)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace kalmet

BENCHMARK_MAIN();
