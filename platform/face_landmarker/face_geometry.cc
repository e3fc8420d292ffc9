/*
 * Decodes the short-range face detector's raw tensors into image-pixel face boxes with keypoints,
 * merges overlapping boxes by weighted suppression, and builds the rotated squares that the
 * landmark network crops. detectorAnchors supplies anchor centres, and decodeDetections maps each
 * anchor's offsets through the detector's square into pixels. suppressOverlaps then groups the
 * faces, and regionFromDetection turns each survivor into a square. On later frames
 * regionFromLandmarks builds the square from the mesh instead, while overlap and meshFitsRegion
 * compare squares. The anchor list is built once and shared by every caller.
 */
#include "platform/face_landmarker/face_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

namespace orvant::face_landmarker {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Axis-aligned intersection over union: boxes that only touch or lie apart give 0, and a zero-area
// union gives 0 instead of a division by zero; e.g. [0,2]x[0,2] and [1,3]x[0,2] give 2 / (4 + 4 -
// 2) = 1/3.
float boxOverlap(const Detection& a, const Detection& b) {
  const float iw = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
  const float ih = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
  if (iw <= 0 || ih <= 0) return 0;
  const float inter = iw * ih;
  const float uni = (a.xmax - a.xmin) * (a.ymax - a.ymin) + (b.xmax - b.xmin) * (b.ymax - b.ymin) - inter;
  return uni > 0 ? inter / uni : 0;
}

// Rotating by this angle makes the two points level; from (0,0) to (1,1) it is pi/4.
float levelAngle(Point2 from, Point2 to) { return std::atan2(to.y - from.y, to.x - from.x); }

}  // namespace

// (u, v) is moved so 0.5 becomes the centre, scaled by side, rotated by angle and added to centre;
// with centre (50,50), side 100 and angle 0, (0,0) maps to (0,0) and (1,1) to (100,100).
Point2 RotatedSquare::toImage(float u, float v) const {
  const float c = std::cos(angle), s = std::sin(angle);
  const float du = (u - 0.5f) * side, dv = (v - 0.5f) * side;
  return {centre.x + du * c - dv * s, centre.y + du * s + dv * c};
}

cv::Matx23f RotatedSquare::cropToImage(int size) const {
  // Crop index a has its centre at (a + 0.5) / size of the square, image
  // index x at x + 0.5 of the image.
  const float c = std::cos(angle), s = std::sin(angle), k = side / static_cast<float>(size);
  // Image position of the centre of crop pixel (0,0); subtracting 0.5 turns it into an image
  // index, e.g. size 2, side 4, centre (2,2), angle 0: origin (1,1), offset 0.5, and crop index 1
  // lands on 0.5 + 2 = 2.5.
  const Point2 origin = toImage(0.5f / size, 0.5f / size);
  return {k * c, -k * s, origin.x - 0.5f, k * s, k * c, origin.y - 0.5f};
}

bool RotatedSquare::valid() const {
  // A non-finite field or a side of zero or less is invalid, which overlap and meshFitsRegion
  // treat as no overlap and no fit.
  return std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(angle) && std::isfinite(side) &&
         side > 0;
}

float overlap(const RotatedSquare& a, const RotatedSquare& b) {
  if (!a.valid() || !b.valid()) return 0;
  const auto rect = [](const RotatedSquare& r) {
    // cv::RotatedRect takes its angle in degrees.
    return cv::RotatedRect({r.centre.x, r.centre.y}, {r.side, r.side}, r.angle * 180.0f / std::numbers::pi_v<float>);
  };
  std::vector<cv::Point2f> polygon;
  // Fewer than three points enclose no area, so squares meeting only at an edge or corner count as
  // not overlapping.
  if (cv::rotatedRectangleIntersection(rect(a), rect(b), polygon) == cv::INTERSECT_NONE || polygon.size() < 3) {
    return 0;
  }
  std::vector<cv::Point2f> hull;
  // The hull puts the intersection points in order around the polygon before its area is taken.
  cv::convexHull(polygon, hull);
  const float inter = static_cast<float>(cv::contourArea(hull));
  const float uni = a.side * a.side + b.side * b.side - inter;
  return uni > 0 ? std::clamp(inter / uni, 0.0f, 1.0f) : 0;
}

const std::vector<Point2>& detectorAnchors() {
  // Built on the first call: 16 x 16 cells x 2 (512) then 8 x 8 x 6 (384), 896 in all; anchors of
  // one cell share its centre.
  static const std::vector<Point2> anchors = [] {
    std::vector<Point2> out;
    out.reserve(kDetectorAnchors);
    for (const auto& [stride, perCell] : {std::pair{8, 2}, std::pair{16, 6}}) {
      const int cells = kDetectorInputSize / stride;
      for (int y = 0; y < cells; ++y) {
        for (int x = 0; x < cells; ++x) {
          for (int k = 0; k < perCell; ++k) {
            out.push_back({(x + 0.5f) / cells, (y + 0.5f) / cells});
          }
        }
      }
    }
    return out;
  }();
  return anchors;
}

RotatedSquare detectorRegion(int width, int height) {
  // For 640 x 480 the square has centre (320, 240) and side 640, so normalised v = 0 lies 80
  // pixels above the frame.
  return {{width / 2.0f, height / 2.0f}, static_cast<float>(std::max(width, height)), 0.0f};
}

