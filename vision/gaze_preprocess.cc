#include "vision/gaze_preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/torvane.h"

namespace orvant {
namespace {

constexpr const char* kTooFewPointsText = "FaceLandmarker returned fewer than 478 points";
constexpr const char* kNullOutputText = "one or more output tensors are null";
constexpr const char* kEyeOutsideText = "eye crop is outside the camera frame";

// ImageNet statistics, per channel in red, green, blue order.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

constexpr int kMinEyeHalf = 20;
constexpr double kMinIrisDistance = 0.000001;
constexpr double kMinBoxHeight = 0.000001;
constexpr double kMinRotationScale = 0.000001;

// Landmarks of the offset vector, in output order.
constexpr int kOffsetLandmarks[12] = {
    landmark::kNoseTip,        landmark::kChin,        landmark::kFirstEyeOuter,  landmark::kFirstEyeInner,
    landmark::kSecondEyeInner, landmark::kSecondEyeOuter, landmark::kMouthFirst,   landmark::kMouthSecond,
    landmark::kFirstIris,      landmark::kSecondIris,  landmark::kFirstUpperLid,  landmark::kSecondUpperLid,
};

// The head model: 3-D points and the landmarks they are seen at.
struct ModelPoint {
  cv::Point3d position;
  int landmark;
};
const ModelPoint kHeadModel[6] = {
    {{0.0, 0.0, 0.0}, landmark::kNoseTip},          {{0.0, -63.6, -12.5}, landmark::kChin},
    {{-43.3, 32.7, -26.0}, landmark::kFirstEyeOuter}, {{43.3, 32.7, -26.0}, landmark::kSecondEyeOuter},
    {{-28.9, -28.9, -24.1}, landmark::kMouthFirst},   {{28.9, -28.9, -24.1}, landmark::kMouthSecond},
};

// A landmark far outside the frame must still give a well-defined pixel
// position; beyond this bound it is outside whatever the frame size.
constexpr double kPixelBound = 1e15;

int truncToInt(double value) { return static_cast<int>(std::trunc(value)); }

// The normalised value of every 8-bit sample per channel, computed once with
// the same float arithmetic as sample by sample.
struct NormalisedSamples {
  float value[3][256];
  NormalisedSamples() {
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) value[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kStd[c];
    }
  }
};
const NormalisedSamples kNormalised;

// Rotation about x, y and z (x-y-z Euler angles) of the rotation matrix.
cv::Vec3d eulerAngles(const cv::Matx33d& r) {
  const double sy = std::sqrt(r(0, 0) * r(0, 0) + r(1, 0) * r(1, 0));
  if (sy >= kMinRotationScale) {
    return {std::atan2(r(2, 1), r(2, 2)), std::atan2(-r(2, 0), sy), std::atan2(r(1, 0), r(0, 0))};
  }
  return {std::atan2(-r(1, 2), r(1, 1)), std::atan2(-r(2, 0), sy), 0.0};
}

// The face box in normalised image units, clipped to the frame.
struct FaceBox {
  double left, top, width, height;
};

// Face box over every point; NaN coordinates replace neither bound.
FaceBox faceBoxOf(const std::vector<Point3>& points) {
  double minX = 1.0, minY = 1.0, maxX = 0.0, maxY = 0.0;
  for (const Point3& p : points) {
    const double x = p.x;
    const double y = p.y;
    if (x < minX) minX = x;
    if (y < minY) minY = y;
    if (x > maxX) maxX = x;
    if (y > maxY) maxY = y;
  }
  const double left = std::max(minX, 0.0);
  const double top = std::max(minY, 0.0);
  return {left, top, std::min(maxX, 1.0) - left, std::min(maxY, 1.0) - top};
}

// Face grid: cells from the box's first to its last covered row and column.
void fillFaceGrid(const FaceBox& box, float* faceGrid) {
  std::fill(faceGrid, faceGrid + kFaceGridFloats, 0.0f);
  const int row0 = std::clamp(truncToInt(kFaceGridSide * box.top), 0, kFaceGridSide - 1);
  const int row1 = std::min(truncToInt(kFaceGridSide * (box.top + box.height)), kFaceGridSide);
  const int col0 = std::clamp(truncToInt(kFaceGridSide * box.left), 0, kFaceGridSide - 1);
  const int col1 = std::min(truncToInt(kFaceGridSide * (box.left + box.width)), kFaceGridSide);
  for (int row = row0; row < row1; ++row) {
    for (int col = col0; col < col1; ++col) faceGrid[row * kFaceGridSide + col] = 1.0f;
  }
}

// Landmark offsets from the nose tip, in units of the distance between the irises.
void fillLandmarkOffsets(const std::vector<Point3>& points, float* landmarks) {
  const Point3& a = points[landmark::kFirstIris];
  const Point3& b = points[landmark::kSecondIris];
  const double ix = static_cast<double>(a.x) - static_cast<double>(b.x);
  const double iy = static_cast<double>(a.y) - static_cast<double>(b.y);
  double irisDistance = std::sqrt(ix * ix + iy * iy);
  if (irisDistance < kMinIrisDistance) irisDistance = kMinIrisDistance;
  const Point3& nose = points[landmark::kNoseTip];
  for (int i = 0; i < 12; ++i) {
    const Point3& p = points[kOffsetLandmarks[i]];
    landmarks[2 * i] = static_cast<float>((static_cast<double>(p.x) - nose.x) / irisDistance);
    landmarks[2 * i + 1] = static_cast<float>((static_cast<double>(p.y) - nose.y) / irisDistance);
  }
}

// Head pose angles (contexts 0 to 2): the model seen by a pinhole camera
// whose focal length is the image width, centred on the image; 0 when the
// solver finds no pose.
void fillHeadPose(double width, double height, const std::vector<Point3>& points, HeadPoseSolver solver,
                  float* contexts) {
  std::vector<cv::Point3d> modelPoints;
  std::vector<cv::Point2d> imagePoints;
  for (const ModelPoint& m : kHeadModel) {
    modelPoints.push_back(m.position);
    imagePoints.emplace_back(points[m.landmark].x * width, points[m.landmark].y * height);
  }
  const cv::Matx33d camera(width, 0.0, width / 2.0, 0.0, width, height / 2.0, 0.0, 0.0, 1.0);
  cv::Vec3d rotation;
  if (!solver(modelPoints, imagePoints, camera, rotation)) {
    contexts[0] = contexts[1] = contexts[2] = 0.0f;
    return;
  }
  cv::Matx33d r;
  cv::Rodrigues(rotation, r);
  const cv::Vec3d angles = eulerAngles(r);
  contexts[0] = static_cast<float>(angles[1] / std::numbers::pi);
  contexts[1] = static_cast<float>(angles[0] / std::numbers::pi);
  contexts[2] = static_cast<float>(angles[2] / std::numbers::pi);
}

// Face box values (contexts 3 to 10).
void fillBoxValues(const FaceBox& box, float* contexts) {
  contexts[3] = static_cast<float>(box.left);
  contexts[4] = static_cast<float>(box.top);
  contexts[5] = static_cast<float>(box.width);
  contexts[6] = static_cast<float>(box.height);
  contexts[7] = static_cast<float>(box.left + 0.5 * box.width);
  contexts[8] = static_cast<float>(box.top + 0.5 * box.height);
  contexts[9] = static_cast<float>(box.width * box.height);
  contexts[10] = static_cast<float>(box.width / std::max(box.height, kMinBoxHeight));
}

}  // namespace

