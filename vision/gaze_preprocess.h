// Gaze input preprocessing: one RGB image and its 478 face landmarks become the
// gaze model's five input tensors. Internal to libtorvane; the exported
// functions call `Preprocess`.
#ifndef ORVANT_VISION_GAZE_PREPROCESS_H_
#define ORVANT_VISION_GAZE_PREPROCESS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace orvant {

// One landmark in the landmarker's normalised form: x across the width and y
// down the height, both 0..1 inside the frame; z relative depth (unused here).
// Thread: a plain value.
struct Point3 {
  float x;
  float y;
  float z;
};

// Landmark numbers of the face mesh that the tensors use.
namespace landmark {
inline constexpr int kNoseTip = 1;
inline constexpr int kChin = 152;
inline constexpr int kFirstEyeOuter = 33;
inline constexpr int kFirstEyeInner = 133;
inline constexpr int kSecondEyeInner = 362;
inline constexpr int kSecondEyeOuter = 263;
inline constexpr int kMouthFirst = 61;
inline constexpr int kMouthSecond = 291;
inline constexpr int kFirstIris = 468;
inline constexpr int kSecondIris = 473;
inline constexpr int kFirstUpperLid = 159;
inline constexpr int kSecondUpperLid = 386;
inline constexpr std::size_t kRequiredCount = 478;
}  // namespace landmark

inline constexpr int kEyeSide = 128;
inline constexpr std::size_t kEyeFloats = 3 * kEyeSide * kEyeSide;
inline constexpr int kFaceGridSide = 25;
inline constexpr std::size_t kFaceGridFloats = kFaceGridSide * kFaceGridSide;
inline constexpr std::size_t kLandmarkFloats = 24;
inline constexpr std::size_t kContextFloats = 11;

// Writes `text` into a caller's error buffer: only when `buffer` is non-null
// and `size` non-zero, cut to size - 1 bytes and zero-terminated.
void writeErrorText(char* buffer, std::size_t size, const char* text);

// Cuts the square around landmark `centre` whose half side is 0.9 x the
// distance of the two corner landmarks in pixels (at least 20), resizes it to
// 128 x 128, mirrors it left-right when `mirror` is set, and writes it into
// `out` (kEyeFloats floats, channel-row-column, ImageNet-normalised). A square
// reaching past the frame keeps its scale, the missing part black. Returns
// false, writing nothing, when the square lies wholly outside the frame.
// `rgb` is 8-bit red-green-blue, or blue-green-red-alpha when it has four
// channels (a camera frame read in place); `points` holds at least the
// landmarks named. Errors of OpenCV propagate as cv::Exception.
bool CropEye(const cv::Mat& rgb, const std::vector<Point3>& points, int centre, int cornerA, int cornerB,
             bool mirror, float* out);

// Fills the two eye crops, the face grid, the landmark offsets and the context
// values (head pose, face box). Returns VP_STATUS_OK when all five are
// written; VP_STATUS_NO_FACE when an eye square lies outside the frame (the
// left eye is written when only the right one failed);
// VP_STATUS_INVALID_ARGUMENT when an output is null; VP_STATUS_INTERNAL_ERROR
// with fewer than 478 points.
// Texts go to the error buffer as writeErrorText says. Errors of OpenCV and the
// standard library propagate as exceptions.
int Preprocess(const cv::Mat& rgb, const std::vector<Point3>& points, float* leftEye, float* rightEye,
               float* faceGrid, float* landmarks, float* contexts, char* errorBuffer, std::size_t errorBufferSize);

// Finds the rotation (as a rotation vector) that maps the head model points
// onto the image points through `camera`; false when no pose was found.
using HeadPoseSolver = bool (*)(const std::vector<cv::Point3d>& modelPoints,
                                const std::vector<cv::Point2d>& imagePoints, const cv::Matx33d& camera,
                                cv::Vec3d& rotation);

// The solver `Preprocess` uses: iterative solvePnP without distortion.
bool solveHeadPose(const std::vector<cv::Point3d>& modelPoints, const std::vector<cv::Point2d>& imagePoints,
                   const cv::Matx33d& camera, cv::Vec3d& rotation);

// `Preprocess` with another head pose solver, so that tests can see what the
// solver is given and what a failed solve leaves behind.
int Preprocess(const cv::Mat& rgb, const std::vector<Point3>& points, float* leftEye, float* rightEye,
               float* faceGrid, float* landmarks, float* contexts, char* errorBuffer, std::size_t errorBufferSize,
               HeadPoseSolver solver);

}  // namespace orvant

#endif  // ORVANT_VISION_GAZE_PREPROCESS_H_
