// The face landmarker through its plain-function interface, on the real
// models of the application bundle and a real portrait (the setup script
// puts astronaut.png into the cache), plus broken bundles made per test.
#include "platform/face_landmarker/face_landmarker.h"

#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/face_landmarker/landmarker.h"
#include "platform/face_landmarker/tests/reference_frames.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace orvant::face_landmarker {
namespace {

// Gives an empty path when the variable is unset; joining a relative part to it then yields a
// relative path, so the tests fail on a file that is not found rather than on a null pointer.
fs::path envPath(const char* name) {
  const char* value = std::getenv(name);
  return value ? fs::path(value) : fs::path();
}

// The real application bundle, whose two networks every create call in this file loads unless a
// test points the options at a bundle of its own.
fs::path bundlePath() { return envPath("ORVANT_BUNDLE_CONTENTS") / "Resources/face_landmarker.task"; }

// The portrait as the camera path delivers it: a BGRA frame turned into
// tightly packed RGB.
cv::Mat portraitRgb() {
  // The image is looked up under ORVANT_CACHE; the failure message names the setup script that
  // puts it there.
  const fs::path file = envPath("ORVANT_CACHE") / "test_images/astronaut.png";
  cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
  // ADD_FAILURE is not fatal, so the test records the cause here before the conversions and checks
  // that follow go on with an empty matrix.
  if (bgr.empty()) ADD_FAILURE() << "cannot read " << file << ": run scripts/setup";
  cv::Mat bgra, rgb;
  // Going through BGRA and back to RGB reproduces the channel order the camera path ends with; the
  // result is a freshly allocated, continuous three-channel matrix, as asImage needs.
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
  return rgb;
}

// Wraps the matrix's pixels without copying, so the matrix must outlive the image. No row stride
// is passed, so the pixels must be tightly packed: a region of interest has to be cloned or
// concatenated into a buffer of its own before it is wrapped.
MpImage asImage(const cv::Mat& rgb) {
  MpImage image{};
  image.type = MP_IMAGE_TYPE_IMAGE_FRAME;
  // Width comes from cols and height from rows, which is why a changed width shows first in the
  // refusal text, as in "0x512".
  image.image_frame = {MP_IMAGE_FORMAT_SRGB, rgb.data, rgb.cols, rgb.rows};
  return image;
}

// The options the vision library uses.
FaceLandmarkerOptions defaultOptions(RunningMode mode, const std::string& path) {
  // Value-initialisation leaves the callback, the model buffer and both extra output flags zero or
  // null, the state that create accepts; the tests of refused options change one of these at a
  // time.
  FaceLandmarkerOptions o{};
  // The options keep only a pointer into `path`, so the string must stay alive until
  // face_landmarker_create has returned.
  o.base_options.model_asset_path = path.c_str();
  o.running_mode = mode;
  o.num_faces = 1;
  // All three thresholds are 0.5; the refusal tests start from these values so that only the one
  // field they change is out of range.
  o.min_face_detection_confidence = 0.5f;
  o.min_face_presence_confidence = 0.5f;
  o.min_tracking_confidence = 0.5f;
  return o;
}

// Takes ownership of an error text.
std::string take(char*& text) {
  // A null text gives an empty string. Resetting the caller's pointer afterwards means a second
  // take on the same variable returns an empty string and frees nothing twice.
  std::string s = text ? text : "";
  std::free(text);
  text = nullptr;
  return s;
}

struct Closer {
  // unique_ptr never calls its deleter on null, so a failed create closes nothing; a successful
  // landmarker's close must return 0 when its owner goes out of scope.
  void operator()(FaceLandmarker* l) const { EXPECT_EQ(face_landmarker_close(l, nullptr), 0); }
};
using LandmarkerPtr = std::unique_ptr<FaceLandmarker, Closer>;

// A result that is released however the test ends.
struct Result {
  // Zero-initialised, so a call that is refused leaves a count of 0 and a null array, which the
  // close function must also accept.
  FaceLandmarkerResult r{};
  ~Result() { face_landmarker_close_result(&r); }
  // Overloading & lets a test write `&result` and hand the inner C struct straight to the detect
  // calls, while the destructor still releases it on every exit path, including a failed ASSERT.
  FaceLandmarkerResult* operator&() { return &r; }
};

// The default path argument is evaluated on each call. The check is not fatal and its error text
// is only read on failure, so callers assert on the returned pointer themselves.
LandmarkerPtr create(RunningMode mode, const std::string& path = bundlePath().string(), int numFaces = 1) {
  FaceLandmarkerOptions options = defaultOptions(mode, path);
  options.num_faces = numFaces;
  char* error = nullptr;
  LandmarkerPtr l(face_landmarker_create(&options, &error));
  EXPECT_NE(l, nullptr) << take(error);
  return l;
}

// Multiplies the normalised coordinates by the frame's columns and rows, with no half-pixel
// offset; the nose test's 10 px tolerance absorbs such differences.
cv::Point2f pixel(const NormalizedLandmark& p, const cv::Mat& image) {
  return {p.x * image.cols, p.y * image.rows};
}

// Builds a polygon from the 16 contour indices and asks pointPolygonTest without distance: it
// returns +1 inside, 0 on an edge and -1 outside, so > 0 demands the point lie strictly inside.
bool insideContour(const NormalizedLandmarks& face, const std::array<int, 16>& contour, int point,
                   const cv::Mat& image) {
  std::vector<cv::Point2f> polygon;
  for (int i : contour) polygon.push_back(pixel(face.landmarks[i], image));
  return cv::pointPolygonTest(polygon, pixel(face.landmarks[point], image), /*measureDist=*/false) > 0;
}

// A copy of `image` moved by (dx, dy) pixels and turned by `degrees` about its centre.
cv::Mat moved(const cv::Mat& image, float dx, float dy, float degrees, cv::Mat* transform) {
  // A positive angle turns the picture counter-clockwise on screen about its centre. The shift is
  // added after the turn, so the centre ends up at centre + (dx, dy).
  cv::Mat m = cv::getRotationMatrix2D({image.cols / 2.0f, image.rows / 2.0f}, degrees, 1.0);
  m.at<double>(0, 2) += dx;
  m.at<double>(1, 2) += dy;
  cv::Mat out;
  // BORDER_REPLICATE fills the uncovered corners with edge pixels instead of black, so a moved
  // frame shows no new hard edges next to the face.
  cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  *transform = m;
  // The 2x3 matrix written through `transform` maps a pixel of the original to its place in the
  // copy; the tracking test applies it to the landmarks of the first frame.
  return out;
}

// Reads the run counters that the tests use to tell a detection from tracking.
const RunCounters& counters(FaceLandmarker* l) { return l->core->counters(); }

TEST(FaceLandmarkerTest, FindsThePortraitsFaceWithIrisesInsideTheEyes) {
  const cv::Mat rgb = portraitRgb();
  auto landmarker = create(IMAGE);
  ASSERT_NE(landmarker, nullptr);
  EXPECT_TRUE(landmarker->core->refinesContours());
  const MpImage image = asImage(rgb);
  Result result;
  char* error = nullptr;
  ASSERT_EQ(face_landmarker_detect_image(landmarker.get(), &image, &result, &error), 0) << take(error);
  ASSERT_EQ(result.r.face_landmarks_count, 1u);
  const NormalizedLandmarks& face = result.r.face_landmarks[0];
  // 478 points per face: the mesh plus the iris points that start at index 468, the iris index the
  // tracking test reads.
  ASSERT_EQ(face.landmarks_count, 478u);
  for (uint32_t i = 0; i < face.landmarks_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(face.landmarks[i].x, 0.f);
    EXPECT_LT(face.landmarks[i].x, 1.f);
    EXPECT_GT(face.landmarks[i].y, 0.f);
    EXPECT_LT(face.landmarks[i].y, 1.f);
    // Depth is checked only for its size, since z is not tied to the frame's pixels.
    EXPECT_LT(std::abs(face.landmarks[i].z), 0.2f);
  }
  EXPECT_TRUE(insideContour(face, kFirstEyeContour, kFirstIrisCentre, rgb));
  EXPECT_TRUE(insideContour(face, kSecondEyeContour, kSecondIrisCentre, rgb));
  // The face of this portrait: nose tip near (224, 130), upright eyes.
  const cv::Point2f nose = pixel(face.landmarks[1], rgb);
  EXPECT_NEAR(nose.x, 224, 10);
  EXPECT_NEAR(nose.y, 130, 10);
  // Point 33 lies left of point 263 in the picture, as in an upright, unmirrored reading of the
  // face.
  EXPECT_LT(pixel(face.landmarks[33], rgb).x, pixel(face.landmarks[263], rgb).x);
  // Each iris ring surrounds its centre.
  for (int centre : {kFirstIrisCentre, kSecondIrisCentre}) {
    cv::Point2f mean(0, 0);
    // The four points after each iris centre form its ring; weighting each by 0.25 gives their
    // mean, which must lie within 2 px of the centre.
    for (int k = 1; k < 5; ++k) mean += pixel(face.landmarks[centre + k], rgb) * 0.25f;
    EXPECT_LT(cv::norm(mean - pixel(face.landmarks[centre], rgb)), 2.0);
  }
}

// A camera's BGRA frame is read as it is; the landmarks are exactly those of
// its RGB copy, in both modes. One pair of landmarkers per mode reads every
// frame twice: both of a pair get the same calls, so whatever one of them
// detects or tracks the other must match.
TEST(FaceLandmarkerTest, BgraFrameGivesTheLandmarksOfItsRgbCopy) {
  const auto frames = testing::referenceFrames();
  for (RunningMode mode : {IMAGE, VIDEO}) {
    SCOPED_TRACE(mode == IMAGE ? "image mode" : "video mode");
    auto fromRgb = create(mode);
    auto fromBgra = create(mode);
    ASSERT_NE(fromRgb, nullptr);
    ASSERT_NE(fromBgra, nullptr);
    int64_t t = 0;
    for (const auto& frame : frames) {
      SCOPED_TRACE(frame.name);
      cv::Mat bgra;
      // The BGRA copy takes its own 4-byte-per-pixel buffer; the wrapped image keeps the RGB
      // frame's width and height and swaps only the format and the buffer pointer.
      cv::cvtColor(frame.rgb, bgra, cv::COLOR_RGB2BGRA);
      MpImage asBgra = asImage(frame.rgb);
      asBgra.image_frame.format = MP_IMAGE_FORMAT_SBGRA;
      asBgra.image_frame.image_buffer = bgra.data;
      const MpImage rgb = asImage(frame.rgb);
      // Two calls per frame on the same, strictly increasing clock let video mode run a detection
      // and then a tracked call for each picture; image mode ignores t.
      for (int call = 0; call < 2; ++call, ++t) {
        Result a, b;
        ASSERT_EQ(mode == IMAGE ? face_landmarker_detect_image(fromRgb.get(), &rgb, &a, nullptr)
                                : face_landmarker_detect_for_video(fromRgb.get(), &rgb, t, &a, nullptr),
                  0);
        ASSERT_EQ(mode == IMAGE ? face_landmarker_detect_image(fromBgra.get(), &asBgra, &b, nullptr)
                                : face_landmarker_detect_for_video(fromBgra.get(), &asBgra, t, &b, nullptr),
                  0);
        ASSERT_EQ(a.r.face_landmarks_count, 1u);
        ASSERT_EQ(b.r.face_landmarks_count, 1u);
        for (uint32_t i = 0; i < a.r.face_landmarks[0].landmarks_count; ++i) {
          const NormalizedLandmark& p = a.r.face_landmarks[0].landmarks[i];
          const NormalizedLandmark& q = b.r.face_landmarks[0].landmarks[i];
          // Exact equality, not a tolerance: both formats must give the networks bitwise the same
          // input.
          ASSERT_EQ(p.x, q.x) << i;
          ASSERT_EQ(p.y, q.y) << i;
          ASSERT_EQ(p.z, q.z) << i;
        }
      }
    }
  }
}

// The converter records which mesh point each lip and eye contour point
// refines; on the portrait every refined point must lie next to the mesh's
// own estimate of that point (a wrong record puts them far apart).
TEST(FaceLandmarkerTest, ContourRefinementsReplaceTheirOwnMeshPoints) {
  const cv::Mat rgb = portraitRgb();
  auto landmarker = create(IMAGE);
  ASSERT_NE(landmarker, nullptr);
  const MpImage image = asImage(rgb);
  Result result;
  ASSERT_EQ(face_landmarker_detect_image(landmarker.get(), &image, &result, nullptr), 0);
  ASSERT_EQ(result.r.face_landmarks_count, 1u);
  // The network's raw outputs of that call, in 192 x 192 crop pixels.
  OnnxNetwork& net = landmarker->core->landmarkNetwork();
  // Output 0 holds three floats per mesh point (x, y, z); only x and y are compared below.
  const float* mesh = net.output(0);
  struct Case {
    const char* output;
    size_t index;
    size_t points;
  };
  // Output index and point count of each refinement; each output holds two floats per point, as
  // the size check below requires.
  const Case kCases[] = {{"output_lips", 4, 80}, {"output_left_eye", 5, 71}, {"output_right_eye", 6, 71}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    // The record is a comma-separated list of mesh indices, one per contour point and in the same
    // order.
    const auto record = net.metadata(std::string("orvant.refines.") + c.output);
    ASSERT_TRUE(record.has_value());
    std::vector<int> targets;
    std::stringstream in(*record);
    // std::stoi throws on an item that is not a number, and gtest reports that as a failure of
    // this test.
    for (std::string item; std::getline(in, item, ',');) targets.push_back(std::stoi(item));
    ASSERT_EQ(targets.size(), c.points);
    ASSERT_EQ(net.outputSize(c.index), 2 * c.points);
    const float* contour = net.output(c.index);
    double sum = 0, worst = 0;
    for (size_t k = 0; k < c.points; ++k) {
      ASSERT_GE(targets[k], 0);
      ASSERT_LT(targets[k], kMeshCount);
      // For example, a contour point at (100, 80) and its mesh point at (101, 80) are 1 crop pixel
      // apart.
      const double d = std::hypot(contour[2 * k] - mesh[3 * targets[k]], contour[2 * k + 1] - mesh[3 * targets[k] + 1]);
      sum += d;
      worst = std::max(worst, d);
    }
    // The mean must stay under 1.5 crop pixels and no single point may lie 5 or more away.
    EXPECT_LT(sum / c.points, 1.5);
    EXPECT_LT(worst, 5.0);
  }
}

TEST(FaceLandmarkerTest, FindsAtMostNumFacesFaces) {
  // Two copies of the portrait's head side by side.
  const cv::Mat head = portraitRgb()(cv::Rect(97, 0, 256, 256));
  cv::Mat pair;
  cv::hconcat(head, head, pair);
  const MpImage image = asImage(pair);
  struct Case {
    const char* name;
    RunningMode mode;
    int numFaces;
    uint32_t faces;
    int64_t detectorRuns;  // after three frames
  };
  // Expected counts after three frames: image mode runs the detector each time; video mode that
  // finds all it wants tracks after its first detection, while one still short of its wanted count
  // goes on detecting every frame.
  const Case kCases[] = {
      {"image, one face wanted", IMAGE, 1, 1, 3},
      {"image, two faces wanted", IMAGE, 2, 2, 3},
      {"image, three faces wanted", IMAGE, 3, 2, 3},
      {"video, two faces tracked", VIDEO, 2, 2, 1},
      // Fewer faces than wanted: the detector keeps looking on every frame.
      {"video, three faces wanted", VIDEO, 3, 2, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto landmarker = create(c.mode, bundlePath().string(), c.numFaces);
    ASSERT_NE(landmarker, nullptr);
    for (int64_t t = 0; t < 3; ++t) {
      Result result;
      char* error = nullptr;
      // In video mode the loop index doubles as the timestamp, 0, 1 and 2.
      const int code = c.mode == IMAGE ? face_landmarker_detect_image(landmarker.get(), &image, &result, &error)
                                       : face_landmarker_detect_for_video(landmarker.get(), &image, t, &result, &error);
      ASSERT_EQ(code, 0) << take(error);
      ASSERT_EQ(result.r.face_landmarks_count, c.faces);
      if (c.faces == 2) {
        // One face in each half.
        const float a = result.r.face_landmarks[0].landmarks[1].x, b = result.r.face_landmarks[1].landmarks[1].x;
        EXPECT_LT(std::min(a, b), 0.5f);
        EXPECT_GT(std::max(a, b), 0.5f);
      }
    }
    EXPECT_EQ(counters(landmarker.get()).detectorRuns, c.detectorRuns);
  }
}

TEST(FaceLandmarkerTest, FindsNoFaceInBlankOrNoiseFrames) {
  auto landmarker = create(IMAGE);
  ASSERT_NE(landmarker, nullptr);
  cv::Mat noise(480, 640, CV_8UC3);
  // A fixed seed keeps the noise frame the same on every run.
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  struct Case {
    const char* name;
    cv::Mat frame;
  };
  // The 1 x 1 frame sits at the lower size bound of the refusal texts, so it is accepted and
  // yields no face.
  const Case kCases[] = {
      {"black", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0))},
      {"grey", cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(128))},
      {"noise", noise},
      {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const MpImage image = asImage(c.frame);
    Result result;
    char* error = nullptr;
    EXPECT_EQ(face_landmarker_detect_image(landmarker.get(), &image, &result, &error), 0) << take(error);
    // A call that succeeds leaves the error pointer untouched at null.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(result.r.face_landmarks_count, 0u);
  }
}

