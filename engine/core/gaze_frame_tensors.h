// The gaze model's inputs for one camera frame, the runner's result, and the
// errors about arrays and model outputs of the wrong form.
//
// Thread: plain values; any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace orvant {

// Why a frame's arrays or a model's outputs cannot be used. Carries no text of
// its own: `description()` is the case name followed by its labelled values in
// parentheses, e.g. `wrongCount(name: "left_eye", expected: 49152, actual: 49151)`.
class GazeFrameError : public std::exception {
 public:
  enum class Kind { wrongCount, missingModelOutput };

  static GazeFrameError wrongCount(std::string name, long long expected, long long actual);
  static GazeFrameError missingModelOutput(std::string name);

  Kind kind() const { return kind_; }
  // The model input of `wrongCount`, or the missing output of `missingModelOutput`.
  const std::string& name() const { return name_; }
  long long expected() const { return expected_; }
  long long actual() const { return actual_; }

  std::string description() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  GazeFrameError(Kind kind, std::string name, long long expected, long long actual);

  Kind kind_;
  std::string name_;
  long long expected_ = 0;
  long long actual_ = 0;
  std::string text_;
};

// The five 32-bit float arrays of one frame, in the layouts the vision
// library writes: eyes channel x row x column, face grid row x column.
struct GazeFrameTensors {
  static constexpr size_t kEyeCount = 3 * 128 * 128;
  static constexpr size_t kFaceGridCount = 25 * 25;
  static constexpr size_t kLandmarkCount = 24;
  static constexpr size_t kContextCount = 11;

  std::vector<float> leftEye;    // "left_eye", 49152
  std::vector<float> rightEye;   // "right_eye", 49152, mirrored left-right
  std::vector<float> faceGrid;   // "face_grid", 625
  std::vector<float> landmarks;  // "landmarks", 24
  std::vector<float> contexts;   // "contexts", 11

  // Throws `GazeFrameError::wrongCount` for the first array, in the order of
  // the fields, whose count is not the required one.
  void validate() const;
};

struct GazePrediction {
  double x = 0;  // normalised screen coordinates, each clamped to 0..1
  double y = 0;
  double inferenceMilliseconds = 0;
  std::string device;  // the compute-unit label, "coreml_all" for instance
};

}  // namespace orvant
