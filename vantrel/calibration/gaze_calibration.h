// The values that a calibration run produces and the calibration files carry:
// a point on the screen, one raw sample collected for a target, and the
// per-axis linear map from raw engine gaze to screen coordinates.
//
// Points are normalised screen coordinates: 0..1 of the selected screen,
// origin top-left, y growing downwards.
//
// Thread: plain values; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace orvant {

struct GazePoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const GazePoint&, const GazePoint&) = default;
};

// One raw engine gaze point collected while `target` was shown.
struct GazeCalibrationSample {
  double rawX = 0;
  double rawY = 0;
  double targetX = 0;
  double targetY = 0;

  friend bool operator==(const GazeCalibrationSample&, const GazeCalibrationSample&) = default;
};

// x = bx + ax * rawX, y = by + ay * rawY, with the errors of the accuracy test
// that measured the map (absent until one has).
struct LinearGazeCalibration {
  double ax = 1;
  double bx = 0;
  double ay = 1;
  double by = 0;
  std::optional<double> accuracyMeanPx;
  std::optional<double> accuracyMedianPx;
  std::optional<double> accuracyMaxPx;

  // 1, 0, 1, 0 without accuracy values: the map in force when nothing better
  // is known.
  static LinearGazeCalibration identity() { return {}; }

  // Reads the JSON form: an object with the numbers "ax", "bx", "ay", "by"
  // and, optionally, "accuracyMeanPx", "accuracyMedianPx", "accuracyMaxPx"
  // (missing or null: absent). Nothing when the bytes are not a JSON object,
  // a coefficient is missing or not a number, or an accuracy value is neither
  // null nor a number. Other keys are ignored.
  static std::optional<LinearGazeCalibration> decode(std::string_view json);

  // The map applied to a raw point, unclamped.
  GazePoint apply(double rawX, double rawY) const { return {bx + ax * rawX, by + ay * rawY}; }

  friend bool operator==(const LinearGazeCalibration&, const LinearGazeCalibration&) = default;
};

}  // namespace orvant