TEST(FaceLandmarkerTest, ImageModeDetectsEveryFrame) {
  const cv::Mat rgb = portraitRgb();
  auto landmarker = create(IMAGE);
  ASSERT_NE(landmarker, nullptr);
  const MpImage image = asImage(rgb);
  for (int i = 0; i < 3; ++i) {
    Result result;
    ASSERT_EQ(face_landmarker_detect_image(landmarker.get(), &image, &result, nullptr), 0);
    EXPECT_EQ(result.r.face_landmarks_count, 1u);
  }
  // Three image calls, three detector runs: image mode carries no face from one call to the next.
  EXPECT_EQ(counters(landmarker.get()).detectorRuns, 3);
}

TEST(FaceLandmarkerTest, VideoModeTracksAMovingFaceWithOneDetection) {
  const cv::Mat portrait = portraitRgb();
  auto landmarker = create(VIDEO);
  ASSERT_NE(landmarker, nullptr);
  // Frame 0 is the portrait; the others are shifted and slightly turned.
  cv::Point2f firstNose, firstIris;
  // Frame k is shifted by (4k, 2k) px and turned by k degrees; the last frame, k = 11, is 44 px
  // right, 22 px down and 11 degrees turned.
  constexpr int kFrames = 12;
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    cv::Mat transform;
    const cv::Mat frame = moved(portrait, 4.0f * k, 2.0f * k, 1.0f * k, &transform);
    const MpImage image = asImage(frame);
    Result result;
    char* error = nullptr;
    // Timestamps 1000 + 33k rise by 33 ms per frame.
    ASSERT_EQ(face_landmarker_detect_for_video(landmarker.get(), &image, 1000 + 33 * k, &result, &error), 0)
        << take(error);
    ASSERT_EQ(result.r.face_landmarks_count, 1u);
    const NormalizedLandmarks& face = result.r.face_landmarks[0];
    ASSERT_EQ(face.landmarks_count, 478u);
    const cv::Point2f nose = pixel(face.landmarks[1], frame), iris = pixel(face.landmarks[468], frame);
    // Frame 0 has a zero shift and angle, so its transform is the identity and its nose and iris
    // serve as the reference for later frames.
    if (k == 0) {
      firstNose = nose;
      firstIris = iris;
      continue;
    }
    // The landmarks follow the motion of the picture.
    auto expected = [&](cv::Point2f p) {
      std::vector<cv::Point2f> out;
      cv::transform(std::vector<cv::Point2f>{p}, out, transform);
      return out[0];
    };
    EXPECT_LT(cv::norm(nose - expected(firstNose)), 3.0);
    EXPECT_LT(cv::norm(iris - expected(firstIris)), 3.0);
    EXPECT_TRUE(insideContour(face, kFirstEyeContour, kFirstIrisCentre, frame));
  }
  // One detection and twelve landmark runs: tracking carried the face through every moved frame.
  EXPECT_EQ(counters(landmarker.get()).detectorRuns, 1);
  EXPECT_EQ(counters(landmarker.get()).landmarkRuns, kFrames);
}

