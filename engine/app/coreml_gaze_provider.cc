#include "engine/app/coreml_gaze_provider.h"

#include <utility>

#include "engine/app/gaze_protocol_state.h"

namespace orvant {
namespace {

nlohmann::json statusEvent(const char* state) { return {{"type", "status"}, {"state", state}}; }

}  // namespace

CoreMLGazeProvider::CoreMLGazeProvider(int64_t cameraIndex, const std::filesystem::path& visionLibrary,
                                       const std::filesystem::path& taskModel, const std::filesystem::path& encoder,
                                       const std::filesystem::path& head, std::shared_ptr<CaptureSystem> captureSystem)
    : camera_(cameraIndex, std::move(captureSystem)), vision_(visionLibrary, taskModel), runner_(encoder, head) {}

void CoreMLGazeProvider::startCamera() { camera_.start(); }

void CoreMLGazeProvider::restartCamera() {
  camera_.stop();
  camera_.start();
  // The new session's times start again at 0: the landmarker needs a new stream.
  vision_.reset();
}

void CoreMLGazeProvider::skipHeldFrame() {
  auto reading = camera_.read();
  lastFrameSequence_ = reading.latest() != nullptr ? reading.latest()->sequence : 0;
}

void CoreMLGazeProvider::beginStreaming() {
  if (!camera_.read().sessionRunning()) restartCamera();
  skipHeldFrame();
  runner_.reset();
}

nlohmann::json CoreMLGazeProvider::nextEvent() {
  if (!camera_.read().sessionRunning()) {
    restartCamera();
    skipHeldFrame();
    runner_.reset();
    return statusEvent("camera_wait");
  }

  std::shared_ptr<PixelBuffer> pixelBuffer;
  uint64_t sequence = 0;
  int64_t milliseconds = 0;
  {
    const auto deadline = std::chrono::steady_clock::now() + kFrameWait;
    auto reading = camera_.read();
    // Wait only while the frame held is one already processed; with no frame
    // at all (just after a start) the answer is "camera_wait" at once.
    while (reading.latest() != nullptr && reading.latest()->sequence == lastFrameSequence_ &&
           reading.sessionRunning()) {
      if (!reading.waitUntil(deadline)) break;
    }
    const CameraFrameSource::Frame* frame = reading.latest();
    if (frame == nullptr || frame->sequence == lastFrameSequence_) return statusEvent("camera_wait");
    // The frame keeps its own reference to the pixels, so they can be used
    // after the lock is released while the camera stores newer frames.
    pixelBuffer = frame->pixelBuffer;
    sequence = frame->sequence;
    milliseconds = frame->timestampMilliseconds;
  }
  lastFrameSequence_ = sequence;

  const std::optional<GazeFrameTensors> tensors = vision_.process(*pixelBuffer, milliseconds);
  if (!tensors) return statusEvent("no_face");
  const GazePrediction prediction = runner_.predict(*tensors);
  ++gazeSequence_;
  return {
      {"type", "gaze"},
      {"seq", gazeSequence_},
      {"source_t", secondsSince1970()},
      {"x", prediction.x},
      {"y", prediction.y},
      {"status", "tracking"},
      {"accuracy_px", nullptr},
      {"inference_ms", prediction.inferenceMilliseconds},
  };
}

void CoreMLGazeProvider::endStreaming() {
  runner_.reset();
  lastFrameSequence_ = 0;
}

void CoreMLGazeProvider::shutdown() {
  camera_.stop();
  runner_.reset();
  lastFrameSequence_ = 0;
}

}  // namespace orvant
