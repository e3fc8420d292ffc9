// One calibration or accuracy run: a fixed sequence of targets, each armed by
// its own trigger, each collecting a fixed number of raw samples once the gaze
// has had time to settle.
//
// Per target: locked (a trigger is ignored until `lockedUntil`), waiting (a
// trigger arms it), settling (samples are dropped for `settleSeconds` after
// arming), collecting (samples are stored; the last one completes the target
// and locks the next one for `triggerLockoutSeconds`). The run has finished
// when `pointIndex` equals the number of targets; it then ignores everything.
//
// Times are seconds of one monotonic clock chosen by the caller; they are only
// compared with each other.
//
// Thread: not locked; the calibration application's main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantrel/calibration/gaze_calibration.h"

namespace orvant {

class GazeCalibrationSession {
 public:
  // The 9-point grid of a calibration run and the 13 targets of an accuracy
  // run, in collection order (rows from the top, left to right).
  static const std::vector<GazePoint>& calibrationGrid();
  static const std::vector<GazePoint>& accuracySet();

  // The two runs of the application: 9 targets x 25 samples labelled
  // "Calibration", and 13 targets x 20 samples labelled "Accuracy"; both
  // settle for 0.2 s and lock the trigger for 0.4 s after each target.
  static GazeCalibrationSession calibrationRun();
  static GazeCalibrationSession accuracyRun();

  GazeCalibrationSession(std::vector<GazePoint> points, int samplesPerPoint, double settleSeconds,
                         double triggerLockoutSeconds, std::string label);

  // The trigger: arms the current target at `now` when the run has not
  // finished, the target is not armed yet and `now` >= `lockedUntil`; in every
  // other case nothing changes. Returns whether it armed.
  bool arm(double now);

  // Offers one raw engine point at `now`; true when it was stored for the
  // current target, false when the run has finished, the target is not armed
  // or it is still settling.
  bool addRawSample(double x, double y, double now);

  // Samples stored for the current target; `samplesPerPoint` once finished.
  int collectedAtCurrent() const;

  bool isFinished() const { return pointIndex_ >= points_.size(); }

  // All stored samples, target after target, each target's in arrival order:
  // what the fitter and the accuracy evaluation take.
  std::vector<GazeCalibrationSample> allSamples() const;

  const std::vector<GazePoint>& points() const { return points_; }
  int samplesPerPoint() const { return samplesPerPoint_; }
  double settleSeconds() const { return settleSeconds_; }
  double triggerLockoutSeconds() const { return triggerLockoutSeconds_; }
  const std::string& label() const { return label_; }
  size_t pointIndex() const { return pointIndex_; }
  std::optional<double> armedAt() const { return armedAt_; }
  double lockedUntil() const { return lockedUntil_; }
  const std::vector<std::vector<GazeCalibrationSample>>& samplesByPoint() const { return samplesByPoint_; }

 private:
  std::vector<GazePoint> points_;
  int samplesPerPoint_;
  double settleSeconds_;
  double triggerLockoutSeconds_;
  std::string label_;
  size_t pointIndex_ = 0;
  std::optional<double> armedAt_;
  double lockedUntil_ = 0;
  std::vector<std::vector<GazeCalibrationSample>> samplesByPoint_;
};

}  // namespace orvant
