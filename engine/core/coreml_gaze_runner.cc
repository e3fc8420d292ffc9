#include "engine/core/coreml_gaze_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <semaphore>

namespace orvant {

namespace fs = std::filesystem;

namespace {

struct ComputeUnitChoice {
  MLComputeUnits units;
  const char* label;
};

// Tried in this order; the first under which both models load wins.
constexpr ComputeUnitChoice kComputeUnitTable[] = {
    {MLComputeUnits::all, "coreml_all"},
    {MLComputeUnits::cpuAndGPU, "coreml_cpu_gpu"},
    {MLComputeUnits::cpuOnly, "coreml_cpu"},
};

// A 32-bit float multi-array input of `shape`, filled by `fill` before each use.
MLFeatureValue multiArray(std::vector<int64_t> shape) {
  return {std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32)};
}

// Copies `values` in order into the input `name`. The callers pass as many
// values as the array's shape has elements.
void fill(MLFeatureProvider& inputs, const char* name, const std::vector<float>& values) {
  std::memcpy(inputs.at(name).multiArray->dataPointer(), values.data(), values.size() * sizeof(float));
}

// Every element by its linear index as a 32-bit float, whatever the element type.
std::vector<float> floats(const MLMultiArray& array) {
  std::vector<float> values(array.count());
  for (size_t i = 0; i < values.size(); ++i) values[i] = array.floatValue(i);
  return values;
}

// The smaller of the value and 1 (NaN gives 1), then 0 when below 0.
double clampUnit(float value) {
  const double wide = value;
  const double capped = std::isnan(wide) ? 1.0 : std::min(wide, 1.0);
  return capped < 0 ? 0.0 : capped;
}

fs::path withoutTrailingSeparator(const fs::path& location) {
  return location.has_filename() ? location : location.parent_path();
}

// Loads one model, compiling a source first. The load completes on a thread of
// the model runtime; its outcome is stored under a lock of its own and the
// caller waits for it on a semaphore, without a time limit.
std::shared_ptr<MLModel> loadModel(const fs::path& location, const MLModelConfiguration& configuration) {
  const fs::path source = withoutTrailingSeparator(location);
  const std::string extension = source.extension().string();
  const bool compile = extension == ".mlpackage" || extension == ".mlmodel";
  const fs::path compiled = compile ? MLModel::compileModel(source) : location;

  struct Outcome {
    std::mutex lock;
    bool stored = false;
    std::shared_ptr<MLModel> model;
    std::exception_ptr error;
    std::binary_semaphore done{0};
  };
  auto outcome = std::make_shared<Outcome>();
  MLModel::load(compiled, configuration, [outcome](std::shared_ptr<MLModel> model, std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(outcome->lock);
      outcome->stored = true;
      outcome->model = std::move(model);
      outcome->error = error;
    }
    outcome->done.release();
  });
  outcome->done.acquire();
  // The runtime has read the compiled copy into memory; it is not needed again.
  if (compile) MLModel::removeCompiledModel(compiled);

  std::lock_guard<std::mutex> guard(outcome->lock);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->stored || !outcome->model) throw GazeFrameError::missingModelOutput("model_load_result");
  return outcome->model;
}

}  // namespace

CoreMLGazeRunner::CoreMLGazeRunner(const fs::path& encoderURL, const fs::path& headURL)
    : window_(kWindowLength, kFeatureWidth) {
  encoderInputs_.emplace("left_eye", multiArray({1, 3, 128, 128}));
  encoderInputs_.emplace("right_eye", multiArray({1, 3, 128, 128}));
  encoderInputs_.emplace("face_grid", multiArray({1, 1, 25, 25}));
  encoderInputs_.emplace("landmarks", multiArray({1, 24}));
  encoderInputs_.emplace("contexts", multiArray({1, 11}));
  headInputs_.emplace("features", multiArray({1, kWindowLength, kFeatureWidth}));
  std::exception_ptr lastError;
  for (const ComputeUnitChoice& choice : kComputeUnitTable) {
    MLModelConfiguration configuration;
    configuration.computeUnits = choice.units;
    std::shared_ptr<MLModel> encoder;
    try {
      encoder = loadModel(encoderURL, configuration);
    } catch (...) {
      lastError = std::current_exception();
      continue;
    }
    std::shared_ptr<MLModel> head;
    try {
      head = loadModel(headURL, configuration);
    } catch (...) {
      // The encoder of this choice is dropped; the next choice loads both again.
      lastError = std::current_exception();
      continue;
    }
    encoder_ = std::move(encoder);
    head_ = std::move(head);
    computeUnitLabel_ = choice.label;
    return;
  }
  std::rethrow_exception(lastError);
}

GazePrediction CoreMLGazeRunner::predict(const GazeFrameTensors& tensors) {
  tensors.validate();
  std::lock_guard<std::mutex> guard(lock_);
  const auto start = std::chrono::steady_clock::now();

  fill(encoderInputs_, "left_eye", tensors.leftEye);
  fill(encoderInputs_, "right_eye", tensors.rightEye);
  fill(encoderInputs_, "face_grid", tensors.faceGrid);
  fill(encoderInputs_, "landmarks", tensors.landmarks);
  fill(encoderInputs_, "contexts", tensors.contexts);
  const MLFeatureProvider encoded = encoder_->prediction(encoderInputs_);

  const auto feature = encoded.find("feature");
  if (feature == encoded.end() || !feature->second.multiArray) throw GazeFrameError::missingModelOutput("feature");
  const std::vector<float> window = window_.push(floats(*feature->second.multiArray));

  fill(headInputs_, "features", window);
  const MLFeatureProvider headed = head_->prediction(headInputs_);

  const auto gaze = headed.find("gaze_xy");
  if (gaze == headed.end() || !gaze->second.multiArray || gaze->second.multiArray->count() != 2) {
    throw GazeFrameError::missingModelOutput("gaze_xy");
  }
  const std::vector<float> xy = floats(*gaze->second.multiArray);
  const auto end = std::chrono::steady_clock::now();

  GazePrediction prediction;
  prediction.x = clampUnit(xy[0]);
  prediction.y = clampUnit(xy[1]);
  prediction.inferenceMilliseconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1000000.0;
  prediction.device = computeUnitLabel_;
  return prediction;
}

void CoreMLGazeRunner::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  window_.reset();
}

}  // namespace orvant
