// Runs the two-stage gaze model: the encoder turns one frame's five arrays
// into a 192-value feature vector, the rolling window keeps the last seven
// vectors, and the recurrent head turns the window into one gaze point.
//
// Creation loads both models with the first compute-unit choice, in the order
// all, CPU and GPU, CPU only, under which both load, and remembers its label
// ("coreml_all", "coreml_cpu_gpu", "coreml_cpu"). When no choice works,
// creation throws the error of the last attempt.
//
// Model locations may be compiled model folders ("NAME.mlmodelc") or model
// sources (".mlmodel", ".mlpackage"), which are compiled before loading.
//
// Errors: array checks and model outputs of the wrong form throw
// `GazeFrameError`; a feature vector of the wrong width throws
// `RollingFeatureWindowError`; the model runtime's own failures throw
// `MLModelError` unchanged. A failed prediction leaves the runner usable.
//
// Thread: `predict` and `reset` may be called from any thread; each holds the
// runner's lock for its whole work, so a reset never interleaves with a
// prediction. Creation blocks the calling thread until both loads complete.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/gaze_frame_tensors.h"
#include "engine/core/rolling_feature_window.h"
#include "platform/mlmodel/ml_model.h"

namespace orvant {

class CoreMLGazeRunner {
 public:
  static constexpr int kWindowLength = 7;
  static constexpr int kFeatureWidth = 192;

  CoreMLGazeRunner(const std::filesystem::path& encoderURL, const std::filesystem::path& headURL);
  CoreMLGazeRunner(const CoreMLGazeRunner&) = delete;
  CoreMLGazeRunner& operator=(const CoreMLGazeRunner&) = delete;

  // One frame through encoder, window and head. The arrays are validated
  // before the lock is taken. The window keeps the frame's feature vector even
  // when the head fails afterwards.
  GazePrediction predict(const GazeFrameTensors& tensors);

  // Empties the feature window.
  void reset();

  // The label of the compute units both models loaded with.
  const std::string& computeUnitLabel() const { return computeUnitLabel_; }

 private:
  std::shared_ptr<MLModel> encoder_;
  std::shared_ptr<MLModel> head_;
  RollingFeatureWindow window_;
  std::mutex lock_;
  std::string computeUnitLabel_;
  // The models' input arrays, made once and refilled (one block copy each)
  // by every prediction under the lock.
  MLFeatureProvider encoderInputs_;
  MLFeatureProvider headInputs_;
};

}  // namespace orvant
