/*
 * Measures how far the calibrated gaze lands from each target, in physical pixels. `evaluate`
 * groups samples by exact target, applies the calibration to each raw sample and averages the
 * results per target. It then scales each axis's offset by the physical screen size and takes the
 * Euclidean length as that target's error. Mean, median and maximum summarise the per-target
 * errors, and the per-point list is ordered by target y, then x.
 */
#include "vantrel/calibration/gaze_accuracy.h"

#include <algorithm>
#include <cmath>

namespace orvant {

namespace {

// Orders not-a-number after every number, so that a broken sample can never
// turn the sorts below into undefined behaviour.
bool lessNanLast(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct TargetGroup {
  GazePoint target;
  double sumX = 0;
  double sumY = 0;
  size_t count = 0;
};

}  // namespace

std::optional<GazeAccuracyResult> GazeAccuracy::evaluate(const std::vector<GazeCalibrationSample>& samples,
                                                         const LinearGazeCalibration& calibration, double physicalWidth,
                                                         double physicalHeight) {
  if (samples.empty()) return std::nullopt;

  // At most 13 targets: a linear search keeps the groups in order of arrival.
  std::vector<TargetGroup> groups;
  for (const GazeCalibrationSample& sample : samples) {
    const GazePoint target{sample.targetX, sample.targetY};
    auto group = std::find_if(groups.begin(), groups.end(), [&](const TargetGroup& g) { return g.target == target; });
    // Targets are grouped by exact equality, so samples share a group only when their target
    // coordinates are identical.
    if (group == groups.end()) group = groups.insert(groups.end(), TargetGroup{target});
    const GazePoint calibrated = calibration.apply(sample.rawX, sample.rawY);
    group->sumX += calibrated.x;
    group->sumY += calibrated.y;
    ++group->count;
  }

  GazeAccuracyResult result;
  std::vector<double> errors;
  for (const TargetGroup& group : groups) {
    const double n = static_cast<double>(group.count);
    const GazePoint mean{group.sumX / n, group.sumY / n};
    // The error of the mean gaze, not the mean of the per-sample errors.
    const double dx = (mean.x - group.target.x) * physicalWidth;
    const double dy = (mean.y - group.target.y) * physicalHeight;
    const double error = std::sqrt(dx * dx + dy * dy);
    result.perPoint.push_back({group.target, mean, error});
    errors.push_back(error);
  }

  double sum = 0;
  for (double error : errors) sum += error;
  result.meanPx = sum / static_cast<double>(errors.size());
  std::sort(errors.begin(), errors.end(), lessNanLast);
  const size_t middle = errors.size() / 2;
  // An even count averages the two middle errors, so errors 1, 3, 5 and 9 give (3 + 5) / 2 = 4; an
  // odd count takes the middle one.
  result.medianPx = errors.size() % 2 == 1 ? errors[middle] : (errors[middle - 1] + errors[middle]) / 2;
  // After the sort that puts not-a-number last, the back is the largest error, or not-a-number
  // when any error is one.
  result.maxPx = errors.back();

  std::stable_sort(result.perPoint.begin(), result.perPoint.end(),
                   [](const GazePointAccuracy& a, const GazePointAccuracy& b) {
                     // Ties on y fall back to x.
                     if (lessNanLast(a.target.y, b.target.y)) return true;
                     if (lessNanLast(b.target.y, a.target.y)) return false;
                     return lessNanLast(a.target.x, b.target.x);
                   });
  return result;
}

}  // namespace orvant
