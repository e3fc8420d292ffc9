/*
 * Tests the runner end to end against small generated models. It covers clamping of the head's
 * output, the window's padding, sliding and reset, validation before any model runs, error texts
 * for outputs of the wrong form, and the fallback over compute units. LoadSpy installs a global
 * load interceptor for the life of a test case. It records each load's path and units and can
 * refuse loads, so tests check exactly which loads happened and in what order.
 */
#include "engine/core/coreml_gaze_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Models generated at build time (tools/gaze_models). The passthrough encoder
// puts the frame's 11 context values in front of its feature vector; the
// passthrough head answers the first two values of the oldest frame in the
// window, and three values when the newest frame's third value is above 0.
fs::path testModel(const char* name) {
  // Rebuilt from the ORVANT_BINARY_DIR environment variable on every call, so kEncoder and kHead
  // are re-evaluated each time they appear.
  return fs::path(getenv("ORVANT_BINARY_DIR")) / "gaze_models/test" / (std::string(name) + ".mlmodelc");
}
// Read after main has published ORVANT_BINARY_DIR.
#define kEncoder testModel("passthrough_encoder")
#define kHead testModel("passthrough_head")

GazeFrameTensors frame(float c0, float c1, float c2 = 0) {
  // Only the first three context values vary; the other arrays are fixed and sized to pass
  // validate(). The passthrough encoder puts c0 and c1 first in the feature, so the head answers
  // them as x and y.
  GazeFrameTensors t{std::vector<float>(49152, 0.5f), std::vector<float>(49152, 0.5f), std::vector<float>(625, 1),
                     std::vector<float>(24, 0), std::vector<float>(11, 0)};
  t.contexts[0] = c0;
  t.contexts[1] = c1;
  t.contexts[2] = c2;
  return t;
}

// Records every load attempt and fails those the rule picks.
class LoadSpy {
 public:
  using Rule = std::function<std::optional<std::string>(const fs::path&, MLComputeUnits)>;
  // Captures this, so the spy must outlive every load made while it is installed. Each test
  // declares it before the runner, so it is destroyed after the runner.
  explicit LoadSpy(Rule rule = nullptr) : rule_(std::move(rule)) {
    setMLModelLoadInterceptor([this](const fs::path& path, MLComputeUnits units) -> std::optional<std::string> {
      std::lock_guard<std::mutex> guard(mutex_);
      attempts_.push_back({path, units});
      // With no rule, or a rule answering nullopt, the load goes ahead. A returned string makes
      // that load fail, and the tests expect that string as the error text.
      return rule_ ? rule_(path, units) : std::nullopt;
    });
  }
  // Clears the global interceptor so that later tests load models normally.
  ~LoadSpy() { setMLModelLoadInterceptor(nullptr); }
  std::vector<std::pair<fs::path, MLComputeUnits>> attempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }

 private:
  Rule rule_;
  std::mutex mutex_;
  std::vector<std::pair<fs::path, MLComputeUnits>> attempts_;
};

const char* unitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case MLComputeUnits::cpuOnly:
      return "cpuOnly";
  }
  return "?";
}

TEST(CoreMLGazeRunnerTest, ClampsTheHeadOutputToTheUnitSquare) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float x, y;
    double wantX, wantY;
  };
  // NaN is expected to clamp to 1 in each axis, as both_nan shows for x and y together.
  const Case kCases[] = {
      {"inside", 0.25f, 0.75f, 0.25, 0.75},
      {"above_and_below", 1.3f, -0.2f, 1.0, 0.0},
      {"nan_gives_one", kNaN, 0.5f, 1.0, 0.5},
      {"both_nan", kNaN, kNaN, 1.0, 1.0},
  };
  CoreMLGazeRunner runner(kEncoder, kHead);
  EXPECT_EQ(runner.computeUnitLabel(), "coreml_all");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty window; otherwise the head would keep answering the first
    // case's frame.
    runner.reset();
    const GazePrediction p = runner.predict(frame(c.x, c.y));
    EXPECT_EQ(p.x, c.wantX);
    EXPECT_EQ(p.y, c.wantY);
    EXPECT_EQ(p.device, "coreml_all");
    EXPECT_GE(p.inferenceMilliseconds, 0);
  }
}

TEST(CoreMLGazeRunnerTest, WindowRepeatsTheFirstFrameUntilFullAndResetEmptiesIt) {
  CoreMLGazeRunner runner(kEncoder, kHead);
  // The head answers the oldest frame: frame 1 for the first seven
  // predictions, then frame 2 once the eighth has pushed frame 1 out.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    // The comparison is exact. The test expects the float 0.1f to come back widened to double, not
    // the double 0.1.
    EXPECT_EQ(runner.predict(frame(n / 10.0f, 0.5f)).x, double(0.1f));
  }
  EXPECT_EQ(runner.predict(frame(0.8f, 0.5f)).x, double(0.2f));
  runner.reset();
  // After reset, the 0.9 frame is the only one held, so it is also the oldest.
  EXPECT_EQ(runner.predict(frame(0.9f, 0.5f)).x, double(0.9f));
}

