/*
 * Implements the model runtime on ONNX Runtime. A source is compiled by copying its ONNX file into
 * a fresh "orvant-mlmodel-" temporary folder. `load` builds a session from that folder on a
 * detached thread and hands the model or an MLModelError to the completion. `prediction` wraps
 * each input array as a tensor, runs the session and copies every output into a new multi-array.
 * All loads share one process-wide runtime environment and one interceptor guarded by its mutex,
 * and MLMultiArray owns the byte buffer that input tensors wrap and output tensors are copied
 * into.
 */
#include "platform/mlmodel/ml_model.h"

#include <onnxruntime_cxx_api.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvant {

namespace fs = std::filesystem;

namespace {

// Name of the single ONNX file inside every compiled folder and every package; compileModel writes
// it and load reads it.
constexpr const char* kCompiledModelFile = "model.onnx";

// The only place that knows what the compute-unit choices mean here. Every
// choice runs on the CPU execution provider (there is no other on these
// machines); they differ in how much graph rewriting the runtime does before
// running. One intra-op thread each: the gaze models are small enough that a
// thread pool costs more than it gains, and an idle spinning pool would burn
// a core for as long as the engine runs.
struct SessionSettings {
  GraphOptimizationLevel graphOptimization;
  int intraOpThreads;
};

// Only the optimization level differs between the choices, from every rewrite for all down to
// basic rewrites for cpuOnly.
SessionSettings sessionSettingsFor(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::all:
      return {ORT_ENABLE_ALL, 1};
    case MLComputeUnits::cpuAndGPU:
      return {ORT_ENABLE_EXTENDED, 1};
    case MLComputeUnits::cpuOnly:
      return {ORT_ENABLE_BASIC, 1};
  }
  // Reached only for a value outside the enumerators, which gets the most conservative setting.
  return {ORT_ENABLE_BASIC, 1};
}

// One runtime environment for the whole process. Its logging is limited to
// fatal messages: the engine's standard error carries JSON status lines only,
// and every runtime error reaches the caller as an exception anyway.
Ort::Env& environment() {
  // A function-local static, so it is built on first use by whichever load thread comes first, and
  // the language guarantees it is constructed once even when loads race.
  static Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "orvant");
  return env;
}

// Guards gInterceptor; an empty function means no seam is set.
std::mutex gInterceptorMutex;
MLModelLoadInterceptor gInterceptor;

std::optional<std::string> interceptedFailure(const fs::path& compiledModel, MLComputeUnits units) {
  // The function is copied under the lock and called outside it, so a slow interceptor does not
  // hold the lock and an interceptor may itself call setMLModelLoadInterceptor without
  // deadlocking.
  MLModelLoadInterceptor interceptor;
  {
    std::lock_guard<std::mutex> guard(gInterceptorMutex);
    interceptor = gInterceptor;
  }
  if (!interceptor) return std::nullopt;
  return interceptor(compiledModel, units);
}

// Bytes per element, used both for buffer sizes and for the offsets floatValue reads at; the
// trailing return only covers values outside the enumerators.
size_t elementSize(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32:
      return 4;
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int64:
      return 8;
  }
  return 8;
}

// Undefined is returned only for a value outside the enumerators.
ONNXTensorElementDataType tensorElementType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case MLMultiArrayDataType::float64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case MLMultiArrayDataType::int32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case MLMultiArrayDataType::int64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Inverse of tensorElementType for the four supported types; every other element type yields
// nullopt, so featureValue returns a value without an array.
std::optional<MLMultiArrayDataType> multiArrayType(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return MLMultiArrayDataType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return MLMultiArrayDataType::float64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return MLMultiArrayDataType::int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return MLMultiArrayDataType::int64;
    default:
      return std::nullopt;
  }
}

// A tensor output becomes a multi-array copy; anything else (sequences, maps,
// element types a multi-array cannot hold) becomes a value without one.
MLFeatureValue featureValue(const Ort::Value& value) {
  if (!value.IsTensor()) return {};
  const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  const std::optional<MLMultiArrayDataType> type = multiArrayType(info.GetElementType());
  if (!type) return {};
  // The shape comes from the tensor, so byteCount equals the tensor's raw size; for example a
  // [1,2] float output is 2 elements and 8 bytes.
  auto array = std::make_shared<MLMultiArray>(info.GetShape(), *type);
  // A zero-element tensor copies nothing.
  if (array->byteCount() > 0) std::memcpy(array->dataPointer(), value.GetTensorRawData(), array->byteCount());
  return {std::move(array)};
}

fs::path makeTemporaryFolder() {
  std::error_code error;
  // Falls back to /tmp when the system temporary folder cannot be determined.
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "orvant-mlmodel-XXXXXX").string();
  // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder, so
  // pattern then holds the created folder's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw MLModelError("cannot create a folder for the compiled model: " +
                       std::error_code(errno, std::generic_category()).message());
  }
  return pattern;
}

}  // namespace