std::vector<Detection> decodeDetections(std::span<const float> regressors, std::span<const float> rawScores,
                                        const RotatedSquare& region, float minScore) {
  const auto& anchors = detectorAnchors();
  std::vector<Detection> faces;
  // Too-short tensors give no faces rather than reads past their end.
  if (regressors.size() < anchors.size() * kDetectorValuesPerAnchor || rawScores.size() < anchors.size()) {
    return faces;
  }
  const float scale = 1.0f / kDetectorInputSize;
  for (size_t i = 0; i < anchors.size(); ++i) {
    // Clipping keeps exp from overflowing; the negated comparison below also drops a NaN score.
    const float score = sigmoid(std::clamp(rawScores[i], -100.0f, 100.0f));
    if (!(score >= minScore)) continue;
    const float* r = regressors.data() + i * kDetectorValuesPerAnchor;
    const Point2 a = anchors[i];
    const Point2 centre = region.toImage(a.x + r[0] * scale, a.y + r[1] * scale);
    // Offsets come in detector input pixels; e.g. r[2] = 32 is 0.25 of the input, 160 pixels of a
    // 640 side.
    const float w = r[2] * scale * region.side, h = r[3] * scale * region.side;
    if (!(w > 0 && h > 0) || !std::isfinite(centre.x) || !std::isfinite(centre.y)) continue;
    Detection face;
    face.score = score;
    face.xmin = centre.x - w / 2;
    face.xmax = centre.x + w / 2;
    face.ymin = centre.y - h / 2;
    face.ymax = centre.y + h / 2;
    for (int k = 0; k < kDetectionKeypoints; ++k) {
      // Keypoint k's x and y sit at 4 + 2k and 5 + 2k, ending at index 15 of the 16 values.
      face.keypoints[k] = region.toImage(a.x + r[4 + 2 * k] * scale, a.y + r[5 + 2 * k] * scale);
    }
    faces.push_back(face);
  }
  return faces;
}

std::vector<Detection> suppressOverlaps(std::vector<Detection> faces, float minOverlap) {
  // A stable sort keeps the input order among equal scores.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  std::vector<bool> taken(faces.size(), false);
  for (size_t i = 0; i < faces.size(); ++i) {
    if (taken[i]) continue;
    Detection merged{};
    merged.score = faces[i].score;
    float total = 0;
    for (size_t j = i; j < faces.size(); ++j) {
      // A face joins the group of face i itself, not of the running mean, and once taken it joins
      // no later group; e.g. scores 0.9 and 0.6 with xmin 100 and 110 merge to (90 + 66) / 1.5 =
      // 104.
      if (taken[j] || (j != i && boxOverlap(faces[i], faces[j]) <= minOverlap)) continue;
      taken[j] = true;
      const Detection& f = faces[j];
      const float w = f.score;
      total += w;
      merged.xmin += w * f.xmin;
      merged.ymin += w * f.ymin;
      merged.xmax += w * f.xmax;
      merged.ymax += w * f.ymax;
      for (int k = 0; k < kDetectionKeypoints; ++k) {
        merged.keypoints[k].x += w * f.keypoints[k].x;
        merged.keypoints[k].y += w * f.keypoints[k].y;
      }
    }
    if (total > 0) {
      merged.xmin /= total;
      merged.ymin /= total;
      merged.xmax /= total;
      merged.ymax /= total;
      for (auto& p : merged.keypoints) {
        p.x /= total;
        p.y /= total;
      }
    } else {
      merged = faces[i];  // scores of zero: keep the face as it is
    }
    kept.push_back(merged);
  }
  return kept;
}

RotatedSquare regionFromDetection(const Detection& face) {
  RotatedSquare r;
  r.centre = {(face.xmin + face.xmax) / 2, (face.ymin + face.ymax) / 2};
  r.side = kRegionScale * std::max(face.xmax - face.xmin, face.ymax - face.ymin);
  // Keypoints 0 and 1 are the two eyes, so the square is turned to make them level.
  r.angle = levelAngle(face.keypoints[0], face.keypoints[1]);
  return r;
}

RotatedSquare regionFromLandmarks(std::span<const Point2> points, int first, int second) {
  RotatedSquare r;
  if (points.empty() || first < 0 || second < 0 || static_cast<size_t>(std::max(first, second)) >= points.size()) {
    // Bad indices return a default square with side 0, which valid() rejects.
    return r;
  }
  float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (const Point2& p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  r.centre = {(minX + maxX) / 2, (minY + maxY) / 2};
  r.side = kRegionScale * std::max(maxX - minX, maxY - minY);
  r.angle = levelAngle(points[first], points[second]);
  return r;
}

bool meshFitsRegion(const RotatedSquare& read, const RotatedSquare& mesh) {
  if (!read.valid() || !mesh.valid()) return false;
  const float scale = mesh.side / read.side;
  const float shift = std::hypot(mesh.centre.x - read.centre.x, mesh.centre.y - read.centre.y) / read.side;
  // Both sides and shift are shares of the read square: read side 200 and mesh side 300 give 1.5,
  // over 1.4, so no fit; centres 50 pixels apart give 0.25, within 0.3.
  return scale <= kMaxMeshScaleChange && scale >= 1 / kMaxMeshScaleChange && shift <= kMaxMeshShift;
}

}  // namespace orvant::face_landmarker
