/*
 * Drives GazeCalibrationSession through its two runs. A trigger arms the current target, and raw
 * samples are stored against it only once the settle time has passed since arming. A target
 * completes after samplesPerPoint samples, which advances to the next target, disarms it and locks
 * triggers for 0.4 s. After the last target the run refuses triggers and samples, and allSamples
 * returns every stored sample, target by target.
 */
#include "vantrel/calibration/gaze_calibration_session.h"

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Arms the current target at `now` and feeds it until it completes, the first
// sample right at the end of the settle time. Returns the completion time.
double completeTarget(GazeCalibrationSession& session, double now) {
  EXPECT_TRUE(session.arm(now));
  // 0.25 s is past the 0.2 s settle time, so every sample fed here is stored. Samples are 1/60 s
  // apart, and raw x rises by 0.01 per sample so their arrival order can be checked later.
  double t = now + 0.25;
  const int need = session.samplesPerPoint() - session.collectedAtCurrent();
  for (int i = 0; i < need; ++i, t += 1.0 / 60) {
    EXPECT_TRUE(session.addRawSample(0.4 + 0.01 * i, 0.6, t));
  }
  // The loop steps t once past the last sample, so stepping back gives the completion time that
  // the lockout counts from.
  return t - 1.0 / 60;
}

struct RunCase {
  const char* name;
  GazeCalibrationSession (*make)();
  const std::vector<GazePoint>& (*points)();
  size_t pointCount;
  int samplesPerPoint;
  const char* label;
};

// Expected shape of each run: 9 targets of 25 samples for calibration, 13 of 20 for accuracy.
const RunCase kRuns[] = {
    {"calibration", &GazeCalibrationSession::calibrationRun, &GazeCalibrationSession::calibrationGrid, 9, 25,
     "Calibration"},
    {"accuracy", &GazeCalibrationSession::accuracyRun, &GazeCalibrationSession::accuracySet, 13, 20, "Accuracy"},
};

TEST(GazeCalibrationSessionTest, NewRunWaitsForItsFirstTrigger) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.name);
    GazeCalibrationSession session = c.make();
    EXPECT_EQ(session.points(), c.points());
    EXPECT_EQ(session.points().size(), c.pointCount);
    EXPECT_EQ(session.samplesPerPoint(), c.samplesPerPoint);
    EXPECT_EQ(session.settleSeconds(), 0.2);
    EXPECT_EQ(session.triggerLockoutSeconds(), 0.4);
    EXPECT_EQ(session.label(), c.label);
    EXPECT_EQ(session.samplesByPoint().size(), c.pointCount);

    // Before any trigger no target is armed, so even a late sample is refused.
    EXPECT_FALSE(session.addRawSample(0.5, 0.5, 5.0));
    EXPECT_EQ(session.collectedAtCurrent(), 0);
    // `lockedUntil` starts at 0, so a trigger at time 0 arms the first target.
    EXPECT_TRUE(session.arm(0.0));
    EXPECT_EQ(session.armedAt(), 0.0);
    EXPECT_FALSE(session.arm(0.1)) << "an armed target ignores further triggers";
    EXPECT_EQ(session.armedAt(), 0.0);
  }
}

