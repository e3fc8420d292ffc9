// Cost of one gaze event: the streaming provider's nextEvent on a new
// 1920x1080 camera frame holding the test portrait, beside the sum of the two
// stages it runs, each measured alone on the same frame. What nextEvent adds
// (frame hand-over under the camera's lock, the event record) should stay
// within 10 % of that sum. All networks run on one thread, so
// 1000 / (nextEvent milliseconds) is the frame rate one core sustains.
//
//   taskset -c 0 build/bench/engine/engine_bench
//
// BM_NextEvent: deliver a frame to the synthetic camera, then nextEvent; its
//   inference_ms counter is the models' share, as the events report it.
// BM_VisionProcess: NativeVision::process on the frame (landmarker, crops...).
// BM_RunnerPredict: CoreMLGazeRunner::predict on that frame's tensors.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/app/coreml_gaze_provider.h"
#include "engine/app/tests/portrait_frame.h"
#include "platform/capture/synthetic_capture.h"

namespace {

using namespace orvant;

const std::string kResources = ORVANT_BENCH_BUNDLE_RESOURCES;
constexpr int64_t kFrameMs = 33;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<PixelBuffer> frame() {
  static const std::shared_ptr<PixelBuffer> portrait = [] {
    setenv("ORVANT_CACHE", ORVANT_BENCH_CACHE, /*overwrite=*/0);
    try {
      return testing::portraitFrame();
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }();
  return portrait;
}

void BM_NextEvent(benchmark::State& state) {
  auto camera = std::make_shared<SyntheticCaptureSystem>();
  CoreMLGazeProvider provider(0, kResources + "/libtorvane.so", kResources + "/face_landmarker.task",
                              kResources + "/models/coreml/v25_mptask_encoder.mlmodelc",
                              kResources + "/models/coreml/v25_mptask_gru_head.mlmodelc", camera);
  provider.startCamera();
  provider.beginStreaming();
  int64_t time = 0;
  double inferenceMs = 0;
  for (auto _ : state) {
    camera->deliver(frame(), {std::chrono::milliseconds(time += kFrameMs), /*valid=*/true});
    const nlohmann::json event = provider.nextEvent();
    if (event["type"] != "gaze") fail("expected a gaze event, got " + event.dump());
    inferenceMs += event["inference_ms"].get<double>();
  }
  // The gaze models' own time inside each event, as the event reports it.
  state.counters["inference_ms"] = benchmark::Counter(inferenceMs, benchmark::Counter::kAvgIterations);
}

void BM_VisionProcess(benchmark::State& state) {
  NativeVision vision(kResources + "/libtorvane.so", kResources + "/face_landmarker.task");
  int64_t time = 0;
  for (auto _ : state) {
    auto tensors = vision.process(*frame(), time += kFrameMs);
    if (!tensors) fail("no face in the benchmark frame");
    benchmark::DoNotOptimize(tensors);
  }
}

void BM_RunnerPredict(benchmark::State& state) {
  NativeVision vision(kResources + "/libtorvane.so", kResources + "/face_landmarker.task");
  const auto tensors = vision.process(*frame(), 0);
  if (!tensors) fail("no face in the benchmark frame");
  CoreMLGazeRunner runner(kResources + "/models/coreml/v25_mptask_encoder.mlmodelc",
                          kResources + "/models/coreml/v25_mptask_gru_head.mlmodelc");
  for (auto _ : state) benchmark::DoNotOptimize(runner.predict(*tensors));
}

BENCHMARK(BM_NextEvent)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_VisionProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RunnerPredict)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Prints the usual table, then the provider's share and the frame rate.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        cpuMs_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double next = cpuMs_["BM_NextEvent"];
    const double stages = cpuMs_["BM_VisionProcess"] + cpuMs_["BM_RunnerPredict"];
    if (next <= 0 || stages <= 0) return;
    std::printf("nextEvent %.3f ms, stages alone %.3f ms: provider overhead %+.1f %% (goal at most 10 %%)\n", next,
                stages, 100.0 * (next - stages) / stages);
    std::printf("one core sustains %.1f frames per second\n", 1000.0 / next);
  }

 private:
  std::map<std::string, double> cpuMs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
