// The test camera: a capture system whose one device plays still images or a
// video file as camera frames, so that the engine's whole road can run on a
// machine without a camera. It is chosen only through the environment, by
// tests:
//
//   KELVO_TEST_CAMERA_SOURCE  image files separated by ":", played in order
//                             and over again; or one video file (what
//                             OpenCV reads through FFmpeg, or Motion JPEG
//                             AVI), played in a loop
//   KELVO_TEST_CAMERA_FPS     frames per second, 1 to 240 (default 30)
//   KELVO_TEST_CAMERA_LOG     optional file; one line is appended per frame
//                             delivered: "<frame number from 1> <index of
//                             the image in the list, or of the video frame>
//                             <capture time in nanoseconds on the monotonic
//                             clock>", so a test can tell when which picture
//                             was taken
//
// Frames keep the files' own size (the device offers no other). Opening the
// device reads the files; one that is neither an image nor a video makes
// `makeInput` throw a CaptureError naming it. Frames are paced on the capture
// thread from the session's start, each stamped with the monotonic time at
// which it is handed on.
//
// Thread: as CaptureSystem and CaptureSession.
#ifndef ORVANT_PLATFORM_CAPTURE_FILE_CAPTURE_H_
#define ORVANT_PLATFORM_CAPTURE_FILE_CAPTURE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture_session.h"

namespace orvant {

struct TestCameraSettings {
  std::vector<std::filesystem::path> files;
  double framesPerSecond = 30;
  std::filesystem::path logPath;  // empty: no log
};

// The settings from the three variables above; `files` is empty when
// KELVO_TEST_CAMERA_SOURCE is unset or empty. An unreadable or out-of-range
// frame rate keeps the default.
TestCameraSettings testCameraSettingsFromEnvironment();

std::shared_ptr<CaptureSystem> makeFileCaptureSystem(TestCameraSettings settings);

}  // namespace orvant

#endif  // ORVANT_PLATFORM_CAPTURE_FILE_CAPTURE_H_
