// Preprocessing of one RGB image and its landmarks into the gaze model's
// tensors, on synthetic images whose expected crops are known by construction.
#include "vision/gaze_preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/tests/synthetic_face.h"

namespace orvant {
namespace {

using testing::syntheticFace;

constexpr float kSentinel = -777.0f;
constexpr int kPlane = kEyeSide * kEyeSide;

// Caller-owned output buffers, filled with a sentinel so that untouched ones show.
struct Outputs {
  std::vector<float> left = std::vector<float>(kEyeFloats, kSentinel);
  std::vector<float> right = std::vector<float>(kEyeFloats, kSentinel);
  std::vector<float> grid = std::vector<float>(kFaceGridFloats, kSentinel);
  std::vector<float> landmarks = std::vector<float>(kLandmarkFloats, kSentinel);
  std::vector<float> contexts = std::vector<float>(kContextFloats, kSentinel);
};

bool untouched(const std::vector<float>& buffer) {
  for (float v : buffer) {
    if (v != kSentinel) return false;
  }
  return true;
}

int run(const cv::Mat& rgb, const std::vector<Point3>& points, Outputs& out, std::string* text = nullptr) {
  char error[256] = "";
  const int code = Preprocess(rgb, points, out.left.data(), out.right.data(), out.grid.data(), out.landmarks.data(),
                              out.contexts.data(), error, sizeof error);
  if (text != nullptr) *text = error;
  return code;
}

float eyeValue(const std::vector<float>& eye, int channel, int row, int col) {
  return eye[channel * kPlane + row * kEyeSide + col];
}

// A landmark in the middle of pixel (px, py), so that scaling by the frame size
// and truncating toward zero lands exactly on that pixel, also for pixels left
// of or above the frame.
Point3 atPixel(double px, double py, const cv::Mat& image) {
  auto inside = [](double p) { return p < 0 ? p - 0.5 : p + 0.5; };
  return {static_cast<float>(inside(px) / image.cols), static_cast<float>(inside(py) / image.rows), 0.0f};
}

// Landmarks for one eye crop: centre at pixel (cx, cy), corners `cornerPx`
// pixels apart vertically.
std::vector<Point3> eyeAt(const cv::Mat& image, int cx, int cy, double cornerPx) {
  std::vector<Point3> points(landmark::kRequiredCount, atPixel(cx, cy, image));
  points[landmark::kFirstIris] = atPixel(cx, cy, image);
  points[landmark::kFirstEyeOuter] = {points[landmark::kFirstIris].x,
                                      static_cast<float>((cy - cornerPx / 2) / image.rows), 0.0f};
  points[landmark::kFirstEyeInner] = {points[landmark::kFirstIris].x,
                                      static_cast<float>((cy + cornerPx / 2) / image.rows), 0.0f};
  return points;
}

std::vector<float> cropFirstEye(const cv::Mat& image, const std::vector<Point3>& points, bool mirror) {
  std::vector<float> out(kEyeFloats, kSentinel);
  EXPECT_TRUE(CropEye(image, points, landmark::kFirstIris, landmark::kFirstEyeOuter, landmark::kFirstEyeInner,
                      mirror, out.data()));
  return out;
}

cv::Mat randomImage(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(GazePreprocessTest, NormalisesPixelsWithImageNetStatistics) {
  struct Case {
    const char* name;
    uint8_t value;
    float want[3];
  };
  const Case kCases[] = {
      {"white", 255, {2.248908f, 2.428571f, 2.640000f}},
      {"black", 0, {-2.117904f, -2.035714f, -1.804444f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(c.value));
    Outputs out;
    ASSERT_EQ(run(image, syntheticFace(), out), 0);
    for (const std::vector<float>* eye : {&out.left, &out.right}) {
      for (int channel = 0; channel < 3; ++channel) {
        for (int i = 0; i < kPlane; ++i) ASSERT_NEAR((*eye)[channel * kPlane + i], c.want[channel], 1e-5);
      }
    }
  }
}

// The crop is exactly the square of side 2 x half around the iris centre:
// with a white ring on that square's border and black everywhere else, all
// four corners of the crop are white and its middle is black.
TEST(GazePreprocessTest, CropsTheSquareAroundTheIrisCentre) {
  struct Case {
    const char* name;
    double cornerPx;
    int wantHalf;
  };
  const Case kCases[] = {
      {"eye 45 px wide", 45, 40},
      {"eye 10 px wide keeps the 40 px minimum", 10, 20},
      {"eye corners on one point", 0, 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cv::Mat image(160, 200, CV_8UC3, cv::Scalar::all(0));
    const int cx = 100, cy = 80, half = c.wantHalf;
    const cv::Rect square(cx - half, cy - half, 2 * half, 2 * half);
    cv::rectangle(image, square, cv::Scalar::all(255), /*thickness=*/2);
    const std::vector<float> eye = cropFirstEye(image, eyeAt(image, cx, cy, c.cornerPx), /*mirror=*/false);
    for (auto [row, col] : {std::pair{0, 0}, {0, 127}, {127, 0}, {127, 127}}) {
      EXPECT_GT(eyeValue(eye, 0, row, col), 2.0f) << row << "," << col;
    }
    EXPECT_LT(eyeValue(eye, 0, 64, 64), -2.0f);
  }
}

// An eye square that reaches past the frame edge gives the same crop as the
// same eye far from the edge with black beyond where the edge was: the eye
// keeps its place and scale, the missing part is a black band.
TEST(GazePreprocessTest, ClippedSquareKeepsScaleWithBlackBand) {
  struct Case {
    const char* name;
    cv::Rect frame;  // the part of the 200 x 200 scene the camera sees
    int bandRow;     // a crop row and column inside the black band, or -1
    int bandCol;
  };
  const Case kCases[] = {
      {"left edge", cv::Rect(90, 0, 110, 200), -1, 0},
      {"right edge", cv::Rect(0, 0, 110, 200), -1, 127},
      {"top edge", cv::Rect(0, 90, 200, 110), 0, -1},
      {"bottom edge", cv::Rect(0, 0, 200, 110), 127, -1},
  };
  const cv::Mat scene = randomImage(200, 200, /*seed=*/7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Mat clipped = scene(c.frame).clone();
    cv::Mat reference(scene.size(), CV_8UC3, cv::Scalar::all(0));
    scene(c.frame).copyTo(reference(c.frame));

    // The eye sits at scene pixel (100, 100), half side 25.
    const std::vector<float> want = cropFirstEye(reference, eyeAt(reference, 100, 100, 28), /*mirror=*/false);
    const std::vector<float> got =
        cropFirstEye(clipped, eyeAt(clipped, 100 - c.frame.x, 100 - c.frame.y, 28), /*mirror=*/false);
    ASSERT_EQ(got, want);

    const float black[3] = {-2.117904f, -2.035714f, -1.804444f};
    for (int i = 0; i < kEyeSide; ++i) {
      const int row = c.bandRow >= 0 ? c.bandRow : i;
      const int col = c.bandCol >= 0 ? c.bandCol : i;
      for (int channel = 0; channel < 3; ++channel) {
        ASSERT_NEAR(eyeValue(got, channel, row, col), black[channel], 1e-5);
      }
    }
  }
}

TEST(GazePreprocessTest, MirroredCropIsTheLeftRightFlip) {
  cv::Mat image = randomImage(200, 160, /*seed=*/11);
  // Paint the square's rightmost two columns white (half side 20 around (100, 80)).
  image(cv::Rect(118, 60, 2, 40)).setTo(cv::Scalar::all(255));
  const std::vector<Point3> points = eyeAt(image, 100, 80, 10);
  const std::vector<float> plain = cropFirstEye(image, points, /*mirror=*/false);
  const std::vector<float> mirrored = cropFirstEye(image, points, /*mirror=*/true);
  for (int channel = 0; channel < 3; ++channel) {
    for (int row = 0; row < kEyeSide; ++row) {
      for (int col = 0; col < kEyeSide; ++col) {
        ASSERT_EQ(eyeValue(mirrored, channel, row, col), eyeValue(plain, channel, row, kEyeSide - 1 - col));
      }
      ASSERT_GT(eyeValue(mirrored, channel, row, 0), 2.0f);
    }
  }
}

// A camera frame read in place (blue, green, red, alpha) gives exactly the
// crop of its RGB copy: inside the frame, clipped at an edge, mirrored or not,
// enlarged or reduced.
TEST(GazePreprocessTest, BgraFrameGivesTheCropOfItsRgbCopy) {
  const cv::Mat rgb = randomImage(200, 160, /*seed=*/5);
  cv::Mat bgra;
  cv::cvtColor(rgb, bgra, cv::COLOR_RGB2BGRA);
  struct Case {
    const char* name;
    int cx, cy;
    double cornerPx;
    bool mirror;
  };
  const Case kCases[] = {
      {"inside, enlarged", 100, 80, 10, false},
      {"inside, reduced, mirrored", 100, 80, 160, true},
      {"clipped at the top left", 5, 8, 30, false},
      {"clipped at the bottom right, mirrored", 195, 150, 30, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point3> points = eyeAt(rgb, c.cx, c.cy, c.cornerPx);
    EXPECT_EQ(cropFirstEye(bgra, points, c.mirror), cropFirstEye(rgb, points, c.mirror));
  }
}

// In the synthetic face on a 320 x 240 frame both eye squares have half side
// 23, around (134, 91) and (185, 91). With only the right edge of each square
// white, the left eye shows it on its right, the mirrored right eye on its left.
TEST(GazePreprocessTest, PreprocessMirrorsOnlyTheRightEye) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(0));
  image(cv::Rect(155, 68, 2, 46)).setTo(cv::Scalar::all(255));
  image(cv::Rect(206, 68, 2, 46)).setTo(cv::Scalar::all(255));
  Outputs out;
  ASSERT_EQ(run(image, syntheticFace(), out), 0);
  for (int row = 0; row < kEyeSide; ++row) {
    EXPECT_LT(eyeValue(out.left, 0, row, 0), -2.0f) << row;
    EXPECT_GT(eyeValue(out.left, 0, row, 127), 2.0f) << row;
    EXPECT_GT(eyeValue(out.right, 0, row, 0), 2.0f) << row;
    EXPECT_LT(eyeValue(out.right, 0, row, 127), -2.0f) << row;
  }
}

TEST(GazePreprocessTest, EyeSquareWhollyOutsideTheFrameIsRefused) {
  struct Case {
    const char* name;
    double cx, cy;  // iris centre in pixels (half side 20)
    bool want;
  };
  const Case kCases[] = {
      {"touches the left edge from outside", -20, 80, false},
      {"one column inside on the left", -19, 80, true},
      {"touches the right edge from outside", 220, 80, false},
      {"one column inside on the right", 219, 80, true},
      {"above the frame", 100, -20, false},
      {"below the frame", 100, 180, false},
      {"far outside", 1e12, 80, false},
      {"not a number", NAN, 80, false},
  };
  const cv::Mat image(160, 200, CV_8UC3, cv::Scalar::all(128));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> points = eyeAt(image, 100, 80, 10);
    points[landmark::kFirstIris] = atPixel(c.cx, c.cy, image);
    std::vector<float> out(kEyeFloats, kSentinel);
    EXPECT_EQ(CropEye(image, points, landmark::kFirstIris, landmark::kFirstEyeOuter, landmark::kFirstEyeInner,
                      /*mirror=*/false, out.data()),
              c.want);
    EXPECT_EQ(untouched(out), !c.want);
  }
}

// Corners a million frames apart would ask for a square of terabytes; the
// square stays within twice the frame's larger side and the eye is still cut.
TEST(GazePreprocessTest, AbsurdEyeWidthIsBoundedByTheFrame) {
  const cv::Mat image(160, 200, CV_8UC3, cv::Scalar::all(255));
  std::vector<Point3> points = eyeAt(image, 100, 80, 10);
  points[landmark::kFirstEyeOuter].x = -1e6f;
  points[landmark::kFirstEyeInner].x = 1e6f;
  const std::vector<float> eye = cropFirstEye(image, points, /*mirror=*/false);
  // A 400 x 400 square around (100, 80): the frame fills its middle.
  EXPECT_NEAR(eyeValue(eye, 0, 64, 64), 2.248908f, 1e-5);
  EXPECT_NEAR(eyeValue(eye, 0, 0, 0), -2.117904f, 1e-5);
}

TEST(GazePreprocessTest, EyeOutsideTheFrameReturnsOneAfterWritingTheLeftEyeOnly) {
  struct Case {
    const char* name;
    int iris;
    bool wantLeftWritten;
  };
  const Case kCases[] = {
      {"left eye outside", landmark::kFirstIris, false},
      {"right eye outside", landmark::kSecondIris, true},
  };
  const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(128));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> points = syntheticFace();
    points[c.iris] = {-1.0f, 0.38f, 0.0f};
    Outputs out;
    std::string text;
    EXPECT_EQ(run(image, points, out, &text), 1);
    EXPECT_EQ(text, "eye crop is outside the camera frame");
    EXPECT_EQ(untouched(out.left), !c.wantLeftWritten);
    EXPECT_TRUE(untouched(out.right));
    EXPECT_TRUE(untouched(out.grid));
    EXPECT_TRUE(untouched(out.landmarks));
    EXPECT_TRUE(untouched(out.contexts));
  }
}

TEST(GazePreprocessTest, FaceGridAndBoxFollowTheClippedLandmarkSpan) {
  struct Case {
    const char* name;
    float minX, minY, maxX, maxY;  // span of the landmarks
    bool withNaN;
    int row0, row1, col0, col1;        // covered cells, end exclusive
    double left, top, width, height;  // face box
  };
  const Case kCases[] = {
      {"inside the frame", 0.25f, 0.5f, 0.75f, 0.875f, false, 12, 21, 6, 18, 0.25, 0.5, 0.5, 0.375},
      {"NaN point ignored", 0.25f, 0.5f, 0.75f, 0.875f, true, 12, 21, 6, 18, 0.25, 0.5, 0.5, 0.375},
      {"past the frame", -0.125f, 0.25f, 0.5f, 1.25f, false, 6, 25, 0, 12, 0.0, 0.25, 0.5, 0.75},
      {"thinner than a cell", 0.5f, 0.5f, 0.51f, 0.6f, false, 12, 15, 12, 12, 0.5, 0.5, 0.01, 0.1},
  };
  const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(128));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const float midX = std::clamp((c.minX + c.maxX) / 2, 0.1f, 0.9f);
    const float midY = std::clamp((c.minY + c.maxY) / 2, 0.1f, 0.9f);
    std::vector<Point3> points(landmark::kRequiredCount, Point3{midX, midY, 0.0f});
    points[10] = {c.minX, c.minY, 0.0f};
    points[11] = {c.maxX, c.maxY, 0.0f};
    if (c.withNaN) points[12] = {NAN, NAN, 0.0f};
    Outputs out;
    ASSERT_EQ(run(image, points, out), 0);
    for (int row = 0; row < kFaceGridSide; ++row) {
      for (int col = 0; col < kFaceGridSide; ++col) {
        const bool inside = row >= c.row0 && row < c.row1 && col >= c.col0 && col < c.col1;
        ASSERT_EQ(out.grid[row * kFaceGridSide + col], inside ? 1.0f : 0.0f) << row << "," << col;
      }
    }
    // The span's float coordinates are not exact decimals, hence the tolerance.
    const double want[8] = {c.left,
                            c.top,
                            c.width,
                            c.height,
                            c.left + c.width / 2,
                            c.top + c.height / 2,
                            c.width * c.height,
                            c.width / c.height};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(out.contexts[3 + i], want[i], 1e-6) << "context " << 3 + i;
  }
}