// A face that holds still must give still landmarks in video mode once its
// reading region has settled, also after it moved; image mode, which reads
// every frame with the detector's region, gives nearly the same.
TEST(FaceLandmarkerTest, VideoModeSettlesOnAStillFace) {
  const cv::Mat portrait = portraitRgb();
  cv::Mat webcam;
  for (const auto& f : testing::referenceFrames()) {
    // The webcam frame is the reference frame of that name.
    if (f.name == "webcam") webcam = f.rgb;
  }
  ASSERT_FALSE(webcam.empty());
  struct Case {
    const char* name;
    const cv::Mat* frame;
    int movingFrames;  // frames shifted by 3 px each before the face stops
  };
  const Case kCases[] = {
      {"portrait, still from the start", &portrait, 0},
      {"webcam frame, still from the start", &webcam, 0},
      {"portrait, still after moving", &portrait, 6},
  };
  // The region halves its distance to where it settles every frame or so.
  constexpr int kSettlingFrames = 20;
  constexpr int kStillFrames = 40;
  // Image mode keeps nothing from one call to the next, so one landmarker
  // serves every case.
  auto still = create(IMAGE);
  ASSERT_NE(still, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto video = create(VIDEO);
    ASSERT_NE(video, nullptr);
    int64_t t = 0;
    cv::Mat transform;
    cv::Mat frame;
    // The loop runs movingFrames + 1 times, the first unmoved; with 6 moving frames the last
    // offset is (18, 9) px.
    for (int k = 0; k <= c.movingFrames; ++k) {
      frame = moved(*c.frame, 3.0f * k, 1.5f * k, 0, &transform);
      const MpImage image = asImage(frame);
      Result result;
      ASSERT_EQ(face_landmarker_detect_for_video(video.get(), &image, t++, &result, nullptr), 0);
      ASSERT_EQ(result.r.face_landmarks_count, 1u);
    }
    // Every later call sees the very same pixels: the last frame of the motion.
    const MpImage image = asImage(frame);
    std::vector<cv::Point2f> previous;
    double largestStep = 0;
    // Sixty calls; steps are counted only from call 21 on, against the call before it, which
    // leaves the first 20 calls to settle.
    for (int k = 0; k < kSettlingFrames + kStillFrames; ++k) {
      Result result;
      ASSERT_EQ(face_landmarker_detect_for_video(video.get(), &image, t++, &result, nullptr), 0);
      ASSERT_EQ(result.r.face_landmarks_count, 1u);
      const NormalizedLandmarks& face = result.r.face_landmarks[0];
      std::vector<cv::Point2f> points;
      for (uint32_t i = 0; i < face.landmarks_count; ++i) points.push_back(pixel(face.landmarks[i], frame));
      // Having `k > kSettlingFrames` in the loop condition skips the comparison entirely while the
      // region is still settling, including the first call, when `previous` is empty.
      for (size_t i = 0; k > kSettlingFrames && i < previous.size(); ++i) {
        largestStep = std::max(largestStep, cv::norm(points[i] - previous[i]));
      }
      previous = std::move(points);
    }
    // A still face must move no landmark by more than 0.01 px between two calls once settled.
    EXPECT_LE(largestStep, 0.01) << "pixels a landmark moved between two frames of a still face";
    Result result;
    ASSERT_EQ(face_landmarker_detect_image(still.get(), &image, &result, nullptr), 0);
    ASSERT_EQ(result.r.face_landmarks_count, 1u);
    double fromImageMode = 0;
    // Iris centres and nose tip only; `previous` holds the last video reading indexed by landmark
    // number, so index i of it is landmark i.
    for (int i : {kFirstIrisCentre, kSecondIrisCentre, 1}) {
      fromImageMode = std::max(fromImageMode, cv::norm(pixel(result.r.face_landmarks[0].landmarks[i], frame) -
                                                       previous[static_cast<size_t>(i)]));
    }
    // The settled region is the one around the face's own landmarks, not the
    // detector's, so the two readings differ by a few pixels at most.
    EXPECT_LE(fromImageMode, 6.0);
  }
}

