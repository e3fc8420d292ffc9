// One release file of 256 MiB fetched from the local test model service and
// verified as an install does it (streamed to disk with the size cap and the
// running digest, then checked by the store), beside the two costs it should
// not exceed together: a plain copy of the file (cp) and sha256sum of it.
//
//   build/bench/delivery/delivery_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bootstrap/core/delivery_client.h"
#include "bootstrap/core/file_digest.h"
#include "bootstrap/core/model_store.h"
#include "testing/model_service/model_service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvant;

// 256 shifted left by 20 is 268,435,456 bytes, written below as 256 blocks of 1 MiB.
constexpr std::int64_t kFileBytes = 256LL << 20;

// Builds the shared fixture: a folder holding a file of random bytes, a model service serving it,
// and a one-file release descriptor whose size and SHA-256 come from that file. The destructor
// stops the service, then deletes the folder.
struct Setup {
  fs::path folder;
  fs::path source;  // the file the service serves
  std::unique_ptr<test_service::ModelServiceProcess> service;
  ReleaseDescriptor descriptor;

  Setup() {
    std::random_device device;
    folder = fs::temp_directory_path() / ("orvant-delivery-bench-" + std::to_string(device()));
    fs::create_directories(folder / "service" / "files" / "r1");
    source = folder / "service" / "files" / "r1" / "v25_mptask_encoder.onnx.enc";
    // A fixed seed gives the same file contents on every run.
    std::mt19937_64 random(7);
    // One 1 MiB buffer of 131,072 64-bit words, refilled before each write.
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    {
      std::ofstream out(source, std::ios::binary);
      for (std::int64_t written = 0; written < kFileBytes; written += 1 << 20) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      }
    }
    service = std::make_unique<test_service::ModelServiceProcess>(test_service::ModelServiceOptions(folder / "service"));
    ReleaseFile file;
    file.role = ReleaseFileRole::encoder;
    file.sizeBytes = kFileBytes;
    // The expected digest is taken from the written file, so the download is checked against
    // exactly what the service serves.
    file.sha256 = FileDigest::sha256(source);
    file.downloadURL = service->baseURL() + "/files/r1/v25_mptask_encoder.onnx.enc";
    descriptor.releaseId = "r1";
    descriptor.modelId = "m1";
    descriptor.files = {file};
  }

  ~Setup() {
    service.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// A function-local static builds the fixture on first use, so all three benchmarks share one file
// and one service, and it is destroyed at exit.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Runs a command in a forked child with stdout sent to /dev/null and returns the raw waitpid
// status, which is 0 only when the command exited with code 0.
int runQuietly(const std::vector<std::string>& words) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Setup& s = setup();
  DeliveryClient client(s.service->baseURL(), 20);
  ModelStore store(s.folder / "support", s.folder / "no-archive-tool");
  const fs::path staging = s.folder / "staging";
  for (auto _ : state) {
    const DownloadResult result =
        client.download(s.descriptor.files[0], staging / "v25_mptask_encoder.onnx.enc");
    // A short or mismatched download ends the benchmark with an error instead of timing a wrong
    // result.
    if (result.bytes != kFileBytes || result.sha256 != s.descriptor.files[0].sha256) {
      state.SkipWithError("download differs");
      break;
    }
    store.verify(s.descriptor, staging);
    // Removing the staged file stays outside the timing, so each iteration downloads into an empty
    // staging folder.
    state.PauseTiming();
    fs::remove_all(staging);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_PlainCopy(benchmark::State& state) {
  Setup& s = setup();
  const fs::path copy = s.folder / "copy.bin";
  for (auto _ : state) {
    if (runQuietly({"cp", s.source.string(), copy.string()}) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_Sha256sum(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (runQuietly({"sha256sum", s.source.string()}) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Real time is used because cp and sha256sum run in child processes, whose work does not show in
// this process's CPU time.
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