TEST(CoreMLGazeRunnerTest, KeepsThePushedFeatureWhenTheHeadFails) {
  CoreMLGazeRunner runner(kEncoder, kHead);
  try {
    // A c2 above 0 makes the head answer three values, which the runner reports as a missing
    // gaze_xy output.
    runner.predict(frame(0.1f, 0.2f, /*c2=*/5));  // the head answers three values
    ADD_FAILURE() << "three head values accepted";
  } catch (const GazeFrameError& e) {
    EXPECT_EQ(e.description(), "missingModelOutput(\"gaze_xy\")");
  }
  // This answers 0.1 and 0.2 because the failed call's frame stayed in the window as its oldest
  // entry.
  const GazePrediction p = runner.predict(frame(0.7f, 0.8f));
  EXPECT_EQ(p.x, double(0.1f));
  EXPECT_EQ(p.y, double(0.2f));
}

TEST(CoreMLGazeRunnerTest, ModelOutputsOfTheWrongFormAreErrors) {
  struct Case {
    const char* name;
    fs::path encoder, head;
    float c2;
    std::string want;
  };
  const Case kCases[] = {
      {"encoder_without_feature", testModel("encoder_without_feature"), kHead, 0, "missingModelOutput(\"feature\")"},
      {"head_without_gaze_xy", kEncoder, testModel("head_without_gaze_xy"), 0, "missingModelOutput(\"gaze_xy\")"},
      {"head_with_three_values", kEncoder, kHead, 1, "missingModelOutput(\"gaze_xy\")"},
      {"feature_of_181_values", testModel("encoder_width_181"), kHead, 0,
       "wrongFeatureWidth(expected: 192, actual: 181)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreMLGazeRunner runner(c.encoder, c.head);
    try {
      runner.predict(frame(0.5f, 0.5f, c.c2));
      ADD_FAILURE() << "prediction succeeded";
    } catch (const std::exception& e) {
      // Compares the whole of what(), so these texts must match the error types' description
      // format exactly.
      EXPECT_EQ(std::string(e.what()), c.want);
    }
    // A failed prediction leaves the runner usable.
    if (c.c2 > 0) {
      EXPECT_EQ(runner.predict(frame(0.5f, 0.25f)).y, 0.5);
    }
  }
}

TEST(CoreMLGazeRunnerTest, ValidatesBeforeAnyModelRuns) {
  CoreMLGazeRunner runner(kEncoder, kHead);
  GazeFrameTensors tensors = frame(0.3f, 0.3f);
  // leftEye now holds 49151 values, so validate() throws before the encoder runs and nothing
  // enters the window.
  tensors.leftEye.pop_back();
  EXPECT_THROW(runner.predict(tensors), GazeFrameError);
  // Nothing reached the window: the next frame is the oldest.
  EXPECT_EQ(runner.predict(frame(0.6f, 0.6f)).x, double(0.6f));
}

TEST(CoreMLGazeRunnerTest, FallsBackOverComputeUnitsLoadingBothModelsEachTime) {
  struct Case {
    const char* name;
    LoadSpy::Rule rule;
    std::vector<std::pair<const char*, MLComputeUnits>> wantAttempts;
    std::string wantLabel;  // empty: creation fails
    std::string wantError;
  };
  const auto failHeadUnder = [](std::set<MLComputeUnits> units) {
    return [units](const fs::path& path, MLComputeUnits u) -> std::optional<std::string> {
      // Refuses only the head and only under the given units. The encoder therefore loads each
      // time and is loaded again at every fallback step.
      if (path == kHead && units.count(u)) return std::string("head refused ") + unitsName(u);
      return std::nullopt;
    };
  };
  const auto failEncoderAlways = [](const fs::path& path, MLComputeUnits u) -> std::optional<std::string> {
    if (path == kEncoder) return std::string("encoder refused ") + unitsName(u);
    return std::nullopt;
  };
  using U = MLComputeUnits;
  // Each attempt loads the encoder and then the head under one unit, trying all, cpuAndGPU and
  // cpuOnly in turn. A refused encoder skips the head, and when every unit fails the last
  // refusal's text becomes the error.
  const Case kCases[] = {
      {"head_fails_with_all",
       failHeadUnder({U::all}),
       {{"enc", U::all}, {"head", U::all}, {"enc", U::cpuAndGPU}, {"head", U::cpuAndGPU}},
       "coreml_cpu_gpu",
       ""},
      {"head_fails_twice",
       failHeadUnder({U::all, U::cpuAndGPU}),
       {{"enc", U::all},
        {"head", U::all},
        {"enc", U::cpuAndGPU},
        {"head", U::cpuAndGPU},
        {"enc", U::cpuOnly},
        {"head", U::cpuOnly}},
       "coreml_cpu",
       ""},
      {"head_always_fails",
       failHeadUnder({U::all, U::cpuAndGPU, U::cpuOnly}),
       {{"enc", U::all},
        {"head", U::all},
        {"enc", U::cpuAndGPU},
        {"head", U::cpuAndGPU},
        {"enc", U::cpuOnly},
        {"head", U::cpuOnly}},
       "",
       "head refused cpuOnly"},
      {"encoder_always_fails",
       failEncoderAlways,
       {{"enc", U::all}, {"enc", U::cpuAndGPU}, {"enc", U::cpuOnly}},
       "",
       "encoder refused cpuOnly"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSpy spy(c.rule);
    // An empty wantLabel marks the cases where every unit fails and construction must throw
    // MLModelError.
    if (c.wantLabel.empty()) {
      try {
        CoreMLGazeRunner runner(kEncoder, kHead);
        ADD_FAILURE() << "creation succeeded";
      } catch (const MLModelError& e) {
        EXPECT_EQ(std::string(e.what()), c.wantError);
      }
    } else {
      CoreMLGazeRunner runner(kEncoder, kHead);
      EXPECT_EQ(runner.computeUnitLabel(), c.wantLabel);
      EXPECT_EQ(runner.predict(frame(0.5f, 0.25f)).device, c.wantLabel);
    }
    const auto attempts = spy.attempts();
    ASSERT_EQ(attempts.size(), c.wantAttempts.size());
    for (size_t i = 0; i < attempts.size(); ++i) {
      // Attempts are compared against the full model paths, so both which model was loaded and the
      // order of loads are checked.
      EXPECT_EQ(attempts[i].first, std::string(c.wantAttempts[i].first) == "enc" ? kEncoder : kHead) << i;
      EXPECT_EQ(attempts[i].second, c.wantAttempts[i].second) << i;
    }
  }
}

class CoreMLGazeRunnerFilesTest : public ::testing::Test {
 protected:
  test_support::TemporaryFolder folder_;
  // dir_ is declared after folder_, so folder_ already exists when dir_ is initialised from it.
  const fs::path dir_ = folder_.path();
};

TEST_F(CoreMLGazeRunnerFilesTest, ModelSourcesAreCompiledBeforeLoading) {
  const fs::path source = dir_ / "encoder.mlmodel";
  // A compiled test model's model.onnx is copied twice: once as a .mlmodel source file, and once
  // into a .mlpackage folder.
  fs::copy_file(kEncoder / "model.onnx", source);
  const fs::path package = dir_ / "head.mlpackage";
  fs::create_directory(package);
  fs::copy_file(kHead / "model.onnx", package / "model.onnx");

  LoadSpy spy;
  CoreMLGazeRunner runner(source, package);
  // With one frame held, y is that frame's c1, which is 0.4.
  EXPECT_EQ(runner.predict(frame(0.3f, 0.4f)).y, double(0.4f));
  const auto attempts = spy.attempts();
  // No rule is set, so each model loads once. The spy sees the compiled .mlmodelc paths, not the
  // sources.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].first.filename(), "encoder.mlmodelc");
  EXPECT_EQ(attempts[1].first.filename(), "head.mlmodelc");
  // The compiled copies were temporary and are gone once loaded.
  EXPECT_FALSE(fs::exists(attempts[0].first));
  EXPECT_FALSE(fs::exists(attempts[1].first));
}

TEST_F(CoreMLGazeRunnerFilesTest, RuntimeErrorsAreReportedUnchanged) {
  struct Case {
    const char* name;
    fs::path encoder;
    std::string wantInText;
  };
  fs::create_directory(dir_ / "empty.mlmodelc");
  std::ofstream(dir_ / "garbage.mlmodelc.onnx") << "not a model";
  fs::create_directory(dir_ / "garbage.mlmodelc");
  std::ofstream(dir_ / "garbage.mlmodelc/model.onnx") << "not a model";
  const Case kCases[] = {
      {"compiled_folder_without_model", dir_ / "empty.mlmodelc", (dir_ / "empty.mlmodelc/model.onnx").string()},
      {"model_file_not_onnx", dir_ / "garbage.mlmodelc", "Protobuf parsing failed"},
      {"source_missing", dir_ / "absent.mlmodel", "model source is not a file: " + (dir_ / "absent.mlmodel").string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      CoreMLGazeRunner runner(c.encoder, kHead);
      ADD_FAILURE() << "creation succeeded";
    } catch (const MLModelError& e) {
      // Checks only that the expected text appears somewhere inside what(), not the runtime's
      // whole message.
      EXPECT_NE(std::string(e.what()).find(c.wantInText), std::string::npos) << e.what();
    }
  }
}

TEST(CoreMLGazeRunnerTest, GeneratedGazeModelsGiveAPointInsideTheScreen) {
  const fs::path models = fs::path(getenv("ORVANT_BINARY_DIR")) / "gaze_models/coreml";
  // The test only requires a point strictly inside 0..1, so a prediction clamped to an edge would
  // fail it.
  CoreMLGazeRunner runner(models / "v25_mptask_encoder.mlmodelc", models / "v25_mptask_gru_head.mlmodelc");
  const GazePrediction p = runner.predict(frame(0.1f, -0.1f));
  EXPECT_GT(p.x, 0);
  EXPECT_LT(p.x, 1);
  EXPECT_GT(p.y, 0);
  EXPECT_LT(p.y, 1);
}

}  // namespace
}  // namespace orvant