// Streams of one still face that differ only in camera noise settle on the
// same landmarks: no stream keeps an offset of its own from the region it
// happened to start with (the detector's box on its first, noisy frame).
TEST(FaceLandmarkerTest, StillFaceStreamsAgreeWhateverTheirNoise) {
  cv::Mat webcam;
  for (const auto& f : testing::referenceFrames()) {
    if (f.name == "webcam") webcam = f.rgb;
  }
  ASSERT_FALSE(webcam.empty());
  constexpr int kStreams = 4;
  constexpr int kFrames = 40;
  constexpr int kAveraged = 20;  // the last frames of each stream
  const int kPoints[] = {kFirstIrisCentre, kSecondIrisCentre, 33, 133, 362, 263, 1};
  // Camera noise: every frame adds a window of one larger field of Gaussian
  // noise, at a place drawn for that frame, so each pixel's noise changes
  // from frame to frame and from stream to stream. Drawing a fresh field of
  // this size for every frame would take most of the test's time.
  constexpr int kNoiseMargin = 64;
  // Signed 16-bit samples let the noise darken as well as brighten; the field is 64 px larger in
  // each dimension than the frame.
  cv::Mat noiseField(webcam.rows + kNoiseMargin, webcam.cols + kNoiseMargin, CV_16SC3);
  // Mean 0, standard deviation 2.5; seed 99 gives every stream the same field, and only the
  // per-stream seeds below change where each frame's window sits.
  cv::RNG(99).fill(noiseField, cv::RNG::NORMAL, 0, 2.5);
  cv::Mat frame;
  std::vector<std::vector<cv::Point2f>> means;
  for (int stream = 0; stream < kStreams; ++stream) {
    SCOPED_TRACE(stream);
    auto video = create(VIDEO);
    ASSERT_NE(video, nullptr);
    cv::RNG rng(100 + stream);
    std::vector<cv::Point2f> sum(std::size(kPoints));
    for (int k = 0; k < kFrames; ++k) {
      // uniform(0, 64) gives an offset from 0 to 63, so even the last window, offset 63, still
      // ends inside the field of frame size + 64.
      const cv::Rect window(rng.uniform(0, kNoiseMargin), rng.uniform(0, kNoiseMargin), webcam.cols, webcam.rows);
      // Adding 8-bit pixels to 16-bit noise with an 8-bit output type saturates each sum into
      // 0..255.
      cv::add(webcam, noiseField(window), frame, cv::noArray(), CV_8UC3);
      const MpImage image = asImage(frame);
      Result result;
      ASSERT_EQ(face_landmarker_detect_for_video(video.get(), &image, k, &result, nullptr), 0);
      ASSERT_EQ(result.r.face_landmarks_count, 1u);
      // Only the last 20 of the 40 frames count; dividing each reading by kAveraged makes `sum`
      // their mean.
      if (k < kFrames - kAveraged) continue;
      for (size_t i = 0; i < std::size(kPoints); ++i) {
        sum[i] += pixel(result.r.face_landmarks[0].landmarks[kPoints[i]], frame) / kAveraged;
      }
    }
    means.push_back(sum);
  }
  double largest = 0;
  for (int a = 0; a < kStreams; ++a) {
    for (int b = a + 1; b < kStreams; ++b) {
      // With four streams this compares six pairs over seven points each.
      for (size_t i = 0; i < std::size(kPoints); ++i) largest = std::max(largest, cv::norm(means[a][i] - means[b][i]));
    }
  }
  // The limit is 0.15 px between the means of any two streams.
  EXPECT_LE(largest, 0.15) << "pixels between two streams' mean landmark";
}

