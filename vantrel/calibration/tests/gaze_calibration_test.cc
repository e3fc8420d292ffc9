/*
 * Tests LinearGazeCalibration's identity value and its decoding from JSON. Decoding must turn the
 * four number keys ax, bx, ay and by, plus the three optional accuracy keys, into a calibration.
 * It must give nothing for a missing, null or non-number required key, a non-number accuracy
 * value, a non-object, non-JSON text, trailing text or empty input.
 */
#include "vantrel/calibration/gaze_calibration.h"

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Fields are brace-initialised in the order ax, bx, ay, by, then mean, median and max accuracy;
// the accuracy values default to nothing, so four-argument calls describe a calibration with no
// accuracy figures.
LinearGazeCalibration map(double ax, double bx, double ay, double by, std::optional<double> mean = std::nullopt,
                          std::optional<double> median = std::nullopt, std::optional<double> max = std::nullopt) {
  return {ax, bx, ay, by, mean, median, max};
}

TEST(LinearGazeCalibrationTest, IdentityMapsEveryPointToItself) {
  const LinearGazeCalibration identity = LinearGazeCalibration::identity();
  // The identity calibration is unit scale and zero offset on both axes, with no accuracy figures.
  EXPECT_EQ(identity, map(1, 0, 1, 0));
  EXPECT_EQ(identity.apply(0.25, 1.5), (GazePoint{0.25, 1.5}));
}

TEST(LinearGazeCalibrationTest, DecodesTheJsonForm) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<LinearGazeCalibration> want;
  };
  // Null counts as absent only for the accuracy keys ("null_mean" decodes, "null_by" does not),
  // and each accuracy key is kept on its own ("without_mean" keeps a max of 3 with no mean or
  // median).
  const Case kCases[] = {
      {"all_keys",
       R"({"accuracyMaxPx":90,"accuracyMeanPx":40.5,"accuracyMedianPx":35,"ax":1.1,"ay":0.9,"bx":-0.05,"by":0.02})",
       map(1.1, -0.05, 0.9, 0.02, 40.5, 35, 90)},
      {"without_mean", R"({"ax":1,"bx":0,"ay":1,"by":0,"accuracyMaxPx":3})",
       map(1, 0, 1, 0, std::nullopt, std::nullopt, 3)},
      {"null_mean", R"({"ax":1,"bx":0,"ay":1,"by":0,"accuracyMeanPx":null})", map(1, 0, 1, 0)},
      {"integers_and_other_keys", R"({"ax":2,"bx":-1,"ay":3,"by":4,"note":"x","version":2})", map(2, -1, 3, 4)},
      {"without_by", R"({"ax":1,"bx":0,"ay":1})", std::nullopt},
      {"null_by", R"({"ax":1,"bx":0,"ay":1,"by":null})", std::nullopt},
      {"text_ax", R"({"ax":"1","bx":0,"ay":1,"by":0})", std::nullopt},
      {"bool_ay", R"({"ax":1,"bx":0,"ay":true,"by":0})", std::nullopt},
      {"text_accuracy", R"({"ax":1,"bx":0,"ay":1,"by":0,"accuracyMedianPx":"5"})", std::nullopt},
      {"array", R"([1,0,1,0])", std::nullopt},
      {"not_json", "ax=1", std::nullopt},
      {"trailing_garbage", R"({"ax":1,"bx":0,"ay":1,"by":0} x)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    // Names the failing case in the test output, since every case shares one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinearGazeCalibration::decode(c.json), c.want);
  }
}

}  // namespace
}  // namespace orvant
