#include "platform/face_landmarker/landmarker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "platform/face_landmarker/landmarker_error.h"
#include "platform/face_landmarker/task_bundle.h"

namespace orvant::face_landmarker {
namespace {

// Outputs of the landmark network, in the order they are requested.
enum LandmarkOutput : size_t { kMesh, kPresence, kFirstIris, kSecondIris, kLips, kFirstEye, kSecondEye };
const std::vector<std::string> kLandmarkOutputs = {
    "output_mesh_identity", "conv_faceflag", "output_left_iris", "output_right_iris",
    "output_lips",          "output_left_eye", "output_right_eye"};
const std::vector<std::string> kDetectorOutputs = {"regressors", "classificators"};

// Boxes of one face found twice (tracked and detected) overlap at least this much.
constexpr float kSameFaceOverlap = 0.5f;
// Suppression of the detector's overlapping boxes.
constexpr float kDetectorOverlap = 0.3f;
// A region smaller than this many pixels holds no usable face.
constexpr float kMinRegionSide = 8.0f;
// Largest frame side accepted; keeps every pixel count well inside int.
constexpr int kMaxImageSide = 1 << 14;
// A tracked face's reading region moves each frame this share of the way to
// the region around its landmarks, unless it is already this close to it:
// centre within this share of the side, side within this share of itself,
// turn within this angle. A still face's region thus settles next to where
// its own landmarks put it, whatever region the detector started from, and
// then stays, so its landmarks stay still. (Followed all the way, the region
// would wander by a fraction of a pixel on a still frame forever.)
constexpr float kFollowShare = 0.5f;
constexpr float kStillShift = 0.0007f;
constexpr float kStillScale = 0.0015f;
constexpr float kStillTurn = 0.0017f;  // a tenth of a degree, in radians
// Prefix of the converter's metadata naming the mesh points a contour output refines.
constexpr const char* kRefinesKey = "orvant.refines.";

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void checkOptions(const Options& o) {
  if (o.numFaces < 1) throw LandmarkerError("num_faces must be at least 1");
  const std::pair<float, const char*> confidences[] = {
      {o.minDetection, "min_face_detection_confidence"},
      {o.minPresence, "min_face_presence_confidence"},
      {o.minTracking, "min_tracking_confidence"}};
  for (const auto& [value, name] : confidences) {
    if (!(value >= 0.0f && value <= 1.0f)) throw LandmarkerError(std::string(name) + " must lie in 0..1");
  }
}

std::vector<int> parseIndices(const std::string& text) {
  std::vector<int> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return {};
    out.push_back(value);
    p = next;
    if (p < end && *p++ != ',') return {};
  }
  return out;
}

// `from` moved towards `to` as the constants above say.
RotatedSquare followed(const RotatedSquare& from, const RotatedSquare& to) {
  const float turn = std::remainder(to.angle - from.angle, 2.0f * std::numbers::pi_v<float>);
  const bool close = std::hypot(to.centre.x - from.centre.x, to.centre.y - from.centre.y) <= kStillShift * from.side &&
                     std::abs(to.side - from.side) <= kStillScale * from.side && std::abs(turn) <= kStillTurn;
  if (close) return from;
  RotatedSquare r = from;
  r.centre = {from.centre.x + kFollowShare * (to.centre.x - from.centre.x),
              from.centre.y + kFollowShare * (to.centre.y - from.centre.y)};
  r.side = from.side + kFollowShare * (to.side - from.side);
  r.angle = from.angle + kFollowShare * turn;
  return r;
}

cv::Mat wrap(const Image& image) {
  if (image.pixels == nullptr) throw LandmarkerError("image pixels are null");
  if (image.width < 1 || image.height < 1 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
    throw LandmarkerError("image size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                          " is outside 1x1..16384x16384");
  }
  // Read only: OpenCV's header type has no const form.
  return cv::Mat(image.height, image.width, image.order == PixelOrder::kBgra ? CV_8UC4 : CV_8UC3,
                 const_cast<uint8_t*>(image.pixels));
}

}  // namespace

Landmarker::Landmarker(const Options& options)
    : Landmarker(options, [&] {
        checkOptions(options);
        return readTaskBundle(options.bundlePath, {kDetectorEntry, kLandmarkEntry});
      }()) {}

Landmarker::Landmarker(const Options& options, std::vector<std::vector<uint8_t>> models)
    : options_(options),
      detector_(kDetectorEntry, models[0], {1, kDetectorInputSize, kDetectorInputSize, 3}, kDetectorOutputs),
      landmarks_(kLandmarkEntry, models[1], {1, kLandmarkInputSize, kLandmarkInputSize, 3}, kLandmarkOutputs) {
  const size_t sizes[][2] = {{0, static_cast<size_t>(kDetectorAnchors) * kDetectorValuesPerAnchor},
                             {1, static_cast<size_t>(kDetectorAnchors)}};
  for (const auto& [index, size] : sizes) {
    if (detector_.outputSize(index) != size) {
      throw LandmarkerError(std::string(kDetectorEntry) + ": output " + kDetectorOutputs[index] + " has " +
                            std::to_string(detector_.outputSize(index)) + " values, expected " +
                            std::to_string(size));
    }
  }
  const size_t landmarkSizes[] = {kMeshCount * 3, 1, kIrisPoints * 2, kIrisPoints * 2};
  for (size_t i = 0; i < std::size(landmarkSizes); ++i) {
    if (landmarks_.outputSize(i) != landmarkSizes[i]) {
      throw LandmarkerError(std::string(kLandmarkEntry) + ": output " + kLandmarkOutputs[i] + " has " +
                            std::to_string(landmarks_.outputSize(i)) + " values, expected " +
                            std::to_string(landmarkSizes[i]));
    }
  }
  loadRefinements();
}

void Landmarker::loadRefinements() {
  // The converter records, for each contour output, the mesh points that the
  // network's own crop of that region is built from; the contour's points
  // follow that list. Without the record the mesh is used as it is.
  for (size_t output : {kLips, kFirstEye, kSecondEye}) {
    const auto text = landmarks_.metadata(kRefinesKey + kLandmarkOutputs[output]);
    if (!text) continue;
    std::vector<int> targets = parseIndices(*text);
    const bool fits = !targets.empty() && targets.size() * 2 == landmarks_.outputSize(output) &&
                      std::all_of(targets.begin(), targets.end(), [](int i) { return i >= 0 && i < kMeshCount; });
    if (!fits) {
      throw LandmarkerError(std::string(kLandmarkEntry) + ": malformed refinement record for " +
                            kLandmarkOutputs[output]);
    }
    refinements_.push_back({output, std::move(targets)});
  }
}

std::vector<FaceLandmarks> Landmarker::detectImage(const Image& image) {
  if (options_.mode != Mode::kImage) throw LandmarkerError("detect_image needs a landmarker in image mode");
  return process(image, /*track=*/false);
}

std::vector<FaceLandmarks> Landmarker::detectForVideo(const Image& image, int64_t timestampMs) {
  if (options_.mode != Mode::kVideo) throw LandmarkerError("detect_for_video needs a landmarker in video mode");
  if (lastTimestamp_ && timestampMs <= *lastTimestamp_) {
    throw LandmarkerError("video timestamps must increase strictly: " + std::to_string(timestampMs) +
                          " ms follows " + std::to_string(*lastTimestamp_) + " ms");
  }
  wrap(image);  // a bad frame must not use up its timestamp
  lastTimestamp_ = timestampMs;
  return process(image, /*track=*/true);
}

std::vector<FaceLandmarks> Landmarker::process(const Image& image, bool track) {
  const cv::Mat frame = wrap(image);
  if (track && (image.width != trackedWidth_ || image.height != trackedHeight_)) tracked_.clear();

  std::vector<Face> faces;
  std::vector<Track> next;
  auto isNew = [&](const RotatedSquare& region) {
    return std::none_of(faces.begin(), faces.end(),
                        [&](const Face& f) { return overlap(f.next, region) > kSameFaceOverlap; });
  };
  if (track) {
    // Tracking: each region follows the face's landmarks of the frames
    // before. A region the landmarks moved far away from is not trusted for
    // another frame.
    const std::vector<Track> tracks = std::move(tracked_);
    tracked_.clear();
    for (const Track& previous : tracks) {
      if (static_cast<int>(faces.size()) >= options_.numFaces) break;
      std::optional<Face> face = landmarksIn(frame, previous.region);
      if (!face || !isNew(face->next)) continue;
      if (overlap(previous.region, face->next) >= options_.minTracking) {
        next.push_back({followed(previous.region, face->next)});
      }
      faces.push_back(std::move(*face));
    }
  }
  if (static_cast<int>(faces.size()) < options_.numFaces) {
    for (const RotatedSquare& region : detect(frame)) {
      if (static_cast<int>(faces.size()) >= options_.numFaces) break;
      if (!isNew(region)) continue;  // already tracked
      std::optional<Face> face = landmarksIn(frame, region);
      if (!face || !isNew(face->next)) continue;
      next.push_back({followed(region, face->next)});
      faces.push_back(std::move(*face));
    }
  }
  if (track) {
    tracked_ = std::move(next);
    trackedWidth_ = image.width;
    trackedHeight_ = image.height;
  }
  std::vector<FaceLandmarks> out;
  out.reserve(faces.size());
  for (Face& f : faces) out.push_back(std::move(f.landmarks));
  return out;
}

void Landmarker::runNetwork(OnnxNetwork& network, int64_t& runs) {
  const auto start = std::chrono::steady_clock::now();
  network.run();
  ++runs;
  counters_.networkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const cv::Mat& Landmarker::cropRgb(const cv::Mat& frame, const RotatedSquare& region, int size) {
  // Each channel is interpolated on its own, so warping the BGRA frame and
  // reordering the small crop gives the same bytes as warping an RGB copy.
  cv::warpAffine(frame, cropPixels_, region.cropToImage(size), {size, size}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  if (cropPixels_.channels() == 3) return cropPixels_;
  cv::cvtColor(cropPixels_, cropRgbPixels_, cv::COLOR_BGRA2RGB);
  return cropRgbPixels_;
}

std::vector<RotatedSquare> Landmarker::detect(const cv::Mat& frame) {
  const RotatedSquare region = detectorRegion(frame.cols, frame.rows);
  cv::Mat input(kDetectorInputSize, kDetectorInputSize, CV_32FC3, detector_.input());
  cropRgb(frame, region, kDetectorInputSize).convertTo(input, CV_32FC3, 1.0 / 127.5, -1.0);
  runNetwork(detector_, counters_.detectorRuns);

  const auto faces = suppressOverlaps(
      decodeDetections({detector_.output(0), detector_.outputSize(0)}, {detector_.output(1), detector_.outputSize(1)},
                       region, options_.minDetection),
      kDetectorOverlap);
  std::vector<RotatedSquare> regions;
  regions.reserve(faces.size());
  for (const Detection& face : faces) regions.push_back(regionFromDetection(face));
  return regions;
}

std::optional<Landmarker::Face> Landmarker::landmarksIn(const cv::Mat& frame, const RotatedSquare& region) {
  if (!region.valid() || region.side < kMinRegionSide) return std::nullopt;
  constexpr int n = kLandmarkInputSize;
  cv::Mat input(n, n, CV_32FC3, landmarks_.input());
  cropRgb(frame, region, n).convertTo(input, CV_32FC3, 1.0 / 255.0);
  runNetwork(landmarks_, counters_.landmarkRuns);

  Face face;
  face.presence = sigmoid(landmarks_.output(kPresence)[0]);
  if (!(face.presence >= options_.minPresence)) return std::nullopt;

  // Points in crop pixels (x, y) and depth on the same scale.
  std::array<Landmark, kLandmarkCount> crop;
  const float* mesh = landmarks_.output(kMesh);
  for (int i = 0; i < kMeshCount; ++i) crop[i] = {mesh[3 * i], mesh[3 * i + 1], mesh[3 * i + 2]};
  for (const Refinement& r : refinements_) {
    const float* xy = landmarks_.output(r.output);
    for (size_t k = 0; k < r.targets.size(); ++k) {
      crop[r.targets[k]].x = xy[2 * k];
      crop[r.targets[k]].y = xy[2 * k + 1];
    }
  }
  // The iris outputs are flat; they take the mean depth of their eye's outline.
  const std::pair<size_t, const std::array<int, 16>*> irises[] = {{kFirstIris, &kFirstEyeContour},
                                                                 {kSecondIris, &kSecondEyeContour}};
  for (size_t e = 0; e < 2; ++e) {
    const auto& [output, contour] = irises[e];
    float depth = 0;
    for (int i : *contour) depth += crop[i].z;
    depth /= static_cast<float>(contour->size());
    const float* xy = landmarks_.output(output);
    for (int k = 0; k < kIrisPoints; ++k) {
      crop[kMeshCount + e * kIrisPoints + k] = {xy[2 * k], xy[2 * k + 1], depth};
    }
  }

  // Back to the frame: normalised x across the width, y down the height.
  const float width = static_cast<float>(frame.cols), height = static_cast<float>(frame.rows);
  const float depthScale = region.side / (n * width);
  face.landmarks.resize(kLandmarkCount);
  std::array<Point2, kMeshCount> pixels;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const Point2 p = region.toImage(crop[i].x / n, crop[i].y / n);
    face.landmarks[i] = {p.x / width, p.y / height, crop[i].z * depthScale};
    if (i < kMeshCount) pixels[i] = p;
  }
  face.next = regionFromLandmarks(pixels, kFirstEyeOuterCorner, kSecondEyeOuterCorner);
  // A face too small for the region (or none) can still pass the presence
  // score with a mesh drawn at the network's own scale; such a mesh is no
  // face. A tracked face that fails here is looked for by the detector.
  if (!meshFitsRegion(region, face.next)) return std::nullopt;
  return face;
}

}  // namespace orvant::face_landmarker