TEST(FaceLandmarkerTest, VideoModeDetectsAgainAfterTheFaceIsLost) {
  const cv::Mat portrait = portraitRgb();
  // The blank frame has the portrait's size, so only its content differs and no restart on a new
  // size is involved.
  const cv::Mat blank(portrait.size(), CV_8UC3, cv::Scalar::all(0));
  // Cloned so the 400 x 400 crop has a continuous buffer of its own; its new size forces a fresh
  // detection.
  const cv::Mat smaller = portrait(cv::Rect(25, 0, 400, 400)).clone();
  auto landmarker = create(VIDEO);
  ASSERT_NE(landmarker, nullptr);
  struct Step {
    const cv::Mat* frame;
    uint32_t faces;
    int64_t detectorRuns;
  };
  // Face found (detects), tracked (no detection), lost on the blank frame
  // (the tracked region fails, the detector finds nothing), found again; a
  // frame of another size starts over with the detector.
  const Step kSteps[] = {{&portrait, 1, 1}, {&portrait, 1, 1}, {&blank, 0, 2},   {&blank, 0, 3},
                         {&portrait, 1, 4}, {&portrait, 1, 4}, {&smaller, 1, 5}, {&smaller, 1, 5}};
  int64_t t = 0;
  // Timestamps 0 to 7, one per step; the detector run counts in the steps are running totals.
  for (const Step& s : kSteps) {
    SCOPED_TRACE(t);
    const MpImage image = asImage(*s.frame);
    Result result;
    ASSERT_EQ(face_landmarker_detect_for_video(landmarker.get(), &image, t++, &result, nullptr), 0);
    EXPECT_EQ(result.r.face_landmarks_count, s.faces);
    EXPECT_EQ(counters(landmarker.get()).detectorRuns, s.detectorRuns);
  }
}

