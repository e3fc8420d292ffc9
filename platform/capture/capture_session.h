// Camera capture behind a small interface of our own: the stand-in for the
// capture framework that brevix's camera frame source was designed against.
//
// A `CaptureSystem` answers whether the process may use cameras, lists the
// capture devices, opens one as an input and makes sessions. A
// `CaptureSession` is configured with one input and one BGRA output (late frames
// are always discarded), then started; it delivers each frame as a BGRA pixel
// buffer with a presentation time from a monotonic clock, on a capture thread of
// its own, named after the output's queue label. A session can stop running by
// itself (the device went away); it then reports `isRunning()` false and
// delivers nothing more.
//
// Three systems exist: the V4L2 one (v4l2_capture.h), the test camera that
// plays image or video files (file_capture.h) and a synthetic one that tests
// drive frame by frame (synthetic_capture.h).
//
// Thread: systems and sessions are configured, started and stopped from one
// thread; `isRunning` may be called from any thread; the sample handler runs on
// the session's capture thread.
#ifndef ORVANT_PLATFORM_CAPTURE_CAPTURE_SESSION_H_
#define ORVANT_PLATFORM_CAPTURE_CAPTURE_SESSION_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture/pixel_buffer.h"

namespace orvant {

enum class CaptureAuthorization { authorized, denied };

// One capture-capable device, as discovery lists it.
struct CaptureDevice {
  int number = 0;              // N of /dev/videoN
  std::filesystem::path path;  // the device node
  std::string name;            // the driver's card name
};

// Presentation time of a frame on the monotonic clock; `valid` false when the
// source could not time the frame.
struct SampleTime {
  std::chrono::nanoseconds value{0};
  bool valid = false;
};

// Receives each delivered frame. The pixel buffer may be null (a sample without
// an image); the handler then has nothing to keep.
using SampleHandler = std::function<void(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime presentationTime)>;

// A device that could not be opened. `accessDenied` when the system refused
// access to it; `what()` is the system's text.
class CaptureError : public std::runtime_error {
 public:
  CaptureError(std::string text, bool accessDenied)
      : std::runtime_error(std::move(text)), accessDenied_(accessDenied) {}
  bool accessDenied() const { return accessDenied_; }

 private:
  bool accessDenied_;
};

// An opened device, ready to be added to a session.
class CaptureDeviceInput {
 public:
  explicit CaptureDeviceInput(CaptureDevice device) : device_(std::move(device)) {}
  const CaptureDevice& device() const { return device_; }

 private:
  CaptureDevice device_;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;

  // Whether the session can ask its device for frames of this size.
  virtual bool canSetFrameSize(int width, int height) const = 0;
  // Frames of this size are asked for when the session starts; a device that
  // does not offer the size keeps its default.
  virtual void setFrameSize(int width, int height) = 0;
  // False when the device cannot be used by this session.
  virtual bool addInput(const CaptureDeviceInput& input) = 0;
  // The BGRA output; false when the device's frames cannot be delivered as BGRA.
  // `queueLabel` names the thread that delivers the frames.
  virtual bool addOutput(SampleHandler handler, std::string queueLabel) = 0;
  // Starts delivery; afterwards `isRunning` tells whether it worked.
  virtual void startRunning() = 0;
  virtual bool isRunning() const = 0;
  // Stops delivery; when it returns the handler is not called again.
  virtual void stopRunning() = 0;
};

class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;

  virtual CaptureAuthorization authorizationStatus() = 0;
  // Capture-capable devices, in the system's order.
  virtual std::vector<CaptureDevice> devices() = 0;
  // Throws CaptureError when the device cannot be opened.
  virtual std::unique_ptr<CaptureDeviceInput> makeInput(const CaptureDevice& device) = 0;
  virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

// The machine's cameras (V4L2 on Linux). For tests only, a non-empty
// KELVO_TEST_CAMERA_SOURCE replaces them with the test camera of
// file_capture.h, configured from the environment.
std::shared_ptr<CaptureSystem> defaultCaptureSystem();

}  // namespace orvant

#endif  // ORVANT_PLATFORM_CAPTURE_CAPTURE_SESSION_H_
