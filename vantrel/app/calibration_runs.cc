/*
 * Holds the open calibration and accuracy runs, the map in force and the last accuracy result, and
 * changes them on keys and ticks. handleKey opens, arms or drops runs and reports what the
 * controller must still do. collect feeds each tick's usable sample into the open run, fits a
 * finished calibration run and hands back a finished accuracy run, which measure then scores
 * against the fitted map.
 */
#include "vantrel/app/calibration_runs.h"

namespace orvant {

std::optional<GazePoint> usableSample(const EngineSample& sample) {
  // The negated comparison also rejects an age that is not a number.
  if (sample.status != "tracking" || !sample.raw || !(sample.ageSec < kUsableSampleMaxAge)) return std::nullopt;
  return sample.raw;
}

KeyEffects CalibrationRuns::handleKey(RunKey key, double now) {
  KeyEffects effects;
  switch (key) {
    case RunKey::calibrate:
      accuracyResult.reset();
      accuracySession.reset();
      effects.removeResultCard = true;
      calibrationSession = GazeCalibrationSession::calibrationRun();
      break;
    case RunKey::accuracy:
      // The accuracy key is ignored while a calibration run is open, whereas the calibrate key
      // replaces any open run.
      if (calibrationSession) break;
      accuracyResult.reset();
      effects.removeResultCard = true;
      accuracySession = GazeCalibrationSession::accuracyRun();
      break;
    case RunKey::trigger:
      if (calibrationSession) {
        calibrationSession->arm(now);
      } else if (accuracySession) {
        accuracySession->arm(now);
      }
      break;
    case RunKey::reset:
      fitted = LinearGazeCalibration::identity();
      accuracyResult.reset();
      calibrationSession.reset();
      accuracySession.reset();
      effects.removeResultCard = true;
      break;
    case RunKey::escape:
      calibrationSession.reset();
      accuracySession.reset();
      effects.clearViewPoints = true;
      effects.removeResultCard = true;
      effects.hideWindow = true;
      break;
    case RunKey::quit:
      effects.quit = true;
      break;
  }
  return effects;
}

CalibrationRuns::TickEvents CalibrationRuns::collect(double now, const std::optional<GazePoint>& usable,
                                                     bool windowVisible) {
  TickEvents events;
  if (!windowVisible) {
    // A run exists only while its window is on screen.
    calibrationSession.reset();
    accuracySession.reset();
    return events;
  }
  if (calibrationSession) {
    // Completion of the calibration run is checked even on ticks without a usable sample; the
    // accuracy branch below does nothing without one.
    if (usable) calibrationSession->addRawSample(usable->x, usable->y, now);
    if (calibrationSession->isFinished()) {
      events.calibrationFinished = true;
      std::vector<GazeCalibrationSample> samples = calibrationSession->allSamples();
      // A failed fit leaves the previous map in fitted and reports no samples.
      if (std::optional<LinearGazeCalibration> map = fitter_.fit(samples)) {
        fitted = *map;
        events.fittedSamples = std::move(samples);
      }
      calibrationSession.reset();
      accuracySession = GazeCalibrationSession::accuracyRun();
    }
  } else if (accuracySession && usable) {
    accuracySession->addRawSample(usable->x, usable->y, now);
    if (accuracySession->isFinished()) {
      events.finishedAccuracy = std::move(accuracySession);
      // Moving out of an optional leaves it engaged with a moved-from run, so this explicit reset
      // is what closes the accuracy run.
      accuracySession.reset();
    }
  }
  return events;
}

std::optional<GazeAccuracyResult> CalibrationRuns::measure(const GazeCalibrationSession& run, double physicalWidth,
                                                           double physicalHeight) {
  // Scored with the map currently in force, which after a calibration run is the freshly fitted
  // one.
  std::optional<GazeAccuracyResult> result =
      GazeAccuracy::evaluate(run.allSamples(), fitted, physicalWidth, physicalHeight);
  if (!result) return std::nullopt;
  accuracyResult = result;
  fitted.accuracyMeanPx = result->meanPx;
  fitted.accuracyMedianPx = result->medianPx;
  fitted.accuracyMaxPx = result->maxPx;
  return result;
}

}  // namespace orvant
