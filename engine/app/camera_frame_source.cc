/*
 * Runs one capture session for the configured camera index and keeps only the newest delivered
 * frame, under a mutex that readers hold through `Reading`. `start` checks access and the index,
 * builds the input and a new local session, clears the frame state under the lock, starts the
 * session, and only then stores it. The capture callback numbers each frame and measures its age
 * from the session's first time stamp. Readers wait on the condition variable, which both the
 * callback and `stop` notify.
 */
#include "engine/app/camera_frame_source.h"

#include <cmath>
#include <limits>
#include <utility>

namespace orvant {
namespace {

std::string describe(CameraFrameSourceError::Kind kind, int64_t cameraIndex) {
  switch (kind) {
    case CameraFrameSourceError::Kind::deviceUnavailable:
      return "Camera " + std::to_string(cameraIndex) + " is not available.";
    case CameraFrameSourceError::Kind::permissionDenied:
      return "Camera access is required. Give this user read and write access to the camera device "
             "(/dev/video*), for example through the video group, and start Orvant again.";
    case CameraFrameSourceError::Kind::cannotAddInput:
      return "AVFoundation could not add the selected camera.";
    case CameraFrameSourceError::Kind::cannotAddOutput:
      return "AVFoundation could not configure BGRA camera frames.";
    case CameraFrameSourceError::Kind::startFailed:
      return "AVFoundation did not start the camera session.";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

constexpr int kPreferredWidth = 1920;
constexpr int kPreferredHeight = 1080;

}  // namespace

CameraFrameSourceError::CameraFrameSourceError(Kind kind, int64_t cameraIndex)
    : std::runtime_error(describe(kind, cameraIndex)), kind_(kind), cameraIndex_(cameraIndex) {}

bool CameraFrameSource::Reading::sessionRunning() const {
  // Reading the running flag is a plain atomic load; it never waits on the
  // capture thread.
  return source_->session_ != nullptr && source_->session_->isRunning();
}

// `wait_until` releases the lock this Reading holds while it blocks and takes it again before
// returning, so `latest()` can be checked right after.
bool CameraFrameSource::Reading::waitUntil(std::chrono::steady_clock::time_point deadline) {
  return source_->condition_.wait_until(lock_, deadline) == std::cv_status::no_timeout;
}

CameraFrameSource::CameraFrameSource(int64_t cameraIndex, std::shared_ptr<CaptureSystem> system)
    : cameraIndex_(cameraIndex), system_(std::move(system)) {}

CameraFrameSource::~CameraFrameSource() { stop(); }

void CameraFrameSource::start() {
  using Kind = CameraFrameSourceError::Kind;
  // A running session returns here without touching the frame or its number. A stored session that
  // stopped by itself falls through and is rebuilt.
  if (session_ != nullptr && session_->isRunning()) return;

  if (system_->authorizationStatus() != CaptureAuthorization::authorized)
    throw CameraFrameSourceError(Kind::permissionDenied);

  const std::vector<CaptureDevice> devices = system_->devices();
  // A negative index or one past the list is refused with the index in the message; for example,
  // index 2 with two devices throws `deviceUnavailable`.
  if (cameraIndex_ < 0 || static_cast<uint64_t>(cameraIndex_) >= devices.size()) {
    throw CameraFrameSourceError(Kind::deviceUnavailable, cameraIndex_);
  }
  std::unique_ptr<CaptureDeviceInput> input;
  try {
    input = system_->makeInput(devices[static_cast<size_t>(cameraIndex_)]);
  } catch (const CaptureError& error) {
    // Only a refused-access error becomes `permissionDenied`; any other `CaptureError` is rethrown
    // unchanged.
    if (error.accessDenied()) throw CameraFrameSourceError(Kind::permissionDenied);
    throw;
  }

  // Until it runs, the new session is only local: a failure drops it and
  // leaves the stored one as it was.
  std::unique_ptr<CaptureSession> session = system_->makeSession();
  // The preferred size is set only when the session accepts it; otherwise the session keeps its
  // own size.
  if (session->canSetFrameSize(kPreferredWidth, kPreferredHeight)) {
    session->setFrameSize(kPreferredWidth, kPreferredHeight);
  }
  if (!session->addInput(*input)) throw CameraFrameSourceError(Kind::cannotAddInput);
  // The callback captures `this`; the destructor's `stop` stops the session before the source goes
  // away.
  const bool outputAdded = session->addOutput(
      [this](std::shared_ptr<PixelBuffer> imageBuffer, SampleTime time) {
        didOutputSample(std::move(imageBuffer), time);
      },
      kCaptureQueueLabel);
  if (!outputAdded) throw CameraFrameSourceError(Kind::cannotAddOutput);

  {
    // Cleared before `startRunning`, since frames may arrive as soon as it runs. The new session's
    // first frame then gets number 1 and becomes the new origin.
    std::lock_guard<std::mutex> lock(mutex_);
    latest_.reset();
    sequence_ = 0;
    origin_.reset();
  }
  session->startRunning();
  if (!session->isRunning()) {
    // The failed session is stopped before it is dropped by the throw.
    session->stopRunning();
    throw CameraFrameSourceError(Kind::startFailed);
  }
  // A stored session that stopped by itself is replaced; stop it properly so
  // its capture thread is gone before it is released.
  if (session_ != nullptr) session_->stopRunning();
  session_ = std::move(session);
}

void CameraFrameSource::stop() {
  if (session_ != nullptr) {
    session_->stopRunning();
    // Dropped only after `stopRunning` has returned.
    session_.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  latest_.reset();
  // Wakes every `waitUntil`; a woken reader then sees no frame.
  condition_.notify_all();
}

void CameraFrameSource::didOutputSample(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime presentationTime) {
  if (imageBuffer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first sample sets the origin, so the first frame's age is 0 ms.
  if (!origin_) origin_ = presentationTime;
  ++sequence_;
  double milliseconds = 0;
  // An invalid time on either side gives 0 ms. For example, an origin at 10.0 s and a sample at
  // 10.0334 s give 33.4 ms, stored as 33.
  if (presentationTime.valid && origin_->valid) {
    const double seconds = std::chrono::duration<double>(presentationTime.value - origin_->value).count();
    milliseconds = seconds * 1000.0;
  }
  // `!(x >= 0)` is also true for NaN, so NaN and negative ages become 0.
  if (!(milliseconds >= 0) || !std::isfinite(milliseconds)) milliseconds = 0;
  // Truncated toward zero; a value past the 64-bit range stays at its maximum.
  const int64_t truncated =
      milliseconds >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(milliseconds);
  // Overwrites any frame not yet taken; its number still counts.
  latest_ = Frame{std::move(imageBuffer), sequence_, truncated};
  condition_.notify_all();
}

}  // namespace orvant