TEST(GazePreprocessTest, LandmarkOffsetsAreFromTheNoseInIrisDistances) {
  struct Case {
    const char* name;
    Point3 secondIris;
    float chin[2];
    float firstIris[2];
  };
  const Case kCases[] = {
      {"irises 0.16 apart", {0.58f, 0.38f, 0.0f}, {0.0f, 1.5625f}, {-0.5f, -0.75f}},
      {"coinciding irises", {0.42f, 0.38f, 0.0f}, {0.0f, 250000.0f}, {-80000.0f, -120000.0f}},
  };
  const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(128));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> points = syntheticFace();
    points[landmark::kSecondIris] = c.secondIris;
    Outputs out;
    ASSERT_EQ(run(image, points, out), 0);
    EXPECT_EQ(out.landmarks[0], 0.0f);
    EXPECT_EQ(out.landmarks[1], 0.0f);
    const float scale = std::max(std::abs(c.chin[1]), 1.0f);
    EXPECT_NEAR(out.landmarks[2], c.chin[0], 1e-5 * scale);
    EXPECT_NEAR(out.landmarks[3], c.chin[1], 1e-5 * scale);
    EXPECT_NEAR(out.landmarks[16], c.firstIris[0], 1e-5 * scale);
    EXPECT_NEAR(out.landmarks[17], c.firstIris[1], 1e-5 * scale);
  }
}