TEST(FaceLandmarkerTest, VideoTimestampsMustIncreaseStrictly) {
  const cv::Mat portrait = portraitRgb();
  auto landmarker = create(VIDEO);
  ASSERT_NE(landmarker, nullptr);
  const MpImage image = asImage(portrait);
  {
    Result result;
    // This call at 100 ms sets the clock that the refused calls are measured against.
    ASSERT_EQ(face_landmarker_detect_for_video(landmarker.get(), &image, 100, &result, nullptr), 0);
  }
  struct Case {
    const char* name;
    int64_t timestamp;
    const char* text;
  };
  const Case kCases[] = {
      {"same", 100, "video timestamps must increase strictly: 100 ms follows 100 ms"},
      {"earlier", 50, "video timestamps must increase strictly: 50 ms follows 100 ms"},
      {"negative", -1, "video timestamps must increase strictly: -1 ms follows 100 ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result result;
    char* error = nullptr;
    // A refused call returns non-zero and leaves the result zeroed, with a null array.
    EXPECT_NE(face_landmarker_detect_for_video(landmarker.get(), &image, c.timestamp, &result, &error), 0);
    EXPECT_EQ(take(error), c.text);
    EXPECT_EQ(result.r.face_landmarks_count, 0u);
    EXPECT_EQ(result.r.face_landmarks, nullptr);
  }
  // Still usable, and the refused calls did not move the clock.
  Result result;
  char* error = nullptr;
  // 101 is accepted, so the refused 100, 50 and -1 did not move the clock; any value above 100
  // would do.
  ASSERT_EQ(face_landmarker_detect_for_video(landmarker.get(), &image, 101, &result, &error), 0) << take(error);
  EXPECT_EQ(result.r.face_landmarks_count, 1u);
}

TEST(FaceLandmarkerTest, RefusesCallsThatDoNotFitTheLandmarker) {
  const cv::Mat portrait = portraitRgb();
  auto video = create(VIDEO);
  auto still = create(IMAGE);
  ASSERT_NE(video, nullptr);
  ASSERT_NE(still, nullptr);
  const MpImage good = asImage(portrait);
  // Each faulty image differs from the good one in exactly one field, so each refusal text can
  // name one cause.
  MpImage wrongFormat = good;
  wrongFormat.image_frame.format = MP_IMAGE_FORMAT_UNKNOWN;
  MpImage wrongType = good;
  wrongType.type = MP_IMAGE_TYPE_UNKNOWN;
  MpImage noPixels = good;
  noPixels.image_frame.image_buffer = nullptr;
  MpImage empty = good;
  empty.image_frame.width = 0;
  MpImage huge = good;
  // A height of 100000 exceeds the 16384 upper bound in the refusal text.
  huge.image_frame.height = 100000;

  enum Call { kImage, kVideo };
  struct Case {
    const char* name;
    Call call;
    FaceLandmarker* landmarker;
    const MpImage* image;
    const char* text;
  };
  const Case kCases[] = {
      {"null landmarker, image", kImage, nullptr, &good, "face landmarker is null"},
      {"null landmarker, video", kVideo, nullptr, &good, "face landmarker is null"},
      {"image call in video mode", kImage, video.get(), &good, "detect_image needs a landmarker in image mode"},
      {"video call in image mode", kVideo, still.get(), &good, "detect_for_video needs a landmarker in video mode"},
      {"null image", kImage, still.get(), nullptr, "image is null"},
      {"wrong format", kImage, still.get(), &wrongFormat, "image must be an image frame in SRGB or SBGRA format"},
      {"wrong type", kVideo, video.get(), &wrongType, "image must be an image frame in SRGB or SBGRA format"},
      {"no pixels", kImage, still.get(), &noPixels, "image pixels are null"},
      {"empty", kVideo, video.get(), &empty, "image size 0x512 is outside 1x1..16384x16384"},
      {"huge", kImage, still.get(), &huge, "image size 512x100000 is outside 1x1..16384x16384"},
  };
  // Video calls take rising timestamps even when refused, so no timestamp is used twice.
  int64_t t = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result result;
    char* error = nullptr;
    const int code = c.call == kImage ? face_landmarker_detect_image(c.landmarker, c.image, &result, &error)
                                      : face_landmarker_detect_for_video(c.landmarker, c.image, t++, &result, &error);
    EXPECT_NE(code, 0);
    EXPECT_EQ(take(error), c.text);
    EXPECT_EQ(result.r.face_landmarks_count, 0u);
  }
  // A null result pointer and a null error pointer are survived.
  EXPECT_NE(face_landmarker_detect_image(still.get(), &good, nullptr, nullptr), 0);
  EXPECT_NE(face_landmarker_detect_image(nullptr, &good, nullptr, nullptr), 0);
  // Both landmarkers still work after every refusal.
  Result a, b;
  // Both landmarkers still give a face after all those refusals.
  ASSERT_EQ(face_landmarker_detect_image(still.get(), &good, &a, nullptr), 0);
  EXPECT_EQ(a.r.face_landmarks_count, 1u);
  ASSERT_EQ(face_landmarker_detect_for_video(video.get(), &good, t++, &b, nullptr), 0);
  EXPECT_EQ(b.r.face_landmarks_count, 1u);
}

