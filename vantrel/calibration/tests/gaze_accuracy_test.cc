/*
 * Checks how GazeAccuracy::evaluate scores calibration samples. Samples are grouped by target, and
 * each raw gaze is mapped through the given linear calibration. The mapped points are averaged per
 * target, and the distance from that mean to the target is measured after scaling x by the screen
 * width and y by its height. The run reports the mean, median and max of those per-target errors,
 * gives nothing for no samples, and lists targets by y, then x.
 */
#include "vantrel/calibration/gaze_accuracy.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "vantrel/calibration/gaze_calibration_session.h"

namespace orvant {
namespace {

// One identity-calibrated sample whose error on a 1000 x 1000 screen is
// `errorPx`, all of it horizontal.
GazeCalibrationSample sampleWithError(GazePoint target, double errorPx) {
  // Fields are rawX, rawY, targetX, targetY in normalized units. errorPx 30 puts raw x 0.03 right
  // of the target, which the identity map on a 1000 px wide screen turns back into 30 px.
  return {target.x + errorPx / 1000, target.y, target.x, target.y};
}

TEST(GazeAccuracyTest, SummarisesThePerTargetErrors) {
  struct Case {
    const char* name;
    std::vector<double> errors;
    double mean, median, max;
  };
  // Each error gets its own target. For 30, 10, 40, 20 the mean is 100 / 4 = 25, and the median
  // averages the middle pair of 10, 20, 30, 40: (20 + 30) / 2 = 25. An odd count takes the middle
  // value.
  const Case kCases[] = {
      {"even_count", {30, 10, 40, 20}, 25, 25, 40},
      {"odd_count", {5, 1, 9}, 5, 5, 9},
      {"single", {7}, 7, 7, 7},
  };
  const GazePoint kTargets[] = {{0.1, 0.1}, {0.5, 0.1}, {0.1, 0.5}, {0.5, 0.5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<GazeCalibrationSample> samples;
    for (size_t i = 0; i < c.errors.size(); ++i) samples.push_back(sampleWithError(kTargets[i], c.errors[i]));
    const auto result = GazeAccuracy::evaluate(samples, LinearGazeCalibration::identity(), 1000, 1000);
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->meanPx, c.mean, 1e-9);
    EXPECT_NEAR(result->medianPx, c.median, 1e-9);
    EXPECT_NEAR(result->maxPx, c.max, 1e-9);
    ASSERT_EQ(result->perPoint.size(), c.errors.size());
  }
}

TEST(GazeAccuracyTest, MeasuresTheMeanGazeInPhysicalPixelsPerAxis) {
  struct Case {
    const char* name;
    std::vector<GazeCalibrationSample> samples;
    LinearGazeCalibration calibration;
    double width, height;
    GazePoint meanGaze;
    double errorPx;
  };
  // Mapped x is ax * raw + bx. Raw (0.8, 0.95) becomes (1.1, 1.05) and is kept past 1 unclamped.
  // Against target (0.9, 0.9) on a 1000 x 1000 screen that is 200 and 150 px off, so 250 px.
  LinearGazeCalibration doubling;
  doubling.ax = 2;
  doubling.bx = -0.5;
  doubling.ay = 1;
  doubling.by = 0.1;
  // Each axis uses its own screen side: 0.01 in x on a 2000 px width is 20 px, and 0.01 in y on a
  // 1000 px height is 10 px. In both_axes, 30 and 40 px combine to 50.
  const Case kCases[] = {
      {"on_target", {{0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}}, {}, 3840, 2160, {0.5, 0.5}, 0},
      {"width_scales_x", {{0.51, 0.5, 0.5, 0.5}}, {}, 2000, 1000, {0.51, 0.5}, 20},
      {"height_scales_y", {{0.5, 0.51, 0.5, 0.5}}, {}, 2000, 1000, {0.5, 0.51}, 10},
      {"both_axes", {{0.53, 0.54, 0.5, 0.5}}, {}, 1000, 1000, {0.53, 0.54}, 50},
      // Two samples on either side of the target: their mean is on target,
      // although each one is 100 px away.
      {"error_of_the_mean", {{0.4, 0.5, 0.5, 0.5}, {0.6, 0.5, 0.5, 0.5}}, {}, 1000, 1000, {0.5, 0.5}, 0},
      {"calibrated_unclamped", {{0.8, 0.95, 0.9, 0.9}}, doubling, 1000, 1000, {1.1, 1.05}, 250},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = GazeAccuracy::evaluate(c.samples, c.calibration, c.width, c.height);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->perPoint.size(), 1u);
    const GazePointAccuracy& point = result->perPoint[0];
    EXPECT_EQ(point.target, (GazePoint{c.samples[0].targetX, c.samples[0].targetY}));
    EXPECT_NEAR(point.meanGaze.x, c.meanGaze.x, 1e-12);
    EXPECT_NEAR(point.meanGaze.y, c.meanGaze.y, 1e-12);
    EXPECT_NEAR(point.errorPx, c.errorPx, 1e-9);
    // With a single target, the mean, median and max all equal its error exactly.
    EXPECT_EQ(result->meanPx, point.errorPx);
    EXPECT_EQ(result->medianPx, point.errorPx);
    EXPECT_EQ(result->maxPx, point.errorPx);
  }
}

TEST(GazeAccuracyTest, NothingWithoutSamples) {
  EXPECT_FALSE(GazeAccuracy::evaluate({}, LinearGazeCalibration::identity(), 1920, 1080).has_value());
}

TEST(GazeAccuracyTest, PerfectSamplesOfAFullRunGiveZeroInTheSetsOrder) {
  // Samples equal to their targets, offered in a shuffled order.
  std::vector<GazeCalibrationSample> samples;
  for (const GazePoint& target : GazeCalibrationSession::accuracySet()) {
    for (int i = 0; i < 20; ++i) samples.push_back({target.x, target.y, target.x, target.y});
  }
  // A fixed seed keeps the shuffled order the same on every run.
  std::mt19937 random(/*seed=*/7);
  std::shuffle(samples.begin(), samples.end(), random);

  const auto result = GazeAccuracy::evaluate(samples, LinearGazeCalibration::identity(), 3024, 1964);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->perPoint.size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result->perPoint[i].target, GazeCalibrationSession::accuracySet()[i]);
    // Twenty equal values summed and divided may miss by a rounding error.
    EXPECT_NEAR(result->perPoint[i].errorPx, 0, 1e-9);
  }
  EXPECT_NEAR(result->meanPx, 0, 1e-9);
  EXPECT_NEAR(result->medianPx, 0, 1e-9);
  EXPECT_NEAR(result->maxPx, 0, 1e-9);
}

TEST(GazeAccuracyTest, TargetsAreOrderedByYThenX) {
  const std::vector<GazeCalibrationSample> samples = {
      {0.9, 0.9, 0.9, 0.9}, {0.1, 0.9, 0.1, 0.9}, {0.5, 0.1, 0.5, 0.1}, {0.1, 0.1, 0.1, 0.1}};
  // Results sort by y first, so both y = 0.1 targets precede the y = 0.9 ones whatever the input
  // order.
  const auto result = GazeAccuracy::evaluate(samples, LinearGazeCalibration::identity(), 100, 100);
  ASSERT_TRUE(result.has_value());
  std::vector<GazePoint> order;
  for (const GazePointAccuracy& point : result->perPoint) order.push_back(point.target);
  EXPECT_EQ(order, (std::vector<GazePoint>{{0.1, 0.1}, {0.5, 0.1}, {0.1, 0.9}, {0.9, 0.9}}));
}

}  // namespace
}  // namespace orvant