void writeErrorText(char* buffer, std::size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", text);
}

bool solveHeadPose(const std::vector<cv::Point3d>& modelPoints, const std::vector<cv::Point2d>& imagePoints,
                   const cv::Matx33d& camera, cv::Vec3d& rotation) {
  const cv::Mat distortion = cv::Mat::zeros(4, 1, CV_64F);
  cv::Mat rvec;
  cv::Mat tvec;
  if (!cv::solvePnP(modelPoints, imagePoints, camera, distortion, rvec, tvec, /*useExtrinsicGuess=*/false,
                    cv::SOLVEPNP_ITERATIVE)) {
    return false;
  }
  rotation = cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2));
  return true;
}

bool CropEye(const cv::Mat& rgb, const std::vector<Point3>& points, int centre, int cornerA, int cornerB,
             bool mirror, float* out) {
  const int width = rgb.cols;
  const int height = rgb.rows;

  // Centre pixel. A NaN landmark has no place in the frame.
  const double cxd = std::trunc(static_cast<double>(points[centre].x) * width);
  const double cyd = std::trunc(static_cast<double>(points[centre].y) * height);
  if (std::isnan(cxd) || std::isnan(cyd)) return false;
  const auto cx = static_cast<int64_t>(std::clamp(cxd, -kPixelBound, kPixelBound));
  const auto cy = static_cast<int64_t>(std::clamp(cyd, -kPixelBound, kPixelBound));

  // Half side from the eye width; the differences are taken in float on purpose.
  const float dxf = points[cornerA].x - points[cornerB].x;
  const float dyf = points[cornerA].y - points[cornerB].y;
  const double ex = static_cast<double>(dxf) * width;
  const double ey = static_cast<double>(dyf) * height;
  const double halfd = std::trunc(0.9 * std::sqrt(ex * ex + ey * ey));
  // An eye wider than the frame is no real eye; the bound keeps the black
  // square of a clipped crop to a few frames' worth of memory.
  const double maxHalf = std::max({width, height, kMinEyeHalf});
  int64_t half = kMinEyeHalf;
  if (halfd > kMinEyeHalf) half = static_cast<int64_t>(std::min(halfd, maxHalf));

  const int64_t x0 = cx - half;
  const int64_t y0 = cy - half;
  const int64_t x1 = cx + half;
  const int64_t y1 = cy + half;
  const int64_t clipX0 = std::max<int64_t>(x0, 0);
  const int64_t clipY0 = std::max<int64_t>(y0, 0);
  const int64_t clipX1 = std::min<int64_t>(x1, width);
  const int64_t clipY1 = std::min<int64_t>(y1, height);
  if (clipX1 <= clipX0 || clipY1 <= clipY0) return false;

  const int side = static_cast<int>(2 * half);
  const cv::Rect visible(static_cast<int>(clipX0), static_cast<int>(clipY0), static_cast<int>(clipX1 - clipX0),
                         static_cast<int>(clipY1 - clipY0));
  cv::Mat square = rgb(visible);
  if (visible.width != side || visible.height != side) {
    // Keep the eye where it is in the square and at its scale; the part past
    // the frame edge stays black.
    cv::Mat padded = cv::Mat::zeros(side, side, rgb.type());
    square.copyTo(padded(cv::Rect(static_cast<int>(clipX0 - x0), static_cast<int>(clipY0 - y0), visible.width,
                                  visible.height)));
    square = padded;
  }

  cv::Mat crop;
  cv::resize(square, crop, cv::Size(kEyeSide, kEyeSide), 0, 0, cv::INTER_LINEAR);
  if (mirror) cv::flip(crop, crop, 1);

  // Every channel is resized on its own, so a BGRA square gives the same
  // samples as its RGB copy; only their places in a pixel differ.
  constexpr int kPlane = kEyeSide * kEyeSide;
  const int step = crop.channels();
  const int at[3] = {step == 4 ? 2 : 0, 1, step == 4 ? 0 : 2};  // red, green, blue within a pixel
  for (int row = 0; row < kEyeSide; ++row) {
    const uint8_t* pixel = crop.ptr<uint8_t>(row);
    for (int col = 0; col < kEyeSide; ++col, pixel += step) {
      for (int c = 0; c < 3; ++c) {
        out[c * kPlane + row * kEyeSide + col] = kNormalised.value[c][pixel[at[c]]];
      }
    }
  }
  return true;
}

