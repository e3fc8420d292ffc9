/*
 * Builds the text of frame and model-output errors and checks a frame's five array sizes. Each
 * error fixes its text at construction, so what() needs no allocation. validate() compares the
 * arrays in a fixed order and stops at the first wrong one.
 */
#include "engine/core/gaze_frame_tensors.h"

namespace orvant {

GazeFrameError::GazeFrameError(Kind kind, std::string name, long long expected, long long actual)
    : kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {
  // Stored once here so the pointer that what() returns stays valid for as long as the error
  // exists.
  text_ = description();
}

GazeFrameError GazeFrameError::wrongCount(std::string name, long long expected, long long actual) {
  return GazeFrameError(Kind::wrongCount, std::move(name), expected, actual);
}

GazeFrameError GazeFrameError::missingModelOutput(std::string name) {
  return GazeFrameError(Kind::missingModelOutput, std::move(name), 0, 0);
}

std::string GazeFrameError::description() const {
  switch (kind_) {
    case Kind::wrongCount:
      return "wrongCount(name: \"" + name_ + "\", expected: " + std::to_string(expected_) +
             ", actual: " + std::to_string(actual_) + ")";
    case Kind::missingModelOutput:
      return "missingModelOutput(\"" + name_ + "\")";
  }
  return "unknown";
}

void GazeFrameTensors::validate() const {
  struct Field {
    const char* name;
    const std::vector<float>& values;
    size_t required;
  };
  // The order of this table decides which array is reported when several are wrong. For example,
  // right_eye resized to 3 is reported ahead of an empty face_grid and an empty contexts.
  const Field fields[] = {
      {"left_eye", leftEye, kEyeCount},        {"right_eye", rightEye, kEyeCount},
      {"face_grid", faceGrid, kFaceGridCount}, {"landmarks", landmarks, kLandmarkCount},
      {"contexts", contexts, kContextCount},
  };
  for (const Field& field : fields) {
    if (field.values.size() != field.required) {
      throw GazeFrameError::wrongCount(field.name, static_cast<long long>(field.required),
                                       static_cast<long long>(field.values.size()));
    }
  }
}

}  // namespace orvant
