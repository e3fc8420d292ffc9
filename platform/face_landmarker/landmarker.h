// The face landmarker's C++ core behind the plain-function interface of
// face_landmarker.h, and the seam its tests and benchmark use: counters of
// network runs and direct access to the two networks.
//
// A landmarker owns the face detector and the 478-point landmark network,
// both read from the zip bundle at creation. In image mode every frame is
// detected on its own. In video mode the region of each face comes from the
// previous frame's landmarks, and the detector runs again only when fewer
// faces than `numFaces` are tracked: a tracked face is dropped when its
// presence score falls below `minPresence` (the detector then runs on the
// same frame) or when the region its landmarks give moves so far that it
// overlaps the region the frame was read with by less than `minTracking`
// (the detector runs on the next frame), or when its mesh does not fit the
// region it was read with. The reading region follows the landmarks
// smoothly, so a still face gives the same landmarks on every frame once its
// region has settled (see `Track`).
//
// Failures throw LandmarkerError; a failed call leaves the landmarker usable.
//
// Thread: one thread at a time per landmarker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/face_landmarker/face_geometry.h"
#include "platform/face_landmarker/onnx_network.h"

namespace orvant::face_landmarker {

inline constexpr int kLandmarkCount = 478;
inline constexpr int kMeshCount = 468;
inline constexpr int kIrisPoints = 5;
inline constexpr int kFirstIrisCentre = 468;
inline constexpr int kSecondIrisCentre = 473;
inline constexpr int kLandmarkInputSize = 192;
// Entry names inside the bundle.
inline constexpr const char* kDetectorEntry = "face_detector.onnx";
inline constexpr const char* kLandmarkEntry = "face_landmarks_detector.onnx";

// Outline of each eye, in order around it (landmark numbers), and the outer
// eye corners that define a face's roll.
inline constexpr std::array<int, 16> kFirstEyeContour = {33,  7,   163, 144, 145, 153, 154, 155,
                                                         133, 173, 157, 158, 159, 160, 161, 246};
inline constexpr std::array<int, 16> kSecondEyeContour = {263, 249, 390, 373, 374, 380, 381, 382,
                                                          362, 398, 384, 385, 386, 387, 388, 466};
inline constexpr int kFirstEyeOuterCorner = 33;
inline constexpr int kSecondEyeOuterCorner = 263;

enum class Mode { kImage, kVideo };

struct Options {
  std::string bundlePath;
  Mode mode = Mode::kImage;
  int numFaces = 1;
  float minDetection = 0.5f;
  float minPresence = 0.5f;
  float minTracking = 0.5f;
};

// x and y normalised to the frame (0..1 inside it), z relative depth on the
// scale of x.
struct Landmark {
  float x = 0, y = 0, z = 0;
};
using FaceLandmarks = std::vector<Landmark>;

enum class PixelOrder {
  kRgb,   // 3 bytes a pixel: red, green, blue
  kBgra,  // 4 bytes a pixel: blue, green, red, alpha (ignored)
};

// Tightly packed pixels: rows of exactly width pixels. Only the regions the
// networks read are converted, so a camera's BGRA frame is used as it is.
struct Image {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::kRgb;
};

struct RunCounters {
  int64_t detectorRuns = 0;
  int64_t landmarkRuns = 0;
  double networkSeconds = 0;  // wall time spent inside both networks' runs
};

class Landmarker {
 public:
  // Reads the bundle and loads both networks; throws LandmarkerError.
  explicit Landmarker(const Options& options);

  std::vector<FaceLandmarks> detectImage(const Image& image);
  // Timestamps must increase strictly from call to call.
  std::vector<FaceLandmarks> detectForVideo(const Image& image, int64_t timestampMs);

  const Options& options() const { return options_; }
  const RunCounters& counters() const { return counters_; }
  // Whether the eye and lip contours of the landmark network refine the mesh.
  bool refinesContours() const { return !refinements_.empty(); }

  OnnxNetwork& detectorNetwork() { return detector_; }
  OnnxNetwork& landmarkNetwork() { return landmarks_; }

 private:
  struct Refinement {
    size_t output;             // index among the landmark network's outputs
    std::vector<int> targets;  // mesh landmark replaced by each 2-D point
  };
  struct Face {
    FaceLandmarks landmarks;
    RotatedSquare next;  // region around this frame's landmarks
    float presence = 0;
  };
  // A tracked face. The network does not follow a sub-pixel move of its
  // input exactly, so reading every frame with the region of the previous
  // frame's landmarks never settles: the region wanders by a fraction of a
  // pixel and takes the landmarks with it, also on a still frame. Keeping
  // the detector's region instead leaves each stream with its own offset
  // (the detector's box, and the camera noise of the frame it came from).
  // The reading region therefore moves part of the way to the landmarks'
  // region each frame and stops once it is within a small distance of it.
  struct Track {
    RotatedSquare region;
  };

  Landmarker(const Options& options, std::vector<std::vector<uint8_t>> models);
  std::vector<FaceLandmarks> process(const Image& image, bool track);
  std::vector<RotatedSquare> detect(const cv::Mat& frame);
  std::optional<Face> landmarksIn(const cv::Mat& frame, const RotatedSquare& region);
  // The square `region` of the frame, warped to size x size RGB pixels.
  const cv::Mat& cropRgb(const cv::Mat& frame, const RotatedSquare& region, int size);
  void loadRefinements();
  void runNetwork(OnnxNetwork& network, int64_t& runs);

  Options options_;
  OnnxNetwork detector_;
  OnnxNetwork landmarks_;
  std::vector<Refinement> refinements_;
  RunCounters counters_;
  std::optional<int64_t> lastTimestamp_;
  std::vector<Track> tracked_;
  int trackedWidth_ = 0, trackedHeight_ = 0;
  cv::Mat cropPixels_;  // 8-bit crops, kept to avoid reallocation
  cv::Mat cropRgbPixels_;
};

}  // namespace orvant::face_landmarker

// The plain-function handle wraps the core.
struct FaceLandmarker {
  std::unique_ptr<orvant::face_landmarker::Landmarker> core;
};