TEST(GazeCalibrationSessionTest, SamplesCountOnlyAfterTheSettleTime) {
  struct Case {
    const char* name;
    double armedAt;
    double offeredAt;
    bool stored;
  };
  // The settle bound is inclusive: a sample exactly 0.2 s after the trigger is kept, one 0.19 s
  // after is not.
  const Case kCases[] = {
      {"at_the_trigger", 0.0, 0.0, false},       {"after_0.19_s", 0.0, 0.19, false},
      {"after_0.2_s", 0.0, 0.2, true},           {"later_trigger_0.19_s", 2.0, 2.19, false},
      {"later_trigger_0.25_s", 2.0, 2.25, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeCalibrationSession session = GazeCalibrationSession::calibrationRun();
    ASSERT_TRUE(session.arm(c.armedAt));
    EXPECT_EQ(session.addRawSample(0.3, 0.7, c.offeredAt), c.stored);
    EXPECT_EQ(session.collectedAtCurrent(), c.stored ? 1 : 0);
    if (c.stored) {
      // A stored sample keeps its raw gaze and takes the armed target, here the first grid point
      // (0.1, 0.1).
      EXPECT_EQ(session.samplesByPoint()[0], (std::vector<GazeCalibrationSample>{{0.3, 0.7, 0.1, 0.1}}));
    }
  }
}

TEST(GazeCalibrationSessionTest, CompletedTargetLocksTheTriggerFor0_4Seconds) {
  GazeCalibrationSession session = GazeCalibrationSession::calibrationRun();
  ASSERT_TRUE(session.arm(0.0));
  // Samples sharing one timestamp all count; only their number decides completion.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(session.addRawSample(0.5, 0.5, 1.0));
  EXPECT_EQ(session.pointIndex(), 0u);
  EXPECT_EQ(session.collectedAtCurrent(), 24);

  // The 25th sample completes the first target.
  ASSERT_TRUE(session.addRawSample(0.5, 0.5, 1.0));
  EXPECT_EQ(session.pointIndex(), 1u);
  EXPECT_FALSE(session.armedAt().has_value());
  // The lock runs from the completing sample's time: 1.0 + 0.4 = 1.4.
  EXPECT_EQ(session.lockedUntil(), 1.4);
  EXPECT_EQ(session.collectedAtCurrent(), 0);
  EXPECT_EQ(session.samplesByPoint()[0].size(), 25u);

  EXPECT_FALSE(session.addRawSample(0.5, 0.5, 1.1)) << "the next target is not armed yet";
  EXPECT_FALSE(session.arm(1.3)) << "a trigger 0.3 s after completion is ignored";
  EXPECT_FALSE(session.armedAt().has_value());
  EXPECT_TRUE(session.arm(1.4)) << "a trigger 0.4 s after completion arms the next target";
  EXPECT_EQ(session.armedAt(), 1.4);
}

TEST(GazeCalibrationSessionTest, FinishedRunIgnoresEverything) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.name);
    GazeCalibrationSession session = c.make();
    double now = 0;
    for (size_t target = 0; target < c.pointCount; ++target) {
      ASSERT_FALSE(session.isFinished());
      // Adding the 0.4 s lockout to the completion time makes each next trigger land exactly on
      // lockedUntil, which arms because that bound is inclusive.
      now = completeTarget(session, now) + 0.4;
    }
    ASSERT_TRUE(session.isFinished());
    EXPECT_EQ(session.pointIndex(), c.pointCount);
    // Unlike a mid-run completion, which resets the count to 0, the last one leaves it at
    // samplesPerPoint.
    EXPECT_EQ(session.collectedAtCurrent(), c.samplesPerPoint);

    EXPECT_FALSE(session.arm(now + 10));
    EXPECT_FALSE(session.armedAt().has_value());
    EXPECT_FALSE(session.addRawSample(0.5, 0.5, now + 10));
    EXPECT_EQ(session.pointIndex(), c.pointCount);

    // Target after target, each in arrival order.
    const std::vector<GazeCalibrationSample> samples = session.allSamples();
    ASSERT_EQ(samples.size(), c.pointCount * static_cast<size_t>(c.samplesPerPoint));
    for (size_t i = 0; i < samples.size(); ++i) {
      // In the calibration run, sample 27 belongs to target 27 / 25 = 1 and is its third arrival,
      // 27 % 25 = 2, so its raw x is 0.42.
      const size_t target = i / static_cast<size_t>(c.samplesPerPoint);
      const size_t arrival = i % static_cast<size_t>(c.samplesPerPoint);
      EXPECT_EQ(samples[i].targetX, c.points()[target].x);
      EXPECT_EQ(samples[i].targetY, c.points()[target].y);
      EXPECT_DOUBLE_EQ(samples[i].rawX, 0.4 + 0.01 * static_cast<double>(arrival));
    }
  }
}

}  // namespace
}  // namespace orvant