// Landmarks where a camera of focal length W sees the head model turned by
// known angles; the pose values are those angles over pi.
TEST(GazePreprocessTest, HeadPoseIsTheModelRotationOverPi) {
  struct Case {
    const char* name;
    double ax, ay, az;
  };
  const Case kCases[] = {
      {"model axes, slightly turned", 0.1, 0.2, 0.05},
      {"upright face turned aside", 2.9, -0.3, 0.1},
      {"upright face tilted", -2.95, 0.15, -0.2},
  };
  const int width = 640, height = 480;
  const cv::Mat image(height, width, CV_8UC3, cv::Scalar::all(128));
  const cv::Point3d model[6] = {{0, 0, 0},         {0, -63.6, -12.5},     {-43.3, 32.7, -26.0},
                                {43.3, 32.7, -26.0}, {-28.9, -28.9, -24.1}, {28.9, -28.9, -24.1}};
  const int index[6] = {landmark::kNoseTip,        landmark::kChin,       landmark::kFirstEyeOuter,
                        landmark::kSecondEyeOuter, landmark::kMouthFirst, landmark::kMouthSecond};
  const cv::Matx33d camera(width, 0, width / 2.0, 0, width, height / 2.0, 0, 0, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rx = cv::Matx33d(1, 0, 0, 0, std::cos(c.ax), -std::sin(c.ax), 0, std::sin(c.ax), std::cos(c.ax));
    auto ry = cv::Matx33d(std::cos(c.ay), 0, std::sin(c.ay), 0, 1, 0, -std::sin(c.ay), 0, std::cos(c.ay));
    auto rz = cv::Matx33d(std::cos(c.az), -std::sin(c.az), 0, std::sin(c.az), std::cos(c.az), 0, 0, 0, 1);
    const cv::Matx33d r = rz * ry * rx;
    const cv::Vec3d t(5, -10, 600);

    Point3 seen[6];
    for (int i = 0; i < 6; ++i) {
      const cv::Vec3d p = camera * (r * cv::Vec3d(model[i].x, model[i].y, model[i].z) + t);
      seen[i] = {static_cast<float>(p[0] / p[2] / width), static_cast<float>(p[1] / p[2] / height), 0.0f};
    }
    std::vector<Point3> points(landmark::kRequiredCount, seen[0]);
    for (int i = 0; i < 6; ++i) points[index[i]] = seen[i];
    points[landmark::kFirstIris] = points[landmark::kFirstEyeOuter];
    points[landmark::kSecondIris] = points[landmark::kSecondEyeOuter];

    Outputs out;
    ASSERT_EQ(run(image, points, out), 0);
    EXPECT_NEAR(out.contexts[0], c.ay / std::numbers::pi, 1e-4);
    EXPECT_NEAR(out.contexts[1], c.ax / std::numbers::pi, 1e-4);
    EXPECT_NEAR(out.contexts[2], c.az / std::numbers::pi, 1e-4);
  }
}

