/*
 * Tests CalibrationRuns, which holds the open calibration or accuracy session, the fitted linear
 * map and the last accuracy result. Key presses go through handleKey, and each gaze tick goes
 * through collect. Driver plays the user: it arms whichever run is open and feeds it raw gaze
 * derived from the current target, so a run can be carried from start to end. A finished
 * calibration is fitted and opens an accuracy run, whose finished session comes back in the tick
 * events for measure to score.
 */
#include "vantrel/app/calibration_runs.h"

#include <functional>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Raw engine gaze that is a known linear distortion of the target.
GazePoint distorted(const GazePoint& target) { return {0.5 * target.x + 0.2, 0.8 * target.y - 0.1}; }

// Holds a reference to the runs under test, so sessions it opens or closes are seen by the test at
// once.
struct Driver {
  CalibrationRuns& runs;
  double now = 100;

  // Ticks at 60 Hz, pressing the trigger whenever the open run waits for it,
  // with the raw point `gaze` gives for the current target, until `done`.
  void runUntil(const std::function<GazePoint(const GazePoint&)>& gaze, const std::function<bool()>& done,
                std::vector<CalibrationRuns::TickEvents>* events = nullptr) {
    // The 100000-tick cap stops a run that never finishes from hanging the test; at 60 Hz that is
    // about 28 minutes of simulated time.
    for (int i = 0; i < 100000 && !done(); ++i) {
      now += 1.0 / 60;
      // The calibration session is taken first; when neither run is open the loop ends without
      // asking done.
      std::optional<GazeCalibrationSession>& run = runs.calibrationSession ? runs.calibrationSession
                                                                           : runs.accuracySession;
      if (!run) return;
      if (!run->armedAt()) runs.handleKey(RunKey::trigger, now);
      // pointIndex is clamped to the last point so the lookup stays in range if the index has
      // moved past the end.
      GazePoint target = run->points()[std::min(run->pointIndex(), run->points().size() - 1)];
      CalibrationRuns::TickEvents e = runs.collect(now, gaze(target), /*windowVisible=*/true);
      if (events) events->push_back(std::move(e));
    }
  }
};

// A sample is usable only when its state is "tracking", it carries a point and its age is below
// kUsableSampleMaxAge; an age equal to the limit is already too old.
TEST(UsableSampleTest, OnlyFreshTrackingSamples) {
  struct Case {
    const char* name;
    EngineSample sample;
    bool usable;
  };
  const Case kCases[] = {
      {"tracking", {GazePoint{0.4, 0.6}, "tracking", 0.1, 3}, true},
      {"exactly_the_limit_old", {GazePoint{0.4, 0.6}, "tracking", kUsableSampleMaxAge, 3}, false},
      {"no_face", {GazePoint{0.4, 0.6}, "no_face", 0.0, 3}, false},
      {"command_ack", {GazePoint{0.4, 0.6}, "command_ack", 0.0, 3}, false},
      {"no_point", {std::nullopt, "tracking", 0.0, 3}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usableSample(c.sample).has_value(), c.usable);
  }
}

TEST(CalibrationRunsTest, KeysOpenAndCloseRuns) {
  LinearCalibrationFitter fitter;
  CalibrationRuns runs(fitter);
  // A non-identity ax lets the test see escape leave the map untouched and reset replace it.
  runs.fitted.ax = 3;

  // Accuracy is ignored while a calibration run is open.
  runs.handleKey(RunKey::calibrate, 1);
  KeyEffects effects = runs.handleKey(RunKey::accuracy, 1);
  EXPECT_TRUE(runs.calibrationSession);
  EXPECT_FALSE(runs.accuracySession);
  EXPECT_FALSE(effects.removeResultCard);

  // Calibrate during an accuracy run closes it.
  runs.calibrationSession.reset();
  runs.handleKey(RunKey::accuracy, 1);
  ASSERT_TRUE(runs.accuracySession);
  // A stored result lets the test see the calibrate key clear it and ask for its card to be
  // removed.
  runs.accuracyResult = GazeAccuracyResult{};
  effects = runs.handleKey(RunKey::calibrate, 2);
  EXPECT_TRUE(runs.calibrationSession);
  EXPECT_FALSE(runs.accuracySession);
  EXPECT_FALSE(runs.accuracyResult);
  EXPECT_TRUE(effects.removeResultCard);

  // The trigger arms the calibration run first.
  runs.handleKey(RunKey::trigger, 3);
  EXPECT_EQ(runs.calibrationSession->armedAt(), 3.0);

  effects = runs.handleKey(RunKey::escape, 4);
  EXPECT_FALSE(runs.calibrationSession);
  EXPECT_TRUE(effects.hideWindow && effects.clearViewPoints && effects.removeResultCard);
  EXPECT_EQ(runs.fitted.ax, 3);

  effects = runs.handleKey(RunKey::reset, 5);
  EXPECT_EQ(runs.fitted, LinearGazeCalibration::identity());
  EXPECT_FALSE(effects.hideWindow);

  effects = runs.handleKey(RunKey::quit, 6);
  EXPECT_TRUE(effects.quit);
}