// ---- MLMultiArray

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType), count_(1) {
  // The count is the product of the extents, so any zero extent gives zero elements; e.g.
  // {1,7,192} gives 1344 elements, 5376 bytes as float32.
  for (int64_t extent : shape_) {
    if (extent < 0) throw MLModelError("multi-array extent " + std::to_string(extent) + " is negative");
    count_ *= static_cast<size_t>(extent);
  }
  // At least one byte is allocated so dataPointer is never null, even for an empty array such as
  // {3,0}; the contents stay uninitialized until written.
  storage_ = std::make_unique_for_overwrite<std::byte[]>(byteCount() == 0 ? 1 : byteCount());
}

MLMultiArray::MLMultiArray(const MLMultiArray& other)
    : shape_(other.shape_), dataType_(other.dataType_), count_(other.count_) {
  // Same one-byte minimum as the main constructor; the copy gets a buffer of its own rather than
  // sharing the other's.
  storage_ = std::make_unique_for_overwrite<std::byte[]>(byteCount() == 0 ? 1 : byteCount());
  if (byteCount() > 0) std::memcpy(storage_.get(), other.storage_.get(), byteCount());
}

MLMultiArray& MLMultiArray::operator=(const MLMultiArray& other) {
  // Copy-constructs a temporary and move-assigns it, so this array changes only once the new
  // buffer exists.
  if (this != &other) *this = MLMultiArray(other);
  return *this;
}

size_t MLMultiArray::byteCount() const { return count_ * elementSize(dataType_); }

float MLMultiArray::floatValue(size_t index) const {
  // index must be below count(); the offset is index times the element size, e.g. index 1 of a
  // float64 array starts at byte 8, and memcpy reads it without assuming alignment.
  const std::byte* at = storage_.get() + index * elementSize(dataType_);
  switch (dataType_) {
    case MLMultiArrayDataType::float32: {
      float v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case MLMultiArrayDataType::float64: {
      double v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v);
    }
    case MLMultiArrayDataType::int32: {
      int32_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v);
    }
    case MLMultiArrayDataType::int64: {
      int64_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v);
    }
  }
  // Only reached for a data type outside the enumerators.
  return 0;
}

// ---- MLModel

struct MLModel::Impl {
  // Kept so configuration() reports the units the model was loaded with.
  MLModelConfiguration configuration;
  // Starts empty; load replaces it with the real session before the model is built.
  Ort::Session session{nullptr};
  // Output names in the session's order; prediction requests outputs in this order and maps the
  // returned values back by the same index.
  std::vector<std::string> outputNames;
  // Points into the strings of outputNames, which is filled completely before these pointers are
  // taken, so no later growth moves the strings under them.
  std::vector<const char*> outputNamePointers;
};

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

fs::path MLModel::compileModel(const fs::path& source) {
  // The extension picks the source form; anything else, including an already compiled ".mlmodelc",
  // is refused.
  const std::string extension = source.extension().string();
  fs::path modelFile;
  std::error_code error;
  if (extension == ".mlmodel") {
    if (!fs::is_regular_file(source, error)) throw MLModelError("model source is not a file: " + source.string());
    modelFile = source;
  } else if (extension == ".mlpackage") {
    modelFile = source / kCompiledModelFile;
    if (!fs::is_regular_file(modelFile, error)) {
      throw MLModelError("model package holds no " + std::string(kCompiledModelFile) + ": " + source.string());
    }
  } else {
    throw MLModelError("not a model source (.mlmodel or .mlpackage): " + source.string());
  }

  const fs::path folder = makeTemporaryFolder();
  // The compiled folder takes the source's stem, e.g. "head.mlpackage" becomes "head.mlmodelc"
  // inside the new temporary folder.
  const fs::path compiled = folder / (source.stem().string() + ".mlmodelc");
  fs::create_directory(compiled, error);
  if (!error) fs::copy_file(modelFile, compiled / kCompiledModelFile, error);
  // The temporary folder is removed before the error is thrown.
  if (error) {
    fs::remove_all(folder, error);
    throw MLModelError("cannot compile model " + source.string() + ": " + error.message());
  }
  return compiled;
}

void MLModel::removeCompiledModel(const fs::path& compiledModel) {
  std::error_code ignored;
  fs::remove_all(compiledModel, ignored);
  // The temporary folder around it goes too, but only when it is one of ours
  // and nothing else is in it (remove refuses a folder that is not empty).
  const fs::path folder = compiledModel.parent_path();
  // The prefix test matches folders named by makeTemporaryFolder, so a compiled folder placed
  // elsewhere never takes its parent with it.
  if (folder.filename().string().rfind("orvant-mlmodel-", 0) == 0) fs::remove(folder, ignored);
}

