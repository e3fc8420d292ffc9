#include "vision/vision_context.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/gaze_preprocess.h"

namespace orvant {
namespace {

constexpr const char* kInvalidCreateText = "invalid model path or running mode";
constexpr const char* kUnknownErrorText = "unknown vision error";
constexpr const char* kInvalidBgraText = "invalid BGRA frame or vision context";
constexpr const char* kInvalidRgbText = "invalid RGB frame or landmark array";
constexpr const char* kNullOutputText = "one or more output tensors are null";

constexpr int32_t kImageMode = 1;
constexpr int32_t kVideoMode = 2;
constexpr float kConfidence = 0.5f;

// Writes a landmarker's error message (or the fallback text when it gave none)
// and releases it.
void reportLandmarkerError(char* message, char* errorBuffer, std::size_t errorBufferSize) {
  writeErrorText(errorBuffer, errorBufferSize,
                 message != nullptr && message[0] != '\0' ? message : kUnknownErrorText);
  std::free(message);
}

// Called inside a catch block: writes the message of the exception in flight.
int32_t reportCurrentException(char* errorBuffer, std::size_t errorBufferSize) noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    const char* what = error.what();
    writeErrorText(errorBuffer, errorBufferSize, what != nullptr && what[0] != '\0' ? what : kUnknownErrorText);
  } catch (...) {
    writeErrorText(errorBuffer, errorBufferSize, kUnknownErrorText);
  }
  return VP_STATUS_INTERNAL_ERROR;
}

// Releases a detect call's result on every path out of processBgra.
class ResultGuard {
 public:
  ResultGuard(const LandmarkerCalls& calls, FaceLandmarkerResult& result) : calls_(calls), result_(result) {}
  ~ResultGuard() { calls_.closeResult(&result_); }
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;

 private:
  const LandmarkerCalls& calls_;
  FaceLandmarkerResult& result_;
};

}  // namespace

VisionContext* createVisionContext(const LandmarkerCalls& calls, const char* modelPath, int32_t runningMode,
                                   char* errorBuffer, std::size_t errorBufferSize) noexcept {
  if (modelPath == nullptr || (runningMode != kImageMode && runningMode != kVideoMode)) {
    writeErrorText(errorBuffer, errorBufferSize, kInvalidCreateText);
    return nullptr;
  }
  FaceLandmarkerOptions options{};
  options.base_options.model_asset_buffer = nullptr;
  options.base_options.model_asset_buffer_count = 0;
  options.base_options.model_asset_path = modelPath;
  options.running_mode = runningMode == kVideoMode ? VIDEO : IMAGE;
  options.num_faces = 1;
  options.min_face_detection_confidence = kConfidence;
  options.min_face_presence_confidence = kConfidence;
  options.min_tracking_confidence = kConfidence;
  options.output_face_blendshapes = false;
  options.output_facial_transformation_matrixes = false;
  options.result_callback = nullptr;

  try {
    // OpenCV's own work here (frame conversion, crops, pose) is a fraction of
    // a millisecond per frame: spreading it over every core costs more CPU in
    // total and wakes all cores at the camera's rate, for a tracker that runs
    // in the background. One thread, the caller's.
    cv::setNumThreads(1);
    char* message = nullptr;
    FaceLandmarker* landmarker = calls.create(&options, &message);
    if (landmarker == nullptr) {
      reportLandmarkerError(message, errorBuffer, errorBufferSize);
      return nullptr;
    }
    std::free(message);
    auto* context = new (std::nothrow) VisionContext{landmarker, runningMode, /*lastTimestamp=*/-1};
    if (context == nullptr) {
      char* closeMessage = nullptr;
      calls.close(landmarker, &closeMessage);
      std::free(closeMessage);
      throw std::bad_alloc();
    }
    return context;
  } catch (...) {
    reportCurrentException(errorBuffer, errorBufferSize);
    return nullptr;
  }
}

