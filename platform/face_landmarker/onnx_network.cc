#include "platform/face_landmarker/onnx_network.h"

#include <mutex>
#include <numeric>
#include <utility>

#include "platform/face_landmarker/custom_ops.h"
#include "platform/face_landmarker/landmarker_error.h"

namespace orvant::face_landmarker {
namespace {

// One runtime environment for the process. Never destroyed: ONNX Runtime
// tears down its own globals at exit, and sessions must not outlive the
// environment they were made in. Only fatal messages are logged: the
// runtime writes its log to standard error, which in the engine carries
// nothing but its status lines; every failure reaches the caller as an
// error anyway.
Ort::Env& sharedEnv() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "orvant_face_landmarker");
  return *env;
}

// The runtime enters a custom operator domain in a process-wide table the
// first time a session names it, and that step is not safe against a second
// session doing the same at that moment: two vision streams opened at once
// from their own threads failed with "the domain is already exist". Sessions
// are therefore made one at a time.
std::mutex& sessionCreation() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

OnnxNetwork::OnnxNetwork(std::string label, const std::vector<uint8_t>& model,
                         const std::vector<int64_t>& inputShape, const std::vector<std::string>& outputNames)
    : label_(std::move(label)) {
  try {
    Ort::SessionOptions options;
    // One thread each: the networks are small, and the engine's main thread
    // does nothing else while they run.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.Add(landmarkCustomOpDomain());
    {
      const std::lock_guard<std::mutex> lock(sessionCreation());
      session_ = Ort::Session(sharedEnv(), model.data(), model.size(), options);
    }

    Ort::AllocatorWithDefaultOptions allocator;
    if (session_.GetInputCount() != 1) throw LandmarkerError(label_ + " must have exactly one input");
    // The shape view borrows from its type info, which must stay alive.
    const Ort::TypeInfo inputType = session_.GetInputTypeInfo(0);
    const auto inputInfo = inputType.GetTensorTypeAndShapeInfo();
    if (inputInfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || inputInfo.GetShape() != inputShape) {
      throw LandmarkerError(label_ + ": input must be a float tensor " + shapeText(inputShape) + ", the model has " +
                            shapeText(inputInfo.GetShape()));
    }
    inputName_.push_back(session_.GetInputNameAllocated(0, allocator).get());

    std::vector<std::string> available;
    for (size_t i = 0; i < session_.GetOutputCount(); ++i) {
      available.push_back(session_.GetOutputNameAllocated(i, allocator).get());
    }
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    input_.resize(static_cast<size_t>(
        std::accumulate(inputShape.begin(), inputShape.end(), int64_t{1}, std::multiplies<int64_t>())));
    inputValue_.push_back(
        Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), inputShape.data(), inputShape.size()));
    for (const std::string& name : outputNames) {
      size_t index = 0;
      while (index < available.size() && available[index] != name) ++index;
      if (index == available.size()) throw LandmarkerError(label_ + " has no output " + name);
      const Ort::TypeInfo type = session_.GetOutputTypeInfo(index);
      const auto info = type.GetTensorTypeAndShapeInfo();
      const auto shape = info.GetShape();
      int64_t count = 1;
      for (int64_t d : shape) {
        if (d < 1) throw LandmarkerError(label_ + ": output " + name + " has no fixed shape");
        count *= d;
      }
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw LandmarkerError(label_ + ": output " + name + " is not a float tensor");
      }
      outputNames_.push_back(name);
      outputs_.emplace_back(static_cast<size_t>(count));
      outputValues_.push_back(Ort::Value::CreateTensor<float>(memory, outputs_.back().data(), outputs_.back().size(),
                                                              shape.data(), shape.size()));
    }
  } catch (const Ort::Exception& e) {
    throw LandmarkerError("cannot load " + label_ + ": " + e.what());
  }
  for (const auto& n : inputName_) inputNamePtr_.push_back(n.c_str());
  for (const auto& n : outputNames_) outputNamePtrs_.push_back(n.c_str());
}

void OnnxNetwork::run() {
  try {
    session_.Run(Ort::RunOptions{nullptr}, inputNamePtr_.data(), inputValue_.data(), 1, outputNamePtrs_.data(),
                 outputValues_.data(), outputValues_.size());
  } catch (const Ort::Exception& e) {
    throw LandmarkerError(label_ + " failed: " + e.what());
  }
}

std::optional<std::string> OnnxNetwork::metadata(const std::string& key) const {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    auto value = session_.GetModelMetadata().LookupCustomMetadataMapAllocated(key.c_str(), allocator);
    if (!value) return std::nullopt;
    return std::string(value.get());
  } catch (const Ort::Exception&) {
    return std::nullopt;
  }
}

}  // namespace orvant::face_landmarker
