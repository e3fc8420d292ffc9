// What the runner's own work costs per frame: `CoreMLGazeRunner::predict`
// (input copies, feature window, lock, output reads) beside the same two
// model runs made directly with ONNX Runtime on prepared tensors, with the
// session settings of the "all" compute units. The goal is at most 10% on
// top of the bare runs.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "engine/core/coreml_gaze_runner.h"

namespace {

const std::string kModels = ORVANT_BENCH_MODELS;

// Builds one fixed frame so both benchmarks time the same input: each eye holds 49152 = 3×128×128
// floats (the {1, 3, 128, 128} shape below), the face grid 625 = 25×25, then 24 landmark and 11
// context values, all filled with repeatable patterns.
orvant::GazeFrameTensors sampleFrame() {
  orvant::GazeFrameTensors t{std::vector<float>(49152), std::vector<float>(49152), std::vector<float>(625),
                             std::vector<float>(24), std::vector<float>(11)};
  for (size_t i = 0; i < t.leftEye.size(); ++i) {
    t.leftEye[i] = static_cast<float>(i % 97) / 50.0f - 1.0f;
    t.rightEye[i] = static_cast<float>(i % 89) / 45.0f - 1.0f;
  }
  // i / 25 is the grid row, so rows 7 to 17 are set: i = 175 (row 7) gives 1, i = 174 (row 6)
  // gives 0.
  for (size_t i = 0; i < t.faceGrid.size(); ++i) t.faceGrid[i] = (i / 25 > 6 && i / 25 < 18) ? 1.0f : 0.0f;
  for (size_t i = 0; i < t.landmarks.size(); ++i) t.landmarks[i] = 0.01f * static_cast<float>(i);
  for (size_t i = 0; i < t.contexts.size(); ++i) t.contexts[i] = 0.05f * static_cast<float>(i);
  return t;
}

// The runner is built before the loop, so model loading is left out and each iteration times one
// predict call.
void BM_RunnerPredict(benchmark::State& state) {
  orvant::CoreMLGazeRunner runner(kModels + "/v25_mptask_encoder.mlmodelc", kModels + "/v25_mptask_gru_head.mlmodelc");
  const orvant::GazeFrameTensors frame = sampleFrame();
  for (auto _ : state) benchmark::DoNotOptimize(runner.predict(frame));
}
// Real time rather than CPU time, and at least 2 s of runs, so the figure is wall time per frame
// comparable with the bare runs.
BENCHMARK(BM_RunnerPredict)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// One intra-op and one inter-op thread with full graph optimisation, so the two benchmarks differ
// only by the runner's own work.
void BM_BareOnnxRuntimeRuns(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "bench");
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session encoder(env, (kModels + "/v25_mptask_encoder.mlmodelc/model.onnx").c_str(), options);
  Ort::Session head(env, (kModels + "/v25_mptask_gru_head.mlmodelc/model.onnx").c_str(), options);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);

  orvant::GazeFrameTensors frame = sampleFrame();
  const std::array<int64_t, 4> eye = {1, 3, 128, 128}, grid = {1, 1, 25, 25};
  const std::array<int64_t, 2> landmarks = {1, 24}, contexts = {1, 11};
  // The tensors wrap the frame's vectors rather than owning data, so `frame` must stay alive and
  // unchanged for the whole loop.
  std::vector<Ort::Value> encoderInputs;
  encoderInputs.push_back(
      Ort::Value::CreateTensor<float>(cpu, frame.leftEye.data(), frame.leftEye.size(), eye.data(), 4));
  encoderInputs.push_back(
      Ort::Value::CreateTensor<float>(cpu, frame.rightEye.data(), frame.rightEye.size(), eye.data(), 4));
  encoderInputs.push_back(
      Ort::Value::CreateTensor<float>(cpu, frame.faceGrid.data(), frame.faceGrid.size(), grid.data(), 4));
  encoderInputs.push_back(
      Ort::Value::CreateTensor<float>(cpu, frame.landmarks.data(), frame.landmarks.size(), landmarks.data(), 2));
  encoderInputs.push_back(
      Ort::Value::CreateTensor<float>(cpu, frame.contexts.data(), frame.contexts.size(), contexts.data(), 2));
  // Input names are in alphabetical order, so the tensors are moved into `ordered` to match:
  // contexts (4), face_grid (2), landmarks (3), left_eye (0), right_eye (1).
  const char* encoderInputNames[] = {"contexts", "face_grid", "landmarks", "left_eye", "right_eye"};
  std::vector<Ort::Value> ordered;
  ordered.push_back(std::move(encoderInputs[4]));
  ordered.push_back(std::move(encoderInputs[2]));
  ordered.push_back(std::move(encoderInputs[3]));
  ordered.push_back(std::move(encoderInputs[0]));
  ordered.push_back(std::move(encoderInputs[1]));
  const char* encoderOutputNames[] = {"feature"};

  // The head reads this constant window of 7 features of 192, built once; the encoder's output is
  // never passed to it.
  std::vector<float> window(7 * 192, 0.1f);
  const std::array<int64_t, 3> windowShape = {1, 7, 192};
  Ort::Value headInput = Ort::Value::CreateTensor<float>(cpu, window.data(), window.size(), windowShape.data(), 3);
  const char* headInputNames[] = {"features"};
  const char* headOutputNames[] = {"gaze_xy"};

  for (auto _ : state) {
    auto feature =
        encoder.Run(Ort::RunOptions{nullptr}, encoderInputNames, ordered.data(), ordered.size(), encoderOutputNames, 1);
    auto gaze = head.Run(Ort::RunOptions{nullptr}, headInputNames, &headInput, 1, headOutputNames, 1);
    // Reading the first output value keeps the head run from being optimised away.
    benchmark::DoNotOptimize(gaze[0].GetTensorData<float>()[0]);
  }
}
BENCHMARK(BM_BareOnnxRuntimeRuns)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
