// Synthetic webcam users for measuring gaze accuracy: a still face image made
// to look at points of a screen by an eye model, seen by a camera on top of
// that screen, with the head held, moved, brought nearer or turned.
//
// The scene, in millimetres in the camera's frame (x to the camera image's
// right, y down, z away from the camera towards the user): the webcam sits at
// the origin on the top centre of the screen, whose plane is z = 0 and whose
// top edge lies `cameraAboveScreenMm` below the lens. The user sits
// `distanceMm` away; the face image is placed as a plane at that distance,
// scaled so that its iris centres lie `ipdMm` apart, with their midpoint in
// the middle of the frame's width and at `eyeLevel` of its height.
//
// Each eye turns about its own centre, `eyeballRadiusMm` behind the iris
// centre that the face image shows (the portrait is taken to look into the
// lens). For a target, each eye's iris is drawn where its rotation towards
// the target puts it: a disc perpendicular to the line of sight, projected by
// the camera, covered by sub-pixel coverage and clipped by the lids (the eye
// outline of the face's landmarks, or that outline with its lids moved
// towards where the eye looks when `lidFollow` is set, the uncovered lid
// painted in the skin's colour above it). The image's own iris is first
// painted over with the eye's white.
//
// Head conditions are made from the one image: the face's 468 mesh points
// carry the landmarker's own depth, so the face is a relief rather than a
// flat card. A move sideways or up and down, nearer or further, and a turn
// (about an axis `headPivotMm` behind the eyes) move that relief in 3-D; the
// image is warped triangle by triangle (nearer triangles hide farther ones)
// with everything outside the face on a plane at the depth of its outline.
// The eye centres move with the head, so the gaze angles are recomputed
// from where the eyes now are.
//
// Thread: a SyntheticUser is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace orvant::synthetic {

struct Scene {
  int frameWidth = 1280;
  int frameHeight = 720;
  double focalPx = 1280;  // a webcam of about 53 degrees across
  double screenWidthPx = 1920;
  double screenHeightPx = 1080;
  double screenWidthMm = 345;
  double cameraAboveScreenMm = 10;
  double distanceMm = 600;
  double ipdMm = 63;
  double eyeballRadiusMm = 12;
  double irisRadiusMm = 5.9;
  double headPivotMm = 100;
  double eyeLevel = 0.42;  // eye midpoint's height in the frame, share of its height
  double noiseSigma = 2.5;  // camera noise per channel, 8-bit levels
  // Share of the iris's movement up and down (from where it is when the
  // eyes look into the lens) that the upper lid follows; the lower lid
  // follows a third of it. 0 keeps the lids where the face image has them.
  double lidFollow = 0;

  double screenHeightMm() const { return screenWidthMm * screenHeightPx / screenWidthPx; }
  // The millimetres of screen one pixel spans.
  double mmPerScreenPx() const { return screenWidthMm / screenWidthPx; }
};

// Where the head is, against where it was at calibration.
struct HeadPose {
  double shiftXMm = 0;        // towards the camera image's right
  double shiftYMm = 0;        // downwards
  double distanceScale = 1;   // distance over the scene's distance
  double yawDegrees = 0;      // about the vertical axis
  double pitchDegrees = 0;    // about the horizontal axis
};

class SyntheticUser {
 public:
  // `face`: 8-bit BGR image of a frontal face looking into the lens;
  // `landmarks`: its 478 landmarks as x, y, z triples normalised to the image
  // (the landmarker's own output). Throws std::invalid_argument when the
  // landmarks are too few or the eyes coincide.
  SyntheticUser(const cv::Mat& face, const std::vector<float>& landmarks, const Scene& scene);

  // A camera frame, 8-bit BGRA of the scene's size, of the user looking at
  // the screen pixel (`screenX`, `screenY`) with the head at `pose`; the
  // camera noise is drawn from `rng`.
  void render(double screenX, double screenY, const HeadPose& pose, cv::RNG& rng, cv::Mat& bgra) const;

  // The angle, in degrees, that `errorPx` screen pixels span seen from the
  // held head's eyes at the screen's centre.
  double degreesFor(double errorPx) const;

  const Scene& scene() const { return scene_; }

 private:
  struct Eye {
    std::vector<int> outline;          // control points around the lid opening
    cv::Vec3d centre;                  // eyeball centre, mm, head held
    cv::Vec3d irisColour, scleraColour;
  };

  cv::Vec3d facePointToWorld(cv::Point2d p, double depthMm) const;
  void warpFace(const std::vector<cv::Point2d>& seen, const std::vector<double>& seenDepth, cv::Mat& frame) const;
  cv::Vec3d posed(const cv::Vec3d& world, const HeadPose& pose) const;
  cv::Point2d project(const cv::Vec3d& p) const;
  cv::Vec3d screenPointMm(double screenX, double screenY) const;
  void drawEye(const Eye& eye, const std::vector<cv::Point2d>& seen, const HeadPose& pose, const cv::Vec3d& target,
               cv::Mat& frame) const;

  Scene scene_;
  cv::Mat face_;                 // BGR
  cv::Point2d eyeMidpoint_;      // face-image pixels
  double mmPerFacePx_ = 0;
  cv::Vec3d eyeMidpointWorld_;   // mm, head held
  std::array<Eye, 2> eyes_;
  // The warp's control points (the mesh, then points around it), their
  // depth in millimetres from the eyes' plane (positive away from the
  // camera) and the triangles between them.
  std::vector<cv::Point2d> controls_;
  std::vector<double> controlDepth_;
  std::vector<cv::Vec3i> triangles_;
};

}  // namespace orvant::synthetic
