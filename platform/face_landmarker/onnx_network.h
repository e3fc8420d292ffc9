// One network in an ONNX Runtime session, loaded from memory, with its input
// and outputs in buffers of its own that live as long as the network, so a
// run allocates nothing of ours.
//
// The constructor checks the model against what the caller expects: one
// float input of exactly `inputShape` and each named output present as a
// float tensor of fixed shape. Any mismatch or load failure throws
// LandmarkerError naming `label`.
//
// Thread: one thread at a time per network.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvant::face_landmarker {

class OnnxNetwork {
 public:
  OnnxNetwork(std::string label, const std::vector<uint8_t>& model, const std::vector<int64_t>& inputShape,
              const std::vector<std::string>& outputNames);

  float* input() { return input_.data(); }
  size_t inputSize() const { return input_.size(); }
  const float* output(size_t index) const { return outputs_[index].data(); }
  size_t outputSize(size_t index) const { return outputs_[index].size(); }

  // Runs the network on input() into the outputs; throws LandmarkerError.
  void run();

  // A value of the model's metadata (written by the converter), if present.
  std::optional<std::string> metadata(const std::string& key) const;

 private:
  std::string label_;
  Ort::Session session_{nullptr};
  std::vector<std::string> inputName_;
  std::vector<std::string> outputNames_;
  std::vector<const char*> inputNamePtr_;
  std::vector<const char*> outputNamePtrs_;
  std::vector<float> input_;
  std::vector<std::vector<float>> outputs_;
  std::vector<Ort::Value> inputValue_;
  std::vector<Ort::Value> outputValues_;
};

}  // namespace orvant::face_landmarker