TEST(CalibrationRunsTest, CalibrationIsFittedAndFollowedByAccuracy) {
  LinearCalibrationFitter fitter;
  CalibrationRuns runs(fitter);
  runs.handleKey(RunKey::calibrate, 100);
  Driver driver{runs};
  std::vector<CalibrationRuns::TickEvents> events;
  // distorted maps x to 0.5x+0.2 and y to 0.8y−0.1, so the fit should invert it: x = 2x'−0.4 and y
  // = 1.25y'+0.125, giving ax 2, bx −0.4, ay 1.25 and by 0.125.
  driver.runUntil(distorted, [&] { return !runs.calibrationSession; }, &events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().calibrationFinished);
  ASSERT_TRUE(events.back().fittedSamples);
  // Nine calibration points with 25 samples each give 225 fitted samples.
  EXPECT_EQ(events.back().fittedSamples->size(), 9u * 25u);
  EXPECT_NEAR(runs.fitted.ax, 2.0, 1e-9);
  EXPECT_NEAR(runs.fitted.bx, -0.4, 1e-9);
  EXPECT_NEAR(runs.fitted.ay, 1.25, 1e-9);
  EXPECT_NEAR(runs.fitted.by, 0.125, 1e-9);
  ASSERT_TRUE(runs.accuracySession);
  EXPECT_EQ(runs.accuracySession->points().size(), 13u);

  std::optional<GazeCalibrationSession> finished;
  driver.runUntil(distorted, [&] { return finished.has_value(); }, &events);
  for (auto& e : events) {
    if (e.finishedAccuracy) finished = e.finishedAccuracy;
  }
  ASSERT_TRUE(finished);
  EXPECT_FALSE(runs.accuracySession);
  std::optional<GazeAccuracyResult> result = runs.measure(*finished, 3840, 2160);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->perPoint.size(), 13u);
  // The fitted map undoes the distortion exactly, so each accuracy point lands on its target and
  // the mean error is zero at any screen size.
  EXPECT_NEAR(result->meanPx, 0, 1e-6);
  EXPECT_EQ(runs.accuracyResult, result);
  // measure also copies the mean and max error into the fitted map besides storing the result.
  EXPECT_EQ(runs.fitted.accuracyMeanPx, result->meanPx);
  EXPECT_EQ(runs.fitted.accuracyMaxPx, result->maxPx);
}

TEST(CalibrationRunsTest, UnfittableRunStillOpensAccuracyAndKeepsTheMap) {
  LinearCalibrationFitter fitter;
  CalibrationRuns runs(fitter);
  runs.fitted.ax = 7;
  runs.handleKey(RunKey::calibrate, 100);
  Driver driver{runs};
  std::vector<CalibrationRuns::TickEvents> events;
  // Raw x stays 0.5 for every target, so x carries nothing to fit and the fit fails; the earlier
  // map with ax 7 is kept, and the accuracy run still opens.
  driver.runUntil([](const GazePoint& t) { return GazePoint{0.5, t.y}; }, [&] { return !runs.calibrationSession; },
                  &events);
  EXPECT_TRUE(events.back().calibrationFinished);
  EXPECT_FALSE(events.back().fittedSamples);
  EXPECT_EQ(runs.fitted.ax, 7);
  EXPECT_TRUE(runs.accuracySession);
}

TEST(CalibrationRunsTest, HiddenWindowDropsRunsAndNoSampleCollectsNothing) {
  LinearCalibrationFitter fitter;
  CalibrationRuns runs(fitter);
  runs.handleKey(RunKey::accuracy, 1);
  runs.handleKey(RunKey::trigger, 1);
  // A tick without a gaze point collects nothing but keeps the run; a tick with the window hidden
  // then drops it.
  runs.collect(2, std::nullopt, /*windowVisible=*/true);
  ASSERT_TRUE(runs.accuracySession);
  EXPECT_EQ(runs.accuracySession->collectedAtCurrent(), 0);
  runs.collect(2.1, GazePoint{0.5, 0.5}, /*windowVisible=*/false);
  EXPECT_FALSE(runs.accuracySession);
}

TEST(CalibrationRunsTest, NothingToMeasureChangesNothing) {
  LinearCalibrationFitter fitter;
  CalibrationRuns runs(fitter);
  // A fresh accuracy run holds no samples, so measure gives no result and neither accuracyResult
  // nor the map changes.
  EXPECT_FALSE(runs.measure(GazeCalibrationSession::accuracyRun(), 100, 100));
  EXPECT_FALSE(runs.accuracyResult);
  EXPECT_EQ(runs.fitted, LinearGazeCalibration::identity());
}

}  // namespace
}  // namespace orvant
