// The landmarker's geometry on synthetic values: anchors, decoding of the
// detector's raw outputs, suppression of overlapping boxes and the rotated
// regions that crops are read from.
#include "platform/face_landmarker/face_geometry.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace orvant::face_landmarker {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(FaceGeometryTest, AnchorsCoverBothGridsInOrder) {
  const auto& anchors = detectorAnchors();
  ASSERT_EQ(anchors.size(), static_cast<size_t>(kDetectorAnchors));
  struct Case {
    const char* name;
    size_t index;
    float x, y;
  };
  const Case kCases[] = {
      {"first cell, first anchor", 0, 1 / 32.f, 1 / 32.f},
      {"first cell, second anchor", 1, 1 / 32.f, 1 / 32.f},
      {"second cell of the fine grid", 2, 3 / 32.f, 1 / 32.f},
      {"last cell of the fine grid", 511, 31 / 32.f, 31 / 32.f},
      {"first cell of the coarse grid", 512, 1 / 16.f, 1 / 16.f},
      {"sixth anchor of that cell", 517, 1 / 16.f, 1 / 16.f},
      {"second cell of the coarse grid", 518, 3 / 16.f, 1 / 16.f},
      {"last anchor", 895, 15 / 16.f, 15 / 16.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(anchors[c.index].x, c.x);
    EXPECT_FLOAT_EQ(anchors[c.index].y, c.y);
  }
}

