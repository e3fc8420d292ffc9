// The converted landmark network must keep the landmarks of the models as
// first converted (PRelu and channel padding as single operators): the
// fixture tests/data/reference_landmarks.txt holds the image-mode landmarks
// of that form on the reference frames. A faster form of the graph may round
// differently, nothing more.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/face_landmarker/landmarker.h"
#include "platform/face_landmarker/tests/reference_frames.h"

namespace fs = std::filesystem;

namespace orvant::face_landmarker {
namespace {

// Rounding of the network, in pixels of its own 192 x 192 input.
constexpr double kMaxInputPixels = 1e-4;

struct ReferenceLandmarks {
  int width = 0, height = 0;
  FaceLandmarks points;
};

// Blocks of "name width height" followed by 478 lines "x y z".
std::map<std::string, ReferenceLandmarks> readReference(const fs::path& file) {
  std::map<std::string, ReferenceLandmarks> out;
  std::ifstream in(file);
  std::string name;
  while (in >> name) {
    ReferenceLandmarks& r = out[name];
    in >> r.width >> r.height;
    r.points.resize(kLandmarkCount);
    for (Landmark& p : r.points) in >> p.x >> p.y >> p.z;
    if (!in) ADD_FAILURE() << file << ": malformed block " << name;
  }
  return out;
}

TEST(ReferenceLandmarksTest, ConvertedNetworkKeepsTheReferenceLandmarks) {
  const char* source = std::getenv("ORVANT_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto reference =
      readReference(fs::path(source) / "platform/face_landmarker/tests/data/reference_landmarks.txt");
  const char* contents = std::getenv("ORVANT_BUNDLE_CONTENTS");
  ASSERT_NE(contents, nullptr);
  Options options;
  options.bundlePath = (fs::path(contents) / "Resources/face_landmarker.task").string();
  Landmarker landmarker(options);

  const auto frames = testing::referenceFrames();
  ASSERT_EQ(reference.size(), frames.size());
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    const auto it = reference.find(frame.name);
    ASSERT_NE(it, reference.end());
    const ReferenceLandmarks& want = it->second;
    ASSERT_EQ(want.width, frame.rgb.cols);
    ASSERT_EQ(want.height, frame.rgb.rows);
    const auto faces = landmarker.detectImage({frame.rgb.data, frame.rgb.cols, frame.rgb.rows});
    ASSERT_EQ(faces.size(), 1u);
    ASSERT_EQ(faces[0].size(), static_cast<size_t>(kLandmarkCount));

    // The scale of the network's input on this face: the side of the square
    // around its landmarks over the 192 pixels it is read into.
    std::vector<Point2> pixels;
    for (const Landmark& p : want.points) pixels.push_back({p.x * want.width, p.y * want.height});
    const float side = regionFromLandmarks(pixels, kFirstEyeOuterCorner, kSecondEyeOuterCorner).side;
    ASSERT_GT(side, 0);
    const double inputPixel = side / kLandmarkInputSize;

    double worst = 0;
    int worstIndex = -1;
    for (int i = 0; i < kLandmarkCount; ++i) {
      const Landmark& got = faces[0][i];
      const Landmark& ref = want.points[i];
      // z is on the scale of x.
      const double d = std::max({std::abs(got.x - ref.x) * want.width, std::abs(got.y - ref.y) * want.height,
                                 std::abs(got.z - ref.z) * want.width});
      if (d > worst) {
        worst = d;
        worstIndex = i;
      }
    }
    EXPECT_LE(worst / inputPixel, kMaxInputPixels)
        << "landmark " << worstIndex << " moved " << worst << " frame pixels";
    RecordProperty(frame.name + "_max_px", std::to_string(worst));
  }
}

}  // namespace
}  // namespace orvant::face_landmarker