void MLModel::load(const fs::path& compiledModel, const MLModelConfiguration& configuration,
                   LoadCompletion completion) {
  // Captures the location and configuration by value, since the thread may run after the caller's
  // arguments are gone.
  auto work = [compiledModel, configuration](const LoadCompletion& done) {
    std::shared_ptr<MLModel> model;
    std::exception_ptr failure;
    try {
      // The seam is consulted on the loading thread before any file is touched, so an injected
      // failure takes the same path as a runtime one.
      if (std::optional<std::string> injected = interceptedFailure(compiledModel, configuration.computeUnits)) {
        throw MLModelError(*injected);
      }
      auto impl = std::make_unique<Impl>();
      impl->configuration = configuration;
      const SessionSettings settings = sessionSettingsFor(configuration.computeUnits);
      Ort::SessionOptions options;
      options.SetGraphOptimizationLevel(settings.graphOptimization);
      options.SetIntraOpNumThreads(settings.intraOpThreads);
      // Inter-op threads are also held at one, matching the single intra-op thread.
      options.SetInterOpNumThreads(1);
      const fs::path modelFile = compiledModel / kCompiledModelFile;
      impl->session = Ort::Session(environment(), modelFile.c_str(), options);
      Ort::AllocatorWithDefaultOptions allocator;
      // Names are copied into std::string because the allocated name is freed when its holder goes
      // out of scope at the end of the statement.
      for (size_t i = 0; i < impl->session.GetOutputCount(); ++i) {
        impl->outputNames.push_back(impl->session.GetOutputNameAllocated(i, allocator).get());
      }
      for (const std::string& name : impl->outputNames) impl->outputNamePointers.push_back(name.c_str());
      model = std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
    } catch (const Ort::Exception& e) {
      failure = std::make_exception_ptr(MLModelError(e.what()));
    } catch (const MLModelError&) {
      failure = std::current_exception();
    } catch (const std::exception& e) {
      failure = std::make_exception_ptr(MLModelError(e.what()));
    }
    // Called with either a model and a null error or a null model and the error.
    done(std::move(model), failure);
  };
  try {
    // Detached, so load returns at once; the thread owns its copy of the completion.
    std::thread(work, completion).detach();
  } catch (const std::system_error& e) {
    // No thread to load on: report through the completion all the same.
    completion(nullptr, std::make_exception_ptr(MLModelError(e.what())));
  }
}

MLFeatureProvider MLModel::prediction(const MLFeatureProvider& inputs) const {
  // Built once and shared by every call; it describes plain CPU memory, which is where the input
  // arrays live.
  static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  try {
    std::vector<const char*> inputNames;
    std::vector<Ort::Value> inputValues;
    inputNames.reserve(inputs.size());
    inputValues.reserve(inputs.size());
    // Inputs are taken in map order, sorted by name; the runtime matches them by name, so that
    // order does not matter to it.
    for (const auto& [name, value] : inputs) {
      if (!value.multiArray) throw MLModelError("input " + name + " is not a multi-array");
      const MLMultiArray& array = *value.multiArray;
      // The runtime only reads inputs; the tensor wraps the array's memory.
      inputValues.push_back(Ort::Value::CreateTensor(cpu, const_cast<void*>(array.dataPointer()), array.byteCount(),
                                                     array.shape().data(), array.shape().size(),
                                                     tensorElementType(array.dataType())));
      // The name pointers and wrapped buffers stay valid through Run because inputs, which owns
      // both, outlives this call.
      inputNames.push_back(name.c_str());
    }
    // Requesting every output by the stored names makes the returned vector line up with
    // outputNames index by index.
    std::vector<Ort::Value> outputs =
        impl_->session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputValues.data(), inputValues.size(),
                           impl_->outputNamePointers.data(), impl_->outputNamePointers.size());
    MLFeatureProvider result;
    // Each output is copied out, so the result stays valid after the runtime's values are freed at
    // the end of this call.
    for (size_t i = 0; i < outputs.size(); ++i) result.emplace(impl_->outputNames[i], featureValue(outputs[i]));
    return result;
  } catch (const Ort::Exception& e) {
    // Only runtime errors are translated here; an MLModelError from a missing array already
    // propagates unchanged.
    throw MLModelError(e.what());
  }
}

// Replacing the seam affects only loads that consult it afterwards; a load already past its check
// keeps its earlier answer.
void setMLModelLoadInterceptor(MLModelLoadInterceptor interceptor) {
  std::lock_guard<std::mutex> guard(gInterceptorMutex);
  gInterceptor = std::move(interceptor);
}

}  // namespace orvant
