// Geometry of the face landmarker: the short-range face detector's anchors,
// the decoding of its raw outputs into face boxes with six keypoints,
// weighted non-maximum suppression, and the rotated square regions that the
// landmark network looks at.
//
// Coordinates are continuous image pixels: pixel k spans k..k+1 and its
// centre lies at k + 0.5; x grows to the right, y downwards.
//
// Thread: plain functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace orvant::face_landmarker {

struct Point2 {
  float x = 0;
  float y = 0;
};

// The detector's keypoints, in its output order: the eye on the image's left
// first, then the other eye, nose tip, mouth centre, two ear points.
inline constexpr int kDetectionKeypoints = 6;

struct Detection {
  float score = 0;
  float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  std::array<Point2, kDetectionKeypoints> keypoints{};
};

// A square region turned by `angle` radians (clockwise on screen, since y
// points down): its x axis runs along (cos, sin), its y axis along (-sin, cos).
struct RotatedSquare {
  Point2 centre;
  float side = 0;
  float angle = 0;

  // The image point at (u, v) in the square's own normalised coordinates
  // (0..1 across its x and y axes).
  Point2 toImage(float u, float v) const;

  // The affine map from the pixel indices of a size x size crop of this
  // square to image pixel indices (for warpAffine with WARP_INVERSE_MAP).
  cv::Matx23f cropToImage(int size) const;

  bool valid() const;
};

// Intersection over union of two squares' areas, 0 when either is invalid.
float overlap(const RotatedSquare& a, const RotatedSquare& b);

// --- the short-range detector ------------------------------------------------
inline constexpr int kDetectorInputSize = 128;
inline constexpr int kDetectorAnchors = 896;
inline constexpr int kDetectorValuesPerAnchor = 16;  // box centre, size, 6 keypoints

// Anchor centres in normalised input coordinates: a 16 x 16 grid with two
// anchors per cell (stride 8), then an 8 x 8 grid with six (stride 16).
const std::vector<Point2>& detectorAnchors();

// The square of the image that the detector sees: the whole frame, centred
// in a square of its longer side (the rest is black).
RotatedSquare detectorRegion(int width, int height);

// Faces whose score (sigmoid of the raw score, clipped to +-100) reaches
// `minScore`, in image pixels, unordered.
std::vector<Detection> decodeDetections(std::span<const float> regressors, std::span<const float> rawScores,
                                        const RotatedSquare& region, float minScore);

// Weighted non-maximum suppression: the best remaining face absorbs every
// face overlapping it by more than `minOverlap` (intersection over union);
// its box and keypoints become the score-weighted mean of the group, its
// score stays. Results are ordered by score, best first.
std::vector<Detection> suppressOverlaps(std::vector<Detection> faces, float minOverlap);

// --- regions of the landmark network ----------------------------------------
inline constexpr float kRegionScale = 1.5f;

// Square around a detected face: centred on its box, side 1.5 x the longer
// box side, turned so that the two eye keypoints are level.
RotatedSquare regionFromDetection(const Detection& face);

// Square around landmarks (image pixels) for the next video frame: centred on
// their bounding box, side 1.5 x its longer side, turned so that the points
// `first` and `second` (the outer eye corners) are level.
RotatedSquare regionFromLandmarks(std::span<const Point2> points, int first, int second);

// How far the region around a mesh may differ from the region it was read
// from, in size (either way) and in the distance of their centres (a share
// of the read region's side), for the mesh to count as a face.
inline constexpr float kMaxMeshScaleChange = 1.4f;
inline constexpr float kMaxMeshShift = 0.3f;

// Whether a mesh whose landmarks give the region `mesh` is a face found in
// the region `read` rather than one the landmark network drew into a crop
// holding too small a face, or none: the network draws its mesh at the scale
// it expects, so a mesh that does not fit the region it came from is not
// believed. Read regions from the detector and from the last frame's mesh
// both fit a real face to within a few percent.
bool meshFitsRegion(const RotatedSquare& read, const RotatedSquare& mesh);

}  // namespace orvant::face_landmarker