int32_t processBgra(const LandmarkerCalls& calls, VisionContext* context, const uint8_t* bgra, int32_t width,
                    int32_t height, int32_t bytesPerRow, int64_t timestampMs, float* leftEye, float* rightEye,
                    float* faceGrid, float* landmarks, float* contexts, float* rawLandmarks, char* errorBuffer,
                    std::size_t errorBufferSize) noexcept {
  if (context == nullptr || height < 1 || width < 1 || bgra == nullptr || context->landmarker == nullptr ||
      4 * static_cast<int64_t>(width) > bytesPerRow) {
    writeErrorText(errorBuffer, errorBufferSize, kInvalidBgraText);
    return VP_STATUS_INVALID_ARGUMENT;
  }
  if (leftEye == nullptr || rightEye == nullptr || faceGrid == nullptr || landmarks == nullptr ||
      contexts == nullptr) {
    writeErrorText(errorBuffer, errorBufferSize, kNullOutputText);
    return VP_STATUS_INVALID_ARGUMENT;
  }

  try {
    // The caller's frame is read in place. With rows of exactly 4 x width
    // bytes (what cameras deliver) the landmarker and the eye crops read it
    // as it is and convert only the regions they crop, which gives the same
    // pixels as converting the whole frame first; other strides get one
    // packed RGB copy.
    const cv::Mat frame(height, width, CV_8UC4, const_cast<uint8_t*>(bgra), static_cast<std::size_t>(bytesPerRow));
    cv::Mat pixels = frame;
    MpImage image{};
    image.type = MP_IMAGE_TYPE_IMAGE_FRAME;
    image.image_frame.format = MP_IMAGE_FORMAT_SBGRA;
    if (!frame.isContinuous()) {
      cv::cvtColor(frame, pixels, cv::COLOR_BGRA2RGB);
      image.image_frame.format = MP_IMAGE_FORMAT_SRGB;
    }
    image.image_frame.image_buffer = pixels.data;
    image.image_frame.width = width;
    image.image_frame.height = height;

    FaceLandmarkerResult result{};
    ResultGuard releaseResult(calls, result);
    char* message = nullptr;
    int status;
    if (context->runningMode == kVideoMode) {
      // The landmarker needs strictly increasing timestamps; the stored value
      // advances before the call so that a failed call does not repeat it.
      const int64_t last = context->lastTimestamp;
      const int64_t next = last == std::numeric_limits<int64_t>::max() ? last : last + 1;
      context->lastTimestamp = std::max(timestampMs, next);
      status = calls.detectForVideo(context->landmarker, &image, context->lastTimestamp, &result, &message);
    } else {
      status = calls.detectImage(context->landmarker, &image, &result, &message);
    }
    if (status != 0) {
      reportLandmarkerError(message, errorBuffer, errorBufferSize);
      return VP_STATUS_INTERNAL_ERROR;
    }
    std::free(message);
    if (result.face_landmarks == nullptr || result.face_landmarks_count == 0) return VP_STATUS_NO_FACE;

    const NormalizedLandmarks& face = result.face_landmarks[0];
    std::vector<Point3> points;
    points.reserve(face.landmarks_count);
    for (uint32_t i = 0; i < face.landmarks_count; ++i) {
      const NormalizedLandmark& l = face.landmarks[i];
      points.push_back({l.x, l.y, l.z});
      if (rawLandmarks != nullptr && i < landmark::kRequiredCount) {
        rawLandmarks[3 * i] = l.x;
        rawLandmarks[3 * i + 1] = l.y;
        rawLandmarks[3 * i + 2] = l.z;
      }
    }
    return Preprocess(pixels, points, leftEye, rightEye, faceGrid, landmarks, contexts, errorBuffer,
                      errorBufferSize);
  } catch (...) {
    return reportCurrentException(errorBuffer, errorBufferSize);
  }
}

int32_t preprocessRgb(const uint8_t* rgb, int32_t width, int32_t height, int32_t bytesPerRow,
                      const float* landmarkXyz, std::size_t landmarkCount, float* leftEye, float* rightEye,
                      float* faceGrid, float* landmarks, float* contexts, char* errorBuffer,
                      std::size_t errorBufferSize) noexcept {
  if (height < 1 || width < 1 || rgb == nullptr || landmarkXyz == nullptr ||
      3 * static_cast<int64_t>(width) > bytesPerRow || landmarkCount < landmark::kRequiredCount) {
    writeErrorText(errorBuffer, errorBufferSize, kInvalidRgbText);
    return VP_STATUS_INVALID_ARGUMENT;
  }
  try {
    const cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(rgb), static_cast<std::size_t>(bytesPerRow));
    std::vector<Point3> points(landmarkCount);
    for (std::size_t i = 0; i < landmarkCount; ++i) {
      points[i] = {landmarkXyz[3 * i], landmarkXyz[3 * i + 1], landmarkXyz[3 * i + 2]};
    }
    return Preprocess(image, points, leftEye, rightEye, faceGrid, landmarks, contexts, errorBuffer,
                      errorBufferSize);
  } catch (...) {
    return reportCurrentException(errorBuffer, errorBufferSize);
  }
}

void destroyVisionContext(const LandmarkerCalls& calls, VisionContext* context) noexcept {
  if (context == nullptr) return;
  if (context->landmarker != nullptr) {
    char* message = nullptr;
    try {
      calls.close(context->landmarker, &message);
    } catch (...) {
      // Nothing to report to: destruction has no error channel.
    }
    std::free(message);
  }
  delete context;
}

}  // namespace orvant
