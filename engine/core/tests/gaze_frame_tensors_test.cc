/*
 * Checks that validate() reports the first wrong array with its name and both counts, and that
 * error texts follow the case-name format.
 */
#include "engine/core/gaze_frame_tensors.h"

#include <gtest/gtest.h>

namespace orvant {
namespace {

GazeFrameTensors validTensors() {
  // Each array has exactly its required count, so only a case's spoil step makes the frame
  // invalid.
  return {std::vector<float>(49152), std::vector<float>(49152), std::vector<float>(625), std::vector<float>(24),
          std::vector<float>(11)};
}

TEST(GazeFrameTensorsTest, ValidateNamesTheFirstWrongArray) {
  struct Case {
    const char* name;
    void (*spoil)(GazeFrameTensors&);
    const char* wantName;
    long long wantExpected;
    long long wantActual;
  };
  // One short, one long, empty and resized arrays each show that any count other than the required
  // one is refused.
  const Case kCases[] = {
      {"left_eye_one_short", [](GazeFrameTensors& t) { t.leftEye.pop_back(); }, "left_eye", 49152, 49151},
      {"right_eye_empty", [](GazeFrameTensors& t) { t.rightEye.clear(); }, "right_eye", 49152, 0},
      {"face_grid_one_long", [](GazeFrameTensors& t) { t.faceGrid.push_back(0); }, "face_grid", 625, 626},
      {"landmarks_short", [](GazeFrameTensors& t) { t.landmarks.resize(23); }, "landmarks", 24, 23},
      {"contexts_long", [](GazeFrameTensors& t) { t.contexts.resize(12); }, "contexts", 11, 12},
      {"several_wrong_first_in_order",
       [](GazeFrameTensors& t) {
         // Three arrays are spoiled, but right_eye comes first in validate's order, so it alone is
         // reported, with 3 values.
         t.contexts.clear();
         t.faceGrid.clear();
         t.rightEye.resize(3);
       },
       "right_eye", 49152, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeFrameTensors tensors = validTensors();
    c.spoil(tensors);
    try {
      tensors.validate();
      ADD_FAILURE() << "validate accepted wrong arrays";
    } catch (const GazeFrameError& e) {
      EXPECT_EQ(e.kind(), GazeFrameError::Kind::wrongCount);
      EXPECT_EQ(e.name(), c.wantName);
      EXPECT_EQ(e.expected(), c.wantExpected);
      EXPECT_EQ(e.actual(), c.wantActual);
    }
  }
  // The unspoiled frame passes, which shows the cases above fail only because of their spoil step.
  EXPECT_NO_THROW(validTensors().validate());
}

TEST(GazeFrameTensorsTest, ErrorTextsAreCaseNameWithLabelledValues) {
  EXPECT_EQ(GazeFrameError::wrongCount("left_eye", 49152, 49151).description(),
            "wrongCount(name: \"left_eye\", expected: 49152, actual: 49151)");
  EXPECT_STREQ(GazeFrameError::missingModelOutput("gaze_xy").what(), "missingModelOutput(\"gaze_xy\")");
}

}  // namespace
}  // namespace orvant
