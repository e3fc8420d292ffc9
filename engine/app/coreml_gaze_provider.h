// Turns the camera's newest frame into one event of the raw gaze stream: a
// gaze sample, a "no_face" status or a "camera_wait" status.
//
// It owns the three parts of a live stream: the camera frame source, the
// vision library binding (one video-mode context) and the gaze model runner
// with its seven-frame window. A stream starts with the frame after the one the
// camera holds when streaming begins; each `nextEvent` handles at most one
// frame, always the newest, and waits at most about 0.5 s for it. A camera
// session that stopped running is restarted by the next `nextEvent`, which then
// answers "camera_wait". Gaze events are numbered from 1 for the provider's
// whole life, across streams and clients.
//
// Errors of the camera, the vision library and the model are thrown unchanged;
// a frame without a usable face is not an error.
//
// Thread: brevix's main thread, one call at a time; camera frames arrive on
// the capture thread and are read under the camera's lock.
#ifndef ORVANT_ENGINE_APP_COREML_GAZE_PROVIDER_H_
#define ORVANT_ENGINE_APP_COREML_GAZE_PROVIDER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/app/camera_frame_source.h"
#include "engine/app/native_vision.h"
#include "engine/app/streaming_gaze_provider.h"
#include "engine/core/coreml_gaze_runner.h"

namespace orvant {

class CoreMLGazeProvider : public StreamingGazeProvider {
 public:
  // How long `nextEvent` waits for a frame newer than the last one.
  static constexpr std::chrono::milliseconds kFrameWait{500};

  // Builds the camera source (nothing opened), then loads the vision library
  // and its landmarker, then both gaze models; their errors propagate.
  // `captureSystem` is the machine's cameras unless a test gives its own.
  CoreMLGazeProvider(int64_t cameraIndex, const std::filesystem::path& visionLibrary,
                     const std::filesystem::path& taskModel, const std::filesystem::path& encoder,
                     const std::filesystem::path& head,
                     std::shared_ptr<CaptureSystem> captureSystem = defaultCaptureSystem());

  void startCamera() override;
  void beginStreaming() override;
  nlohmann::json nextEvent() override;
  void endStreaming() override;
  void shutdown() override;

  // The label of the compute units the models run on.
  const std::string& computeUnitLabel() const { return runner_.computeUnitLabel(); }

 private:
  // Stops and starts the camera and gives the vision library a fresh stream.
  void restartCamera();
  // Marks the frame the camera holds now as already seen.
  void skipHeldFrame();

  CameraFrameSource camera_;
  NativeVision vision_;
  CoreMLGazeRunner runner_;
  uint64_t lastFrameSequence_ = 0;
  uint64_t gazeSequence_ = 0;
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_COREML_GAZE_PROVIDER_H_