TEST(FaceLandmarkerTest, CloseAcceptsNullAndResultsCloseTwice) {
  // Closing a null landmarker counts as success.
  EXPECT_EQ(face_landmarker_close(nullptr, nullptr), 0);
  face_landmarker_close_result(nullptr);
  FaceLandmarkerResult result{};
  face_landmarker_close_result(&result);
  // Closing a zeroed result twice must work and leave its array pointer null.
  face_landmarker_close_result(&result);
  EXPECT_EQ(result.face_landmarks, nullptr);
}

TEST(FaceLandmarkerTest, RefusesUnsupportedOptions) {
  const std::string path = bundlePath().string();
  // Six bytes including the terminator; the buffer case passes a count of 5, and create refuses
  // any in-memory buffer.
  const char buffer[] = "model";
  struct Case {
    const char* name;
    void (*change)(FaceLandmarkerOptions&, const char*);
    const char* text;
  };
  const Case kCases[] = {
      {"blendshapes", [](FaceLandmarkerOptions& o, const char*) { o.output_face_blendshapes = true; },
       "face blendshapes are not supported"},
      {"matrices", [](FaceLandmarkerOptions& o, const char*) { o.output_facial_transformation_matrixes = true; },
       "facial transformation matrices are not supported"},
      {"callback",
       [](FaceLandmarkerOptions& o, const char*) {
         // A lambda without captures converts to the plain function pointer that the option field
         // holds.
         o.result_callback = [](FaceLandmarkerResult*, const void*, int64_t, char*) {};
       },
       "live stream mode and result callbacks are not supported"},
      {"live stream", [](FaceLandmarkerOptions& o, const char*) { o.running_mode = LIVE_STREAM; },
       "live stream mode and result callbacks are not supported"},
      {"unknown mode",
       [](FaceLandmarkerOptions& o, const char*) {
         // As a C caller may store it: any integer fits the field.
         const std::underlying_type_t<RunningMode> seven = 7;
         // The memcpy writes the integer into the field through its underlying type, so the sizes
         // match.
         std::memcpy(&o.running_mode, &seven, sizeof seven);
       },
       "unknown running mode 7"},
      {"model buffer",
       [](FaceLandmarkerOptions& o, const char* b) {
         o.base_options.model_asset_buffer = b;
         o.base_options.model_asset_buffer_count = 5;
       },
       "an in-memory model buffer is not supported: set base_options.model_asset_path"},
      {"no path", [](FaceLandmarkerOptions& o, const char*) { o.base_options.model_asset_path = nullptr; },
       "base_options.model_asset_path is not set"},
      {"empty path", [](FaceLandmarkerOptions& o, const char*) { o.base_options.model_asset_path = ""; },
       "base_options.model_asset_path is not set"},
      {"no faces", [](FaceLandmarkerOptions& o, const char*) { o.num_faces = 0; }, "num_faces must be at least 1"},
      {"detection confidence", [](FaceLandmarkerOptions& o, const char*) { o.min_face_detection_confidence = 1.5f; },
       "min_face_detection_confidence must lie in 0..1"},
      {"presence confidence", [](FaceLandmarkerOptions& o, const char*) { o.min_face_presence_confidence = -0.1f; },
       "min_face_presence_confidence must lie in 0..1"},
      {"tracking confidence", [](FaceLandmarkerOptions& o, const char*) { o.min_tracking_confidence = NAN; },
       "min_tracking_confidence must lie in 0..1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from valid video options, so the single change it makes is the only reason
    // for refusal.
    FaceLandmarkerOptions options = defaultOptions(VIDEO, path);
    c.change(options, buffer);
    char* error = nullptr;
    LandmarkerPtr l(face_landmarker_create(&options, &error));
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(take(error), c.text);
  }
  char* error = nullptr;
  EXPECT_EQ(face_landmarker_create(nullptr, &error), nullptr);
  EXPECT_EQ(take(error), "face landmarker options are null");
  // Null options with a null error pointer must also return null without crashing.
  EXPECT_EQ(face_landmarker_create(nullptr, nullptr), nullptr);
}

// Bundles that are broken in one way each, written into a fresh folder.
class BrokenBundleTest : public ::testing::Test {
 protected:
  // A zip with the given entries (name, bytes), compressed unless `stored`.
  fs::path writeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                    bool stored = false) {
    const fs::path path = dir_ / name;
    // APPEND_STATUS_CREATE starts a new archive at the path.
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    for (const auto& [entry, bytes] : entries) {
      zip_fileinfo info{};
      // Method 0 stores the bytes as they are, Z_DEFLATED compresses them; zip64 is off since the
      // entries are small, and the zeroed file info gives each entry a zero date.
      EXPECT_EQ(zipOpenNewFileInZip64(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, stored ? 0 : Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, /*zip64=*/0),
                ZIP_OK);
      // The write call takes an unsigned length, so the byte count is cast.
      EXPECT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
      EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
    return path;
  }

  static std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary, so the zip's bytes come back unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ::orvant::test_support::TemporaryFolder folder_;
  // Declared after folder_, so folder_ is constructed first and the reference binds to the path of
  // an existing folder.
  const fs::path& dir_ = folder_.path();
};

TEST_F(BrokenBundleTest, CreateFailsWithTheReason) {
  const fs::path real = bundlePath();
  ASSERT_TRUE(fs::exists(real)) << real;
  const fs::path textFile = dir_ / "notes.task";
  // A text file under a .task name, to be refused as no zip archive.
  std::ofstream(textFile) << "not a zip archive\n";
  const fs::path truncated = dir_ / "truncated.task";
  {
    const std::string bytes = fileBytes(real);
    // The zip's central directory sits at the end of the file, so the first half alone is refused
    // as no zip archive.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const fs::path onlyReadme = writeZip("readme.task", {{"readme.txt", "hello"}});
  const fs::path garbage = writeZip("garbage.task", {{"face_detector.onnx", "garbage"},
                                                     {"face_landmarks_detector.onnx", "garbage"}});
  // The lookup wants the bare entry name, so a model under a folder prefix counts as missing.
  const fs::path nested = writeZip("nested.task", {{"models/face_detector.onnx", "x"}});
  // A stored entry whose bytes changed after its checksum was written.
  const fs::path damaged = writeZip("damaged.task", {{"face_detector.onnx", "original model bytes"}}, /*stored=*/true);
  {
    std::string bytes = fileBytes(damaged);
    // The stored entry keeps its bytes verbatim, so the text appears in the file; the entry names
    // do not contain "original", so the match lands on the entry's data.
    const size_t at = bytes.find("original");
    ASSERT_NE(at, std::string::npos);
    // Changing one letter's case leaves the stored checksum describing the old bytes.
    bytes[at] = 'O';
    // trunc rewrites the whole file with the altered bytes.
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
  }

  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Case kCases[] = {
      {"missing", dir_ / "absent.task", "face landmarker model bundle not found: " + (dir_ / "absent.task").string()},
      {"a folder", dir_, "face landmarker model bundle is not a file: " + dir_.string()},
      {"not a zip", textFile, "face landmarker model bundle is not a zip archive: " + textFile.string()},
      {"truncated", truncated, "face landmarker model bundle is not a zip archive: " + truncated.string()},
      {"no models", onlyReadme,
       "face landmarker model bundle " + onlyReadme.string() + ": face_detector.onnx is missing"},
      {"models only in a subfolder", nested,
       "face landmarker model bundle " + nested.string() + ": face_detector.onnx is missing"},
      {"damaged entry", damaged,
       "face landmarker model bundle " + damaged.string() + ": face_detector.onnx fails its checksum (damaged archive)"},
      {"models that are not ONNX", garbage, "cannot load face_detector.onnx: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.string();
    const FaceLandmarkerOptions options = defaultOptions(IMAGE, path);
    char* error = nullptr;
    LandmarkerPtr l(face_landmarker_create(&options, &error));
    EXPECT_EQ(l, nullptr);
    // StartsWith accepts the fixed texts and the runtime-dependent one alike.
    EXPECT_THAT(take(error), StartsWith(c.text));
  }
}

TEST_F(BrokenBundleTest, CreateFailsWhenOneModelIsMissingOrSwapped) {
  // Build bundles from the real models: one without the landmark network,
  // one with the two networks under each other's names.
  const std::string path = bundlePath().string();
  auto models = [&] {
    // Reads both networks out of the real bundle with minizip, to rebuild bundles from them.
    unzFile zip = unzOpen64(path.c_str());
    std::vector<std::string> out;
    for (const char* entry : {kDetectorEntry, kLandmarkEntry}) {
      // The final argument 1 makes the name lookup case-sensitive.
      EXPECT_EQ(unzLocateFile(zip, entry, 1), UNZ_OK);
      unz_file_info64 info{};
      unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
      // The buffer is sized from the uncompressed size in the entry's header.
      std::string bytes(info.uncompressed_size, '\0');
      unzOpenCurrentFile(zip);
      // One read call must deliver the entire entry.
      EXPECT_EQ(unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size())),
                static_cast<int>(bytes.size()));
      unzCloseCurrentFile(zip);
      out.push_back(std::move(bytes));
    }
    unzClose(zip);
    return out;
  }();
  const fs::path detectorOnly = writeZip("detector.task", {{kDetectorEntry, models[0]}});
  // Each network under the other's name: the detector entry now holds a network with a 192 x 192
  // input.
  const fs::path swapped = writeZip("swapped.task", {{kDetectorEntry, models[1]}, {kLandmarkEntry, models[0]}});
  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Case kCases[] = {
      {"landmark network missing", detectorOnly,
       "face landmarker model bundle " + detectorOnly.string() + ": face_landmarks_detector.onnx is missing"},
      {"networks swapped", swapped,
       "face_detector.onnx: input must be a float tensor [1, 128, 128, 3], the model has [1, 192, 192, 3]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.path.string();
    const FaceLandmarkerOptions options = defaultOptions(IMAGE, p);
    char* error = nullptr;
    LandmarkerPtr l(face_landmarker_create(&options, &error));
    EXPECT_EQ(l, nullptr);
    // Exact texts here, since neither reason comes from the ONNX runtime.
    EXPECT_EQ(take(error), c.text);
  }
}

}  // namespace
}  // namespace orvant::face_landmarker
