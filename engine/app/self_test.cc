/*
 * Runs a camera-free check of one model release and formats doubles for its error text. `run`
 * first checks that all five input paths exist. It then constructs and drops a NativeVision, loads
 * the two Core ML models into a CoreMLGazeRunner, and reads the five tensor files and the
 * manifest. Each file must hold exactly seven frames. The seven frames go through `predict` in
 * order. Only the last prediction is compared with the manifest's expected point, while every
 * prediction counts toward the mean inference time. The first failure throws, and a return means
 * the check passed.
 */
#include "engine/app/self_test.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/app/native_vision.h"
#include "engine/core/coreml_gaze_runner.h"
#include "engine/core/self_test_fixture_manifest.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

// Each fixture file must hold exactly this many frames, and the mean inference time is divided by
// it.
constexpr int kFrames = 7;

// Formats values as "[a, b]" with shortestRoundTripText, so {0.5, 1} becomes "[0.5, 1.0]" and an
// empty vector becomes "[]".
std::string listText(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += shortestRoundTripText(values[i]);
  }
  return text + "]";
}

// Copies elements [width*frame, width*frame+width): width 3 and frame 2 give indices 6 to 8. The
// size check in `run` guarantees the vector is long enough for frames 0 to 6.
std::vector<float> frameSlice(const std::vector<float>& all, size_t width, int frame) {
  const auto begin = all.begin() + static_cast<std::ptrdiff_t>(width * static_cast<size_t>(frame));
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(width));
}

// The largest absolute difference; NaN when any difference is NaN, so that a
// NaN never passes the tolerance check.
double maximumNormDrift(const std::vector<double>& expected, const std::vector<double>& actual) {
  double drift = 0;
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    const double difference = std::fabs(expected[i] - actual[i]);
    // NaN > drift is false, so without this early return a NaN difference would simply be skipped.
    if (std::isnan(difference)) return difference;
    if (difference > drift) drift = difference;
  }
  return drift;
}

}  // namespace

EngineSelfTestError EngineSelfTestError::missingFile(const std::string& path) {
  return EngineSelfTestError(Kind::missingFile, "required self-test input is missing: " + path);
}

EngineSelfTestError EngineSelfTestError::malformedFixture(const std::string& detail) {
  return EngineSelfTestError(Kind::malformedFixture, "synthetic fixture is malformed: " + detail);
}

// Besides the message, the parity error keeps the numbers so that callers can read them through
// expected(), actual() and drift().
EngineSelfTestError EngineSelfTestError::parity(std::vector<double> expected, std::vector<double> actual,
                                                double drift) {
  EngineSelfTestError error(Kind::parity, "Core ML parity failed: expected " + listText(expected) + ", actual " +
                                              listText(actual) + ", drift " + shortestRoundTripText(drift));
  error.expected_ = std::move(expected);
  error.actual_ = std::move(actual);
  error.drift_ = drift;
  return error;
}

nlohmann::json SelfTestSummary::toJSON() const {
  return {
      {"type", "selftest"},
      {"result", "PASS"},
      {"engine_variant", "coreml"},
      {"device", device},
      {"landmark_source", "mediapipe_tasks_c"},
      {"gaze_xy", gazeXY},
      {"drift", drift},
      {"tolerance", tolerance},
      {"mean_inference_ms", meanInferenceMilliseconds},
      {"fixture_synthetic", true},
  };
}

