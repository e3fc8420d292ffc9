// brevix's only contact with the camera: it runs one capture session for the
// chosen device and keeps exactly one frame, the newest, with its number in the
// session (from 1) and its age in milliseconds since the session's first frame.
// There is no queue: a frame nobody took before the next one arrived is
// replaced.
//
// `start` makes sure a session runs (access, discovery, input, 1920x1080 when
// offered, BGRA output, start); every failure is thrown and leaves no session
// half-configured. `stop` stops and drops the session, forgets the frame and
// wakes every waiting reader. A session that stops running by itself stays
// stored but reads as not running; `start` then builds a new one.
//
// Starting never waits for the first frame: it arrives on the capture thread
// like every other one, so a slow camera cannot hold the main thread.
//
// Thread: frames arrive on the capture session's thread; `start`, `stop` and
// reading run on brevix's main thread. One lock guards the frame, its number
// and the session's first time stamp; the capture thread holds it only to swap
// the frame and wake readers, and nothing calls into the capture session while
// holding it.
#ifndef ORVANT_ENGINE_APP_CAMERA_FRAME_SOURCE_H_
#define ORVANT_ENGINE_APP_CAMERA_FRAME_SOURCE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/capture/capture_session.h"

namespace orvant {

// `what()` is the description.
class CameraFrameSourceError : public std::runtime_error {
 public:
  enum class Kind { deviceUnavailable, permissionDenied, cannotAddInput, cannotAddOutput, startFailed };

  // `cameraIndex` is the payload of `deviceUnavailable`.
  explicit CameraFrameSourceError(Kind kind, int64_t cameraIndex = 0);

  Kind kind() const { return kind_; }
  int64_t cameraIndex() const { return cameraIndex_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
  int64_t cameraIndex_;
};

class CameraFrameSource {
 public:
  // Names the capture thread that delivers the frames.
  static constexpr const char* kCaptureQueueLabel = "kelvo.gaze.camera.capture";

  struct Frame {
    std::shared_ptr<PixelBuffer> pixelBuffer;  // BGRA, held, never copied
    uint64_t sequence = 0;
    int64_t timestampMilliseconds = 0;
  };

  // The frame held under the source's lock. While a Reading exists no frame can
  // be stored; release it before working on the frame.
  class Reading {
   public:
    // The newest frame, or null when there is none.
    const Frame* latest() const { return source_->latest_ ? &*source_->latest_ : nullptr; }
    // Whether a session exists and runs.
    bool sessionRunning() const;
    // Waits until a frame arrives, `stop` is called or the deadline passes;
    // false when the deadline passed. May also return early for no reason, so
    // callers look at the frame again.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

   private:
    friend class CameraFrameSource;
    explicit Reading(CameraFrameSource& source) : source_(&source), lock_(source.mutex_) {}
    CameraFrameSource* source_;
    std::unique_lock<std::mutex> lock_;
  };

  // Opens nothing yet. `system` is the machine's cameras unless a test gives
  // its own.
  explicit CameraFrameSource(int64_t cameraIndex, std::shared_ptr<CaptureSystem> system = defaultCaptureSystem());
  ~CameraFrameSource();

  CameraFrameSource(const CameraFrameSource&) = delete;
  CameraFrameSource& operator=(const CameraFrameSource&) = delete;

  // Ensures a session runs; returns at once when one does. Throws
  // CameraFrameSourceError, or the capture system's CaptureError when the
  // device cannot be opened for another reason than refused access.
  void start();
  // Stops and drops the session, forgets the frame, wakes every reader. The
  // frame number and first time stamp keep their values until the next start.
  void stop();

  Reading read() { return Reading(*this); }

  int64_t cameraIndex() const { return cameraIndex_; }

 private:
  void didOutputSample(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime presentationTime);

  const int64_t cameraIndex_;
  std::shared_ptr<CaptureSystem> system_;

  std::mutex mutex_;
  std::condition_variable condition_;
  // Set and cleared on the main thread only; read there too.
  std::unique_ptr<CaptureSession> session_;
  // Guarded by mutex_.
  std::optional<Frame> latest_;
  uint64_t sequence_ = 0;
  std::optional<SampleTime> origin_;
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_CAMERA_FRAME_SOURCE_H_