// What the pose solver was given, and a solver that always fails.
struct SolverCall {
  std::vector<cv::Point2d> imagePoints;
  cv::Matx33d camera;
};
SolverCall lastSolverCall;
bool failingSolver(const std::vector<cv::Point3d>&, const std::vector<cv::Point2d>& imagePoints,
                   const cv::Matx33d& camera, cv::Vec3d&) {
  lastSolverCall = {imagePoints, camera};
  return false;
}

TEST(GazePreprocessTest, FailedPoseSolveGivesZeroPoseAndStillWritesTheBox) {
  const cv::Mat image(480, 641, CV_8UC3, cv::Scalar::all(128));
  const std::vector<Point3> points = syntheticFace();
  Outputs out;
  char error[64] = "untouched";
  ASSERT_EQ(Preprocess(image, points, out.left.data(), out.right.data(), out.grid.data(), out.landmarks.data(),
                       out.contexts.data(), error, sizeof error, failingSolver),
            0);
  EXPECT_STREQ(error, "untouched");
  EXPECT_EQ(out.contexts[0], 0.0f);
  EXPECT_EQ(out.contexts[1], 0.0f);
  EXPECT_EQ(out.contexts[2], 0.0f);
  EXPECT_FLOAT_EQ(out.contexts[3], 0.38f);
  EXPECT_FLOAT_EQ(out.contexts[4], 0.36f);
  EXPECT_FALSE(untouched(out.grid));

  // The camera: focal length W on both axes, centre at exact halves.
  EXPECT_EQ(lastSolverCall.camera, cv::Matx33d(641, 0, 320.5, 0, 641, 240, 0, 0, 1));
  const int order[6] = {landmark::kNoseTip,        landmark::kChin,       landmark::kFirstEyeOuter,
                        landmark::kSecondEyeOuter, landmark::kMouthFirst, landmark::kMouthSecond};
  ASSERT_EQ(lastSolverCall.imagePoints.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lastSolverCall.imagePoints[i],
              cv::Point2d(points[order[i]].x * 641.0, points[order[i]].y * 480.0));
  }
}

