// The decisions of the calibration application's runs, apart from windows
// and files: what each key does to the runs, what one tick collects, when a
// calibration run is fitted and an accuracy run follows, and how a finished
// accuracy run is measured.
//
// The controller owns one `CalibrationRuns` and carries out the effects that
// the results name (hiding the window, removing the result card, saving,
// logging, reporting).
//
// Thread: the calibration application's main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/calibration/calibration_fitter.h"
#include "vantrel/calibration/gaze_accuracy.h"
#include "vantrel/calibration/gaze_calibration.h"
#include "vantrel/calibration/gaze_calibration_session.h"

namespace orvant {

// The engine client's latest sample as the controller reads it once per tick.
struct EngineSample {
  std::optional<GazePoint> raw;
  std::string status = "disconnected";
  double ageSec = 1e9;
  uint64_t seq = 0;
};

// A sample younger than this is fresh enough to collect, serve and show.
inline constexpr double kUsableSampleMaxAge = 0.3;

// The raw point when the status is exactly "tracking" and the sample is
// younger than 0.3 s; else nothing.
std::optional<GazePoint> usableSample(const EngineSample& sample);

enum class RunKey { escape, quit, calibrate, accuracy, reset, trigger };

// What the controller still has to do after a key.
struct KeyEffects {
  bool removeResultCard = false;
  bool clearViewPoints = false;  // target, gaze point and raw point
  bool hideWindow = false;
  bool quit = false;
};

class CalibrationRuns {
 public:
  explicit CalibrationRuns(const CalibrationFitter& fitter) : fitter_(fitter) {}

  std::optional<GazeCalibrationSession> calibrationSession;
  std::optional<GazeCalibrationSession> accuracySession;
  LinearGazeCalibration fitted = LinearGazeCalibration::identity();
  std::optional<GazeAccuracyResult> accuracyResult;

  KeyEffects handleKey(RunKey key, double now);

  // What one tick's collection did.
  struct TickEvents {
    bool calibrationFinished = false;
    // The samples of a finished calibration run whose fit succeeded (the new
    // map is then in `fitted`); empty when the fit failed.
    std::optional<std::vector<GazeCalibrationSample>> fittedSamples;
    // A complete accuracy run, already closed here, for the controller to
    // finish.
    std::optional<GazeCalibrationSession> finishedAccuracy;
  };

  // Steps 2 and 3 of the tick: drops both runs when the calibration window
  // is hidden, then gives the usable sample to the open run and closes it
  // when complete. A finished calibration run is fitted and followed at once
  // by a new accuracy run, whether or not the fit succeeded.
  TickEvents collect(double now, const std::optional<GazePoint>& usable, bool windowVisible);

  // Measures a complete accuracy run with the map in force. On success the
  // result is kept in `accuracyResult` and its mean, median and maximum are
  // written into `fitted`; nothing changes when there is nothing to measure.
  std::optional<GazeAccuracyResult> measure(const GazeCalibrationSession& run, double physicalWidth,
                                            double physicalHeight);

 private:
  const CalibrationFitter& fitter_;
};

}  // namespace orvant