SelfTestSummary EngineSelfTest::run(const SelfTestOptions& options) {
  // All five paths are checked before anything is loaded. The error_code overload keeps fs::exists
  // from throwing, so a path that cannot be inspected is reported as missing too.
  for (const fs::path* path :
       {&options.visionLibrary, &options.taskModel, &options.encoder, &options.head, &options.fixtureDirectory}) {
    std::error_code error;
    if (!fs::exists(*path, error)) throw EngineSelfTestError::missingFile(path->string());
  }

  // Only proves that the library binds and a video-mode landmarker context
  // can be made; no frame goes through it.
  { NativeVision vision(options.visionLibrary, options.taskModel); }

  CoreMLGazeRunner runner(options.encoder, options.head);

  const fs::path& dir = options.fixtureDirectory;
  const std::vector<float> leftEyes = readLittleEndianFloats(dir / "left_eyes.bin");
  const std::vector<float> rightEyes = readLittleEndianFloats(dir / "right_eyes.bin");
  const std::vector<float> faceGrids = readLittleEndianFloats(dir / "face_grids.bin");
  const std::vector<float> landmarks = readLittleEndianFloats(dir / "landmarks.bin");
  const std::vector<float> contexts = readLittleEndianFloats(dir / "contexts.bin");

  // The manifest is loaded after the binary files, so a file read error is reported before any
  // manifest error.
  const SelfTestFixtureManifest manifest = SelfTestFixtureManifest::load(dir);

  // Sizes must match exactly: a single extra float in one file fails here, and this check also
  // keeps frameSlice inside its vector.
  if (leftEyes.size() != kFrames * GazeFrameTensors::kEyeCount ||
      rightEyes.size() != kFrames * GazeFrameTensors::kEyeCount ||
      faceGrids.size() != kFrames * GazeFrameTensors::kFaceGridCount ||
      landmarks.size() != kFrames * GazeFrameTensors::kLandmarkCount ||
      contexts.size() != kFrames * GazeFrameTensors::kContextCount) {
    throw EngineSelfTestError::malformedFixture("tensor shape mismatch");
  }

  GazePrediction last;
  double totalMilliseconds = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    last = runner.predict({frameSlice(leftEyes, GazeFrameTensors::kEyeCount, frame),
                           frameSlice(rightEyes, GazeFrameTensors::kEyeCount, frame),
                           frameSlice(faceGrids, GazeFrameTensors::kFaceGridCount, frame),
                           frameSlice(landmarks, GazeFrameTensors::kLandmarkCount, frame),
                           frameSlice(contexts, GazeFrameTensors::kContextCount, frame)});
    totalMilliseconds += last.inferenceMilliseconds;
  }

  std::vector<double> gaze = {last.x, last.y};
  const double drift = maximumNormDrift(manifest.expectedGazeXY, gaze);
  // The negated comparison also fails on a NaN drift. With expected [0.1, 0.2], actual [0.1, 0.25]
  // and tolerance 0.01, the drift of 0.05 throws.
  if (!(drift <= manifest.coreMLTolerance)) throw EngineSelfTestError::parity(manifest.expectedGazeXY, gaze, drift);

  SelfTestSummary summary;
  summary.device = runner.computeUnitLabel();
  summary.gazeXY = std::move(gaze);
  summary.drift = drift;
  summary.tolerance = manifest.coreMLTolerance;
  summary.meanInferenceMilliseconds = totalMilliseconds / kFrames;
  return summary;
}

std::string shortestRoundTripText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero keeps its sign here, so negative zero prints as "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest digits that read back as the same double, in the form
  // "d.ddde[+-]x"; the notation is chosen from them afterwards.
  char scientific[64];
  // The buffer is far longer than any shortest scientific form of a double.
  const auto end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const std::string text(scientific, end);
  const bool negative = text[0] == '-';
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  // For 123.45, to_chars gives "1.2345e+02", so digits becomes "12345" and exponent becomes 2.
  const int exponent = std::atoi(text.c_str() + e + 1);
  const std::string sign = negative ? "-" : "";

  // The large-value threshold is tested on the value, not the exponent: 2^54 is 18014398509481984,
  // so 2e16 becomes "2e+16". 1e-5 has exponent -5 and becomes "1e-05".
  if (exponent < -4 || std::fabs(value) > 0x1.0p54) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent is padded to at least two digits, as in "e-05", while "e-100" stays at three.
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
  }
  // For 0.0009, written "9e-04", this gives "0." followed by three zeros and "9".
  if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const size_t integerDigits = static_cast<size_t>(exponent) + 1;
  // For 1500, written "1.5e+03", there are 4 integer digits, so "15" is padded to "1500.0". 1.0
  // becomes "1.0".
  if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0') + ".0";
  // For 123.45 the first 3 digits form the integer part, giving "123.45".
  return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

}  // namespace orvant
