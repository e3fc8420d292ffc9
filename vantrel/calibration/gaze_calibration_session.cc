#include "vantrel/calibration/gaze_calibration_session.h"

#include <utility>

namespace orvant {

const std::vector<GazePoint>& GazeCalibrationSession::calibrationGrid() {
  static const std::vector<GazePoint> kGrid = {
      {0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1},  //
      {0.1, 0.5}, {0.5, 0.5}, {0.9, 0.5},  //
      {0.1, 0.9}, {0.5, 0.9}, {0.9, 0.9},
  };
  return kGrid;
}

const std::vector<GazePoint>& GazeCalibrationSession::accuracySet() {
  // The accuracy report names these P01 to P13 in this order.
  static const std::vector<GazePoint> kSet = {
      {0.08, 0.08}, {0.5, 0.08},  {0.92, 0.08},  //
      {0.25, 0.25}, {0.75, 0.25},                //
      {0.08, 0.5},  {0.5, 0.5},   {0.92, 0.5},   //
      {0.25, 0.75}, {0.75, 0.75},                //
      {0.08, 0.92}, {0.5, 0.92},  {0.92, 0.92},
  };
  return kSet;
}

GazeCalibrationSession GazeCalibrationSession::calibrationRun() {
  return GazeCalibrationSession(calibrationGrid(), /*samplesPerPoint=*/25, /*settleSeconds=*/0.2,
                                /*triggerLockoutSeconds=*/0.4, "Calibration");
}

GazeCalibrationSession GazeCalibrationSession::accuracyRun() {
  return GazeCalibrationSession(accuracySet(), /*samplesPerPoint=*/20, /*settleSeconds=*/0.2,
                                /*triggerLockoutSeconds=*/0.4, "Accuracy");
}

GazeCalibrationSession::GazeCalibrationSession(std::vector<GazePoint> points, int samplesPerPoint, double settleSeconds,
                                               double triggerLockoutSeconds, std::string label)
    : points_(std::move(points)),
      samplesPerPoint_(samplesPerPoint),
      settleSeconds_(settleSeconds),
      triggerLockoutSeconds_(triggerLockoutSeconds),
      label_(std::move(label)),
      samplesByPoint_(points_.size()) {}

bool GazeCalibrationSession::arm(double now) {
  if (isFinished() || armedAt_ || !(now >= lockedUntil_)) return false;
  armedAt_ = now;
  return true;
}

bool GazeCalibrationSession::addRawSample(double x, double y, double now) {
  if (isFinished() || !armedAt_) return false;
  // Samples of the first moments after the trigger are dropped, not delayed:
  // the eyes are still on their way to the target.
  if (now - *armedAt_ < settleSeconds_) return false;

  const GazePoint target = points_[pointIndex_];
  std::vector<GazeCalibrationSample>& collected = samplesByPoint_[pointIndex_];
  collected.push_back({x, y, target.x, target.y});
  if (collected.size() >= static_cast<size_t>(samplesPerPoint_)) {
    // Each target needs its own trigger, and a trigger held over from the
    // last target must not arm the next one at once.
    ++pointIndex_;
    armedAt_.reset();
    lockedUntil_ = now + triggerLockoutSeconds_;
  }
  return true;
}

int GazeCalibrationSession::collectedAtCurrent() const {
  if (isFinished()) return samplesPerPoint_;
  return static_cast<int>(samplesByPoint_[pointIndex_].size());
}

std::vector<GazeCalibrationSample> GazeCalibrationSession::allSamples() const {
  std::vector<GazeCalibrationSample> samples;
  for (const std::vector<GazeCalibrationSample>& target : samplesByPoint_) {
    samples.insert(samples.end(), target.begin(), target.end());
  }
  return samples;
}

}  // namespace orvant
