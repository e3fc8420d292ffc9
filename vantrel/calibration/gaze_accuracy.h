// Measures how far calibrated gaze lies from the targets of an accuracy run,
// in the selected screen's physical pixels.
//
// Thread: no state; any thread.
#pragma once

#include <optional>
#include <vector>

#include "vantrel/calibration/gaze_calibration.h"

namespace orvant {

struct GazePointAccuracy {
  GazePoint target;
  GazePoint meanGaze;  // mean of the target's calibrated samples
  double errorPx = 0;  // distance between the two, physical pixels

  friend bool operator==(const GazePointAccuracy&, const GazePointAccuracy&) = default;
};

struct GazeAccuracyResult {
  std::vector<GazePointAccuracy> perPoint;  // by target y, then x, ascending
  double meanPx = 0;
  double medianPx = 0;
  double maxPx = 0;

  friend bool operator==(const GazeAccuracyResult&, const GazeAccuracyResult&) = default;
};

namespace GazeAccuracy {

// Groups the samples by target (both coordinates equal), calibrates every raw
// point without clamping, and takes for each target the distance of the mean
// calibrated point from the target, x scaled by `physicalWidth` and y by
// `physicalHeight`. The summary is the mean, median and maximum of those
// errors; a target without samples does not appear. Nothing without samples.
std::optional<GazeAccuracyResult> evaluate(const std::vector<GazeCalibrationSample>& samples,
                                           const LinearGazeCalibration& calibration, double physicalWidth,
                                           double physicalHeight);

}  // namespace GazeAccuracy

}  // namespace orvant
