// The engine's model runtime: loads a compiled model and runs predictions on
// named arrays of numbers. It offers what the engine takes from Core ML (model
// configuration with compute units, a synchronous compile step, asynchronous
// loading with a completion, prediction from named multi-arrays) on top of
// ONNX Runtime.
//
// Model locations:
//   NAME.mlmodelc/       a compiled model: a folder holding "model.onnx";
//   NAME.mlmodel         a model source: one ONNX file;
//   NAME.mlpackage/      a model source: a folder holding "model.onnx".
// Sources are turned into a compiled folder by `MLModel::compileModel` first.
//
// Errors of the runtime (a model file it cannot read, an input it refuses, a
// failed run) are `MLModelError`s whose text is the runtime's own message,
// unchanged.
//
// Thread: `compileModel` and `load` may be called from any thread; a load's
// completion runs on a loading thread of its own. A loaded `MLModel` is
// immutable and `prediction` may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvant {

// The hardware a model may run on. All three run on ONNX Runtime's CPU
// execution provider here; they differ in the session settings they map to
// (see `ml_model.cc`, the only place that knows the mapping).
enum class MLComputeUnits { all, cpuAndGPU, cpuOnly };

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
};

// An error of the model runtime; its text is the runtime's own.
class MLModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

enum class MLMultiArrayDataType { float32, float64, int32, int64 };

// A dense array of numbers with a shape, stored in row-major order.
// Thread: plain value; not safe to write from two threads at once.
class MLMultiArray {
 public:
  // An array of `shape` (every extent at least 0) whose contents are
  // unspecified until written. Throws `MLModelError` for a negative extent.
  MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType);

  MLMultiArray(const MLMultiArray& other);
  MLMultiArray& operator=(const MLMultiArray& other);
  MLMultiArray(MLMultiArray&&) noexcept = default;
  MLMultiArray& operator=(MLMultiArray&&) noexcept = default;

  const std::vector<int64_t>& shape() const { return shape_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // Number of elements: the product of the extents.
  size_t count() const { return count_; }
  size_t byteCount() const;

  void* dataPointer() { return storage_.get(); }
  const void* dataPointer() const { return storage_.get(); }

  // The element at `index` (row-major linear index below `count()`),
  // converted to a 32-bit float whatever the element type.
  float floatValue(size_t index) const;

 private:
  std::vector<int64_t> shape_;
  MLMultiArrayDataType dataType_;
  size_t count_ = 0;
  std::unique_ptr<std::byte[]> storage_;
};

// One named value of a model's inputs or outputs. Outputs of a kind other than
// a tensor of numbers (a sequence, a map, a tensor of strings) carry no
// multi-array. The array is shared, so a caller may keep its input arrays and
// refill them for every prediction.
struct MLFeatureValue {
  std::shared_ptr<MLMultiArray> multiArray;
};

// Named features, as given to and returned by `prediction`.
using MLFeatureProvider = std::map<std::string, MLFeatureValue>;

// A loaded model. Made only by `load`; shared by its users.
// Thread: immutable once loaded; `prediction` may run on several threads at once.
class MLModel {
 public:
  // Receives the loaded model, or null and the load's error.
  using LoadCompletion = std::function<void(std::shared_ptr<MLModel> model, std::exception_ptr error)>;

  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  // Compiles a model source (".mlmodel" file or ".mlpackage" folder) into a
  // new compiled folder "NAME.mlmodelc" inside a fresh temporary folder and
  // returns its location. Blocks until done. Throws `MLModelError` when the
  // source is missing or not of the expected form. The caller owns the
  // result and discards it with `removeCompiledModel` when no longer needed.
  static std::filesystem::path compileModel(const std::filesystem::path& source);

  // Removes a compiled folder made by `compileModel` together with the
  // temporary folder around it. Errors are ignored.
  static void removeCompiledModel(const std::filesystem::path& compiledModel);

  // Starts loading the compiled model folder with `configuration` and returns
  // at once. `completion` runs exactly once, on a loading thread, with the
  // model or with the error (an `MLModelError`).
  static void load(const std::filesystem::path& compiledModel, const MLModelConfiguration& configuration,
                   LoadCompletion completion);

  // Runs the model once. Every input must be a multi-array named after one of
  // the model's inputs, with the shape the model accepts. Returns every output
  // of the model by name. Throws `MLModelError` with the runtime's text.
  MLFeatureProvider prediction(const MLFeatureProvider& inputs) const;

  const MLModelConfiguration& configuration() const;

 private:
  struct Impl;
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Test seam. When set, it is asked before every load (on the loading thread)
// with the compiled model's location and the compute units; a returned text
// fails that load with an `MLModelError` of that text, as a runtime failure
// would. An empty function removes the seam.
using MLModelLoadInterceptor =
    std::function<std::optional<std::string>(const std::filesystem::path& compiledModel, MLComputeUnits units)>;
void setMLModelLoadInterceptor(MLModelLoadInterceptor interceptor);

}  // namespace orvant
