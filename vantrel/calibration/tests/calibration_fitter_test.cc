/*
 * Tests LinearCalibrationFitter through the CalibrationFitter interface, along with its static
 * leastSquares helper. Table cases give the expected per-axis coefficients or no fit at all, and
 * every fitted map carries no accuracy values.
 */
#include "vantrel/calibration/calibration_fitter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvant {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LinearCalibrationFitterTest, FitsEachAxisOrRefusesDegenerateOnes) {
  struct Case {
    const char* name;
    std::vector<GazeCalibrationSample> samples;
    std::optional<LinearGazeCalibration> want;
  };
  LinearGazeCalibration example;
  example.ax = 2;
  example.bx = -0.3;
  example.ay = 2;
  example.by = -0.3;
  LinearGazeCalibration mixed;  // x: target = 0.5 raw + 0.25; y: target = -1 raw + 1
  mixed.ax = 0.5;
  mixed.bx = 0.25;
  mixed.ay = -1;
  mixed.by = 1;
  // two_samples: raw 0.2→0.1 and 0.4→0.5 give slope 0.4/0.2 = 2 and intercept 0.1 − 2·0.2 = −0.3
  // on both axes; raw_x_nearly_equal shows that a spread of 1e-7 is refused like an exact tie.
  const Case kCases[] = {
      {"no_samples", {}, std::nullopt},
      {"one_sample", {{0.2, 0.2, 0.1, 0.1}}, std::nullopt},
      {"two_samples", {{0.2, 0.2, 0.1, 0.1}, {0.4, 0.4, 0.5, 0.5}}, example},
      {"per_axis", {{0.0, 0.0, 0.25, 1.0}, {1.0, 0.5, 0.75, 0.5}, {0.5, 1.0, 0.5, 0.0}}, mixed},
      {"raw_x_all_equal", {{0.3, 0.2, 0.1, 0.1}, {0.3, 0.4, 0.5, 0.5}, {0.3, 0.6, 0.9, 0.9}}, std::nullopt},
      {"raw_y_all_equal", {{0.2, 0.3, 0.1, 0.1}, {0.4, 0.3, 0.5, 0.5}}, std::nullopt},
      {"raw_x_nearly_equal", {{0.5, 0.2, 0.1, 0.1}, {0.5 + 1e-7, 0.4, 0.5, 0.5}}, std::nullopt},
      {"not_a_number", {{kNaN, 0.2, 0.1, 0.1}, {0.4, 0.4, 0.5, 0.5}}, std::nullopt},
  };
  const LinearCalibrationFitter fitter;
  // The fit is called through the base reference, so the test goes through the interface.
  const CalibrationFitter& asInterface = fitter;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<LinearGazeCalibration> got = asInterface.fit(c.samples);
    // Presence is asserted first, so c.want is dereferenced only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->ax, c.want->ax, 1e-9);
    EXPECT_NEAR(got->bx, c.want->bx, 1e-9);
    EXPECT_NEAR(got->ay, c.want->ay, 1e-9);
    EXPECT_NEAR(got->by, c.want->by, 1e-9);
    // A fresh fit has no accuracy values; those belong to an accuracy test.
    EXPECT_FALSE(got->accuracyMeanPx.has_value());
    EXPECT_FALSE(got->accuracyMedianPx.has_value());
    EXPECT_FALSE(got->accuracyMaxPx.has_value());
  }
}

TEST(LinearCalibrationFitterTest, LeastSquaresFitsTheBestLine) {
  // Noisy points around y = 3x - 1.
  const auto line = LinearCalibrationFitter::leastSquares({{0, -0.9}, {1, 1.9}, {2, 5.1}, {3, 7.9}});
  ASSERT_TRUE(line.has_value());
  EXPECT_NEAR(line->a, 2.96, 1e-9);
  EXPECT_NEAR(line->b, -0.94, 1e-9);

  // No points, one point, equal x values (zero spread), and a NaN or infinite x each give nothing.
  EXPECT_FALSE(LinearCalibrationFitter::leastSquares({}).has_value());
  EXPECT_FALSE(LinearCalibrationFitter::leastSquares({{1, 2}}).has_value());
  EXPECT_FALSE(LinearCalibrationFitter::leastSquares({{1, 2}, {1, 3}}).has_value());
  EXPECT_FALSE(LinearCalibrationFitter::leastSquares({{1, 2}, {kNaN, 3}}).has_value());
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(LinearCalibrationFitter::leastSquares({{inf, 2}, {1, 3}}).has_value());
}

}  // namespace
}  // namespace orvant