TEST(GazePreprocessTest, TooFewPointsOrANullOutputWritesNothing) {
  const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(128));
  struct Case {
    const char* name;
    size_t pointCount;
    int nullOutput;  // index into the five outputs, or -1
    int wantCode;
    const char* wantText;
  };
  const Case kCases[] = {
      {"477 points", 477, -1, -2, "FaceLandmarker returned fewer than 478 points"},
      {"null left eye", 478, 0, -1, "one or more output tensors are null"},
      {"null right eye", 478, 1, -1, "one or more output tensors are null"},
      {"null face grid", 478, 2, -1, "one or more output tensors are null"},
      {"null landmarks", 478, 3, -1, "one or more output tensors are null"},
      {"null contexts", 478, 4, -1, "one or more output tensors are null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> points = syntheticFace();
    points.resize(c.pointCount);
    Outputs out;
    float* buffers[5] = {out.left.data(), out.right.data(), out.grid.data(), out.landmarks.data(),
                         out.contexts.data()};
    if (c.nullOutput >= 0) buffers[c.nullOutput] = nullptr;
    char error[64] = "";
    EXPECT_EQ(Preprocess(image, points, buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], error,
                         sizeof error),
              c.wantCode);
    EXPECT_STREQ(error, c.wantText);
    for (const std::vector<float>* buffer : {&out.left, &out.right, &out.grid, &out.landmarks, &out.contexts}) {
      EXPECT_TRUE(untouched(*buffer));
    }
  }
}

}  // namespace
}  // namespace orvant
