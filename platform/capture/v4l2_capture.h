// Cameras on Linux: V4L2 device nodes read through OpenCV's video I/O.
//
// Discovery lists the nodes "videoN" of the device folder (normally /dev) that
// report the video-capture capability, in the order of N. Using a camera needs
// read and write access to its node: the system reports `denied` when nodes
// exist but none of them may be used, and opening a refused node throws a
// CaptureError marked `accessDenied`.
//
// A session opens its device when the input is added, asks for the configured
// frame size when the session starts (keeping the device's default when the
// device does not offer it), and runs a capture thread (threaded_capture.h)
// that grabs one frame after the other, the first one included, converts each
// once to a BGRA pixel buffer and hands it to the handler with the monotonic
// time of its arrival. The driver holds as few buffers as it allows, so frames
// that arrive while one is being converted are dropped rather than queued.
// When grabbing fails (the device went away) the thread ends and the session
// reports that it no longer runs.
//
// Thread: as CaptureSystem and CaptureSession.
#ifndef ORVANT_PLATFORM_CAPTURE_V4L2_CAPTURE_H_
#define ORVANT_PLATFORM_CAPTURE_V4L2_CAPTURE_H_

#include <filesystem>
#include <memory>

#include "platform/capture/capture_session.h"

namespace orvant {

std::shared_ptr<CaptureSystem> makeV4l2CaptureSystem(std::filesystem::path deviceFolder = "/dev");

}  // namespace orvant

#endif  // ORVANT_PLATFORM_CAPTURE_V4L2_CAPTURE_H_
