// The engine's self-test: proves without a camera that a model release works
// on this machine. It checks that every input exists, that the vision library
// binds and its landmarker model loads, that both gaze models load, then feeds
// the seven frames of a stored fixture through the encoder, the feature window
// and the head and compares the last gaze point with the fixture's expected
// point (largest absolute difference of the two coordinates, at most the
// fixture's tolerance).
//
// The engine's main calls `EngineSelfTest::run` for "--selftest": on a return
// it writes `SelfTestSummary::toJSON()` as one compact JSON line on standard
// output and exits with 0; on any exception it writes the startup_error
// status line with the exception's `what()` as "detail" on standard error and
// exits with 2. Errors: `EngineSelfTestError`, `NativeVisionError`,
// `SelfTestFixtureManifestError`, `FixtureFileError`, `GazeFrameError`,
// `RollingFeatureWindowError` and `MLModelError`, each with its own text.
//
// Thread: one call on one thread; it opens no socket and no camera.
#pragma once

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvant {

class EngineSelfTestError : public std::exception {
 public:
  enum class Kind { missingFile, malformedFixture, parity };

  static EngineSelfTestError missingFile(const std::string& path);
  static EngineSelfTestError malformedFixture(const std::string& detail);
  static EngineSelfTestError parity(std::vector<double> expected, std::vector<double> actual, double drift);

  Kind kind() const { return kind_; }
  const std::vector<double>& expected() const { return expected_; }
  const std::vector<double>& actual() const { return actual_; }
  double drift() const { return drift_; }

  std::string description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  EngineSelfTestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<double> expected_;
  std::vector<double> actual_;
  double drift_ = 0;
};

// The five locations the self-test reads; main fills them from its options.
struct SelfTestOptions {
  std::filesystem::path visionLibrary;     // libtorvane
  std::filesystem::path taskModel;         // face_landmarker.task
  std::filesystem::path encoder;           // v25_mptask_encoder.mlmodelc
  std::filesystem::path head;              // v25_mptask_gru_head.mlmodelc
  std::filesystem::path fixtureDirectory;  // manifest.json and the five .bin files
};

// What a passed self-test reports.
struct SelfTestSummary {
  std::string device;                    // the runner's compute-unit label
  std::vector<double> gazeXY;            // x and y of the seventh prediction
  double drift = 0;                      // largest absolute difference from the expected point
  double tolerance = 0;                  // the tolerance used
  double meanInferenceMilliseconds = 0;  // over the seven predictions

  // {"type":"selftest","result":"PASS","engine_variant":"coreml","device":...,
  //  "landmark_source":"mediapipe_tasks_c","gaze_xy":[x,y],"drift":...,
  //  "tolerance":...,"mean_inference_ms":...,"fixture_synthetic":true}
  nlohmann::json toJSON() const;
};

struct EngineSelfTest {
  // Runs the whole self-test; throws on the first failure (see above).
  static SelfTestSummary run(const SelfTestOptions& options);
};

// The shortest decimal text that reads back as the same double, with at least
// one digit after the point, in exponent form below 1e-4 and above 2^54:
// "0.5", "1.0", "1e-05", "0.0009", "2e+16".
std::string shortestRoundTripText(double value);

}  // namespace orvant
