// Turns the samples of a calibration run into a per-axis linear map from raw
// engine gaze to screen coordinates.
//
// Thread: no state; any thread.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "vantrel/calibration/gaze_calibration.h"

namespace orvant {

// How the controller holds its fitter.
class CalibrationFitter {
 public:
  virtual ~CalibrationFitter() = default;

  // The fitted map without accuracy values, or nothing when the samples do
  // not determine one.
  virtual std::optional<LinearGazeCalibration> fit(const std::vector<GazeCalibrationSample>& samples) const = 0;
};

// Ordinary least squares per axis: rawX against targetX, rawY against targetY.
class LinearCalibrationFitter final : public CalibrationFitter {
 public:
  struct Line {
    double a = 0;  // slope
    double b = 0;  // intercept

    friend bool operator==(const Line&, const Line&) = default;
  };

  // Nothing for fewer than 2 samples or when either axis is degenerate (all
  // raw values of that axis equal, or nearly so).
  std::optional<LinearGazeCalibration> fit(const std::vector<GazeCalibrationSample>& samples) const override;

  // The least-squares line through (x, y) pairs; nothing for fewer than 2
  // pairs or when |n*Sxx - Sx^2| is not above 1e-12 (a not-a-number included).
  static std::optional<Line> leastSquares(const std::vector<std::pair<double, double>>& pairs);
};

}  // namespace orvant