// A crop read through cropToImage shows the image as the square sees it.
TEST(FaceGeometryTest, CropsFollowTheSquaresPlaceAndTurn) {
  cv::Mat image(64, 64, CV_8UC1);
  cv::randu(image, 0, 255);
  auto crop = [&](const RotatedSquare& square) {
    cv::Mat out;
    cv::warpAffine(image, out, square.cropToImage(64), {64, 64}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, 0);
    return out;
  };
  auto rotated = [&](int code) {
    cv::Mat out;
    cv::rotate(image, out, code);
    return out;
  };
  struct Case {
    const char* name;
    float angle;
    cv::Mat expected;
  };
  const Case kCases[] = {
      {"upright", 0, image},
      // Turned a quarter clockwise on screen, the square's x axis points down
      // the image: the crop is the image turned a quarter counter-clockwise.
      {"quarter turn", kPi / 2, rotated(cv::ROTATE_90_COUNTERCLOCKWISE)},
      {"half turn", kPi, rotated(cv::ROTATE_180)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Mat got = crop({{32, 32}, 64, c.angle});
    EXPECT_LE(cv::norm(got, c.expected, cv::NORM_INF), 1.0);
  }
}

TEST(FaceGeometryTest, DecodesBoxesAndKeypointsIntoImagePixels) {
  // A 256 x 128 frame: the detector sees it centred in a 256 square.
  const RotatedSquare region = detectorRegion(256, 128);
  std::vector<float> regressors(kDetectorAnchors * kDetectorValuesPerAnchor, 0.f);
  std::vector<float> scores(kDetectorAnchors, -10.f);
  // Anchor 512 sits at (8, 8) of the 128 input. Shift the box by (+4, -2)
  // input pixels, size 32 x 16; first keypoint at the anchor + (-8, 0).
  float* r = regressors.data() + 512 * kDetectorValuesPerAnchor;
  r[0] = 4;
  r[1] = -2;
  r[2] = 32;
  r[3] = 16;
  r[4] = -8;
  scores[512] = 2.f;
  scores[0] = 1000.f;  // clipped, still a face (box of size 0 is dropped)

  const auto faces = decodeDetections(regressors, scores, region, /*minScore=*/0.5f);
  ASSERT_EQ(faces.size(), 1u);
  const Detection& f = faces[0];
  // Input pixel -> frame pixel: x * 2, y * 2 - 64 (the band above the frame).
  EXPECT_NEAR(f.score, 1 / (1 + std::exp(-2.f)), 1e-6);
  EXPECT_NEAR((f.xmin + f.xmax) / 2, 24.f, 1e-4);
  EXPECT_NEAR((f.ymin + f.ymax) / 2, 12.f - 64.f, 1e-4);
  EXPECT_NEAR(f.xmax - f.xmin, 64.f, 1e-4);
  EXPECT_NEAR(f.ymax - f.ymin, 32.f, 1e-4);
  EXPECT_NEAR(f.keypoints[0].x, 0.f, 1e-4);
  EXPECT_NEAR(f.keypoints[0].y, 16.f - 64.f, 1e-4);

  EXPECT_TRUE(decodeDetections(regressors, scores, region, /*minScore=*/0.9f).empty());
}

Detection box(float score, float x, float y, float size) {
  Detection d;
  d.score = score;
  d.xmin = x;
  d.ymin = y;
  d.xmax = x + size;
  d.ymax = y + size;
  for (auto& k : d.keypoints) k = {x, y};
  return d;
}

TEST(FaceGeometryTest, SuppressionMergesOverlapsAndKeepsSeparateFaces) {
  const auto kept = suppressOverlaps({box(0.6f, 100, 100, 10), box(0.9f, 0, 0, 10), box(0.3f, 1, 0, 10)},
                                     /*minOverlap=*/0.3f);
  ASSERT_EQ(kept.size(), 2u);
  // The best box absorbed its neighbour: score-weighted position, best score.
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
  EXPECT_NEAR(kept[0].xmin, 0.3f / 1.2f, 1e-5);
  EXPECT_NEAR(kept[0].keypoints[5].x, 0.3f / 1.2f, 1e-5);
  EXPECT_FLOAT_EQ(kept[1].score, 0.6f);
  EXPECT_FLOAT_EQ(kept[1].xmin, 100.f);
}

TEST(FaceGeometryTest, OnlyAMeshThatFitsItsRegionIsAFace) {
  // The region read: side 200 around (300, 200), turned a little.
  const RotatedSquare read{{300, 200}, 200, 0.1f};
  struct Case {
    const char* name;
    RotatedSquare mesh;
    bool fits;
  };
  const Case kCases[] = {
      {"the same region", read, true},
      {"a detector's box, a little larger and lower", {{304, 214}, 228, 0.1f}, true},
      {"tracked, a little smaller", {{298, 199}, 185, 0.12f}, true},
      {"at the size limit", {{300, 200}, 200 * kMaxMeshScaleChange * 0.999f, 0.1f}, true},
      {"1.8 times too wide (a face too small for the region)", {{300, 200}, 360, 0.1f}, false},
      {"half the size", {{300, 200}, 100, 0.1f}, false},
      {"beside the region", {{380, 200}, 200, 0.1f}, false},
      {"a mesh of no size", {{300, 200}, 0, 0.1f}, false},
      {"a mesh of not-a-number", {{NAN, 200}, 200, 0.1f}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meshFitsRegion(read, c.mesh), c.fits);
  }
  EXPECT_FALSE(meshFitsRegion(RotatedSquare{}, read));
}

TEST(FaceGeometryTest, RegionsFromLandmarksLevelTheEyes) {
  struct Case {
    const char* name;
    float degrees;
  };
  const Case kCases[] = {{"upright", 0}, {"tilted right", 20}, {"tilted left", -35}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const float a = c.degrees * kPi / 180;
    // Two eye corners 40 px apart around (100, 50), a chin 60 px below.
    auto at = [&](float dx, float dy) {
      return Point2{100 + dx * std::cos(a) - dy * std::sin(a), 50 + dx * std::sin(a) + dy * std::cos(a)};
    };
    const std::vector<Point2> points = {at(-20, 0), at(20, 0), at(0, 60)};
    const RotatedSquare r = regionFromLandmarks(points, 0, 1);
    EXPECT_NEAR(r.angle, a, 1e-5);
    EXPECT_TRUE(r.valid());
  }
  EXPECT_FALSE(regionFromLandmarks(std::vector<Point2>{}, 0, 1).valid());
}

TEST(FaceGeometryTest, OverlapOfRotatedSquares) {
  struct Case {
    const char* name;
    RotatedSquare a, b;
    float expected;
  };
  const Case kCases[] = {
      {"same", {{10, 10}, 10, 0.3f}, {{10, 10}, 10, 0.3f}, 1.f},
      {"half shifted", {{10, 10}, 10, 0}, {{15, 10}, 10, 0}, 1.f / 3.f},
      {"apart", {{10, 10}, 10, 0}, {{40, 10}, 10, 0}, 0.f},
      {"inside, a quarter of the area", {{10, 10}, 20, 0}, {{10, 10}, 10, kPi / 4}, 0.25f},
      {"empty square", {{10, 10}, 0, 0}, {{10, 10}, 10, 0}, 0.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(overlap(c.a, c.b), c.expected, 1e-3);
  }
}

}  // namespace
}  // namespace orvant::face_landmarker
