/*
 * Fits each screen axis on its own by ordinary least squares. `fit` splits the samples into (raw,
 * target) pairs per axis and hands each list to `leastSquares`, which returns that axis's slope
 * and intercept. If either axis fails, the whole fit fails.
 */
#include "vantrel/calibration/calibration_fitter.h"

#include <cmath>

namespace orvant {

std::optional<LinearGazeCalibration> LinearCalibrationFitter::fit(
    const std::vector<GazeCalibrationSample>& samples) const {
  if (samples.size() < 2) return std::nullopt;

  std::vector<std::pair<double, double>> xs;
  std::vector<std::pair<double, double>> ys;
  xs.reserve(samples.size());
  ys.reserve(samples.size());
  for (const GazeCalibrationSample& sample : samples) {
    xs.emplace_back(sample.rawX, sample.targetX);
    ys.emplace_back(sample.rawY, sample.targetY);
  }
  const std::optional<Line> x = leastSquares(xs);
  if (!x) return std::nullopt;
  const std::optional<Line> y = leastSquares(ys);
  if (!y) return std::nullopt;

  LinearGazeCalibration map;
  map.ax = x->a;
  map.bx = x->b;
  map.ay = y->a;
  map.by = y->b;
  return map;
}

std::optional<LinearCalibrationFitter::Line> LinearCalibrationFitter::leastSquares(
    const std::vector<std::pair<double, double>>& pairs) {
  if (pairs.size() < 2) return std::nullopt;
  const double n = static_cast<double>(pairs.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : pairs) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  // `d` is n times the sum of squared deviations of the raw values. Raw values 0 and 1 give 2*1 -
  // 1 = 1; raw values that are all equal give 0.
  const double d = n * sxx - sx * sx;
  // Written as "not greater" so that a not-a-number determinant is refused too.
  if (!(std::fabs(d) > 1e-12)) return std::nullopt;
  // The line runs through the mean point. Pairs (0, 0.2) and (1, 0.8) give a = (2*0.8 - 1*1.0)/1 =
  // 0.6 and b = (1.0 - 0.6)/2 = 0.2.
  const double a = (n * sxy - sx * sy) / d;
  const double b = (sy - sx * a) / n;
  return Line{a, b};
}

}  // namespace orvant