int Preprocess(const cv::Mat& rgb, const std::vector<Point3>& points, float* leftEye, float* rightEye,
               float* faceGrid, float* landmarks, float* contexts, char* errorBuffer, std::size_t errorBufferSize) {
  return Preprocess(rgb, points, leftEye, rightEye, faceGrid, landmarks, contexts, errorBuffer, errorBufferSize,
                    solveHeadPose);
}

int Preprocess(const cv::Mat& rgb, const std::vector<Point3>& points, float* leftEye, float* rightEye,
               float* faceGrid, float* landmarks, float* contexts, char* errorBuffer, std::size_t errorBufferSize,
               HeadPoseSolver solver) {
  if (points.size() < landmark::kRequiredCount) {
    writeErrorText(errorBuffer, errorBufferSize, kTooFewPointsText);
    return VP_STATUS_INTERNAL_ERROR;
  }
  if (leftEye == nullptr || rightEye == nullptr || faceGrid == nullptr || landmarks == nullptr ||
      contexts == nullptr) {
    writeErrorText(errorBuffer, errorBufferSize, kNullOutputText);
    return VP_STATUS_INVALID_ARGUMENT;
  }
  if (!CropEye(rgb, points, landmark::kFirstIris, landmark::kFirstEyeOuter, landmark::kFirstEyeInner,
               /*mirror=*/false, leftEye) ||
      !CropEye(rgb, points, landmark::kSecondIris, landmark::kSecondEyeInner, landmark::kSecondEyeOuter,
               /*mirror=*/true, rightEye)) {
    writeErrorText(errorBuffer, errorBufferSize, kEyeOutsideText);
    return VP_STATUS_NO_FACE;
  }

  const FaceBox box = faceBoxOf(points);
  fillFaceGrid(box, faceGrid);
  fillLandmarkOffsets(points, landmarks);
  fillHeadPose(rgb.cols, rgb.rows, points, solver, contexts);
  fillBoxValues(box, contexts);
  return VP_STATUS_OK;
}

}  // namespace orvant
