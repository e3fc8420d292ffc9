/*
 * Tests the model runtime against a small passthrough model built elsewhere: asynchronous loading
 * and its completion thread, predictions and their errors, real and injected load failures,
 * compiling sources into temporary folders, and reading multi-array elements as floats.
 * loadAndWait turns each asynchronous load into a blocking call whose result copies what the
 * completion saw.
 */
#include "platform/mlmodel/ml_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <thread>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Built by tools/gaze_models: gaze_xy = the first two values of the oldest
// of the seven frames in "features" [1,7,192].
fs::path passthroughHead() {
  // The model is found under the build folder named by ORVANT_BINARY_DIR.
  return fs::path(getenv("ORVANT_BINARY_DIR")) / "gaze_models/test/passthrough_head.mlmodelc";
}

struct LoadResult {
  std::shared_ptr<MLModel> model;
  std::string error;
  std::thread::id thread;
  int calls = 0;
};

LoadResult loadAndWait(const fs::path& location, MLComputeUnits units = MLComputeUnits::all) {
  // Result and semaphore are shared with the completion, so both outlive this function if the
  // detached loading thread is still finishing.
  auto result = std::make_shared<LoadResult>();
  // The maximum of two leaves room for a second release should the completion run twice, so calls
  // can record it.
  auto done = std::make_shared<std::counting_semaphore<2>>(0);
  MLModel::load(location, {units}, [result, done](std::shared_ptr<MLModel> model, std::exception_ptr error) {
    result->model = std::move(model);
    result->thread = std::this_thread::get_id();
    ++result->calls;
    // The error is rethrown only to read its type and text; anything other than an MLModelError is
    // recorded as a fixed text the tests can spot.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const MLModelError& e) {
        result->error = e.what();
      } catch (...) {
        result->error = "not an MLModelError";
      }
    }
    done->release();
  });
  // Blocks until the completion has run at least once.
  done->acquire();
  return *result;
}

MLFeatureValue window(float first, float second) {
  // Shape [1,7,192] as the passthrough model expects; the buffer starts uninitialized, so every
  // element is zeroed before the first two are set.
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 7, 192}, MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(array->dataPointer());
  std::fill(values, values + array->count(), 0.0f);
  // The first two values belong to the oldest frame, which the passthrough model copies to
  // gaze_xy.
  values[0] = first;
  values[1] = second;
  return {array};
}

class MLModelTest : public ::testing::Test {
 protected:
  // Clears the seam so an interceptor set in one test cannot fail loads in the next.
  void TearDown() override { setMLModelLoadInterceptor(nullptr); }

  test_support::TemporaryFolder folder_;
  // Declared after folder_, so folder_ exists before its path is read.
  const fs::path dir_ = folder_.path();
};

TEST_F(MLModelTest, LoadCompletesOnceOnAnotherThreadAndPredicts) {
  const LoadResult loaded = loadAndWait(passthroughHead(), MLComputeUnits::cpuOnly);
  ASSERT_TRUE(loaded.model) << loaded.error;
  EXPECT_EQ(loaded.calls, 1);
  // The completion must not run on the test's own thread.
  EXPECT_NE(loaded.thread, std::this_thread::get_id());
  EXPECT_EQ(loaded.model->configuration().computeUnits, MLComputeUnits::cpuOnly);

  const MLFeatureProvider outputs = loaded.model->prediction({{"features", window(0.25f, 0.75f)}});
  ASSERT_EQ(outputs.count("gaze_xy"), 1u);
  const std::shared_ptr<MLMultiArray>& gaze = outputs.at("gaze_xy").multiArray;
  ASSERT_TRUE(gaze);
  EXPECT_EQ(gaze->shape(), (std::vector<int64_t>{1, 2}));
  // Exact equality holds because the model copies the values without arithmetic.
  EXPECT_EQ(gaze->floatValue(0), 0.25f);
  EXPECT_EQ(gaze->floatValue(1), 0.75f);
}

TEST_F(MLModelTest, PredictionErrorsCarryTheRuntimesText) {
  const LoadResult loaded = loadAndWait(passthroughHead());
  ASSERT_TRUE(loaded.model) << loaded.error;
  auto wrongShape = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 6, 192}, MLMultiArrayDataType::float32);
  struct Case {
    const char* name;
    MLFeatureProvider inputs;
    std::string wantInText;
  };
  // The first three texts come from the runtime, which names the offending input; the last comes
  // from prediction's own check before the runtime is called.
  const Case kCases[] = {
      {"missing_input", {}, "features"},
      {"unknown_input", {{"features", window(0, 0)}, {"extra", window(0, 0)}}, "extra"},
      {"wrong_shape", {{"features", {wrongShape}}}, "features"},
      {"not_a_multi_array", {{"features", MLFeatureValue{}}}, "input features is not a multi-array"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      loaded.model->prediction(c.inputs);
      ADD_FAILURE() << "prediction succeeded";
    } catch (const MLModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.wantInText), std::string::npos) << e.what();
    }
  }
}

TEST_F(MLModelTest, LoadFailuresReachTheCompletion) {
  fs::create_directory(dir_ / "empty.mlmodelc");
  // A compiled folder without model.onnx fails in the runtime, whose message names the missing
  // file.
  const LoadResult missing = loadAndWait(dir_ / "empty.mlmodelc");
  EXPECT_FALSE(missing.model);
  EXPECT_NE(missing.error.find((dir_ / "empty.mlmodelc/model.onnx").string()), std::string::npos) << missing.error;

  // Fails only loads asking for all units, so the cpuAndGPU load below shows other loads still
  // reach the runtime.
  setMLModelLoadInterceptor([](const fs::path&, MLComputeUnits units) -> std::optional<std::string> {
    if (units == MLComputeUnits::all) return "no neural engine";
    return std::nullopt;
  });
  EXPECT_EQ(loadAndWait(passthroughHead(), MLComputeUnits::all).error, "no neural engine");
  EXPECT_TRUE(loadAndWait(passthroughHead(), MLComputeUnits::cpuAndGPU).model);
}

TEST_F(MLModelTest, CompilesModelSourcesIntoTemporaryFolders) {
  fs::copy_file(passthroughHead() / "model.onnx", dir_ / "head.mlmodel");
  fs::create_directory(dir_ / "head.mlpackage");
  fs::copy_file(passthroughHead() / "model.onnx", dir_ / "head.mlpackage/model.onnx");
  for (const char* source : {"head.mlmodel", "head.mlpackage"}) {
    SCOPED_TRACE(source);
    const fs::path compiled = MLModel::compileModel(dir_ / source);
    EXPECT_EQ(compiled.filename(), "head.mlmodelc");
    // The compiled folder sits in a fresh temporary folder, not beside the source.
    EXPECT_NE(compiled.parent_path(), dir_);
    EXPECT_TRUE(loadAndWait(compiled).model);
    MLModel::removeCompiledModel(compiled);
    // Removal takes the temporary folder too, while the source stays.
    EXPECT_FALSE(fs::exists(compiled.parent_path()));
    EXPECT_TRUE(fs::exists(dir_ / source));
  }

  fs::create_directory(dir_ / "empty.mlpackage");
  struct Case {
    const char* name;
    fs::path source;
    std::string want;
  };
  // The texts are compared whole, since these errors are made by compileModel itself.
  const Case kCases[] = {
      {"missing_file", dir_ / "absent.mlmodel", "model source is not a file: " + (dir_ / "absent.mlmodel").string()},
      {"package_without_model", dir_ / "empty.mlpackage",
       "model package holds no model.onnx: " + (dir_ / "empty.mlpackage").string()},
      {"other_extension", dir_ / "head.onnx",
       "not a model source (.mlmodel or .mlpackage): " + (dir_ / "head.onnx").string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      MLModel::compileModel(c.source);
      ADD_FAILURE() << "compiled";
    } catch (const MLModelError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(MLMultiArrayTest, ReadsEveryElementTypeAsFloat) {
  MLMultiArray doubles({2}, MLMultiArrayDataType::float64);
  const double d[] = {0.5, -3.25};
  std::memcpy(doubles.dataPointer(), d, sizeof d);
  MLMultiArray ints({2}, MLMultiArrayDataType::int32);
  const int32_t i[] = {7, -2};
  std::memcpy(ints.dataPointer(), i, sizeof i);
  MLMultiArray longs({1, 1}, MLMultiArrayDataType::int64);
  // 1 << 20 is 1048576, which a float holds exactly.
  const int64_t l[] = {1 << 20};
  std::memcpy(longs.dataPointer(), l, sizeof l);

  EXPECT_EQ(doubles.floatValue(1), -3.25f);
  EXPECT_EQ(ints.floatValue(0), 7.0f);
  EXPECT_EQ(ints.floatValue(1), -2.0f);
  EXPECT_EQ(longs.floatValue(0), 1048576.0f);
  // A zero extent gives zero elements, and a negative one throws.
  EXPECT_EQ(MLMultiArray({3, 0}, MLMultiArrayDataType::float32).count(), 0u);
  EXPECT_THROW(MLMultiArray({-1}, MLMultiArrayDataType::float32), MLModelError);
}

}  // namespace
}  // namespace orvant
