/*
 * Implements the file-backed test camera. load decodes the configured files into Footage, and
 * FileFrameReader plays that footage at a fixed pace and can log each frame. FileCaptureSystem
 * exposes it as a single device whose sessions are ThreadedCaptureSession objects driving a
 * FileFrameReader. makeInput loads the files once, only to report an unplayable file as a
 * CaptureError, and the reader loads them again when the session opens it. The environment
 * variables are parsed here, and defaultCaptureSystem picks this system over the V4L2 one when the
 * source variable is non-empty.
 */
#include "platform/capture/file_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "platform/capture/threaded_capture.h"
#include "platform/capture/v4l2_capture.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Bounds for the frames-per-second variable; a value outside them is ignored.
constexpr double kMinFramesPerSecond = 1;
constexpr double kMaxFramesPerSecond = 240;

// The pictures a test camera plays: decoded still images, or one open video.
struct Footage {
  std::vector<cv::Mat> images;
  // Opened only when the list holds exactly one file and that file is not an image.
  cv::VideoCapture video;
  std::string error;  // why the files cannot be played; empty when they can
};

// Only FFmpeg and OpenCV's own MJPEG reader are asked: the other backends
// (GStreamer above all) load system plugins that probe devices on their own.
bool openVideo(const fs::path& file, cv::VideoCapture& video) {
  for (int backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
    if (video.open(file.string(), backend) && video.isOpened()) return true;
  }
  return false;
}

// Decodes every file as a colour image and tries a single non-image file as a video. On success
// either images is filled or video is open, and error is empty. On failure images is empty and
// error names the first file that failed; an image followed by a text file names the text file.
void load(const std::vector<fs::path>& files, Footage& footage) {
  footage.images.clear();
  footage.error.clear();
  if (files.empty()) {
    footage.error = "no test camera files";
    return;
  }
  for (const fs::path& file : files) {
    cv::Mat image = cv::imread(file.string(), cv::IMREAD_COLOR);
    if (!image.empty()) {
      footage.images.push_back(std::move(image));
      continue;
    }
    // With more than one file, a non-image is an error rather than a video.
    if (files.size() == 1 && openVideo(file, footage.video)) return;
    footage.images.clear();
    footage.error = "could not open test camera file " + file.string() + ": not an image or a video";
    return;
  }
}

class FileFrameReader : public FrameReader {
 public:
  explicit FileFrameReader(TestCameraSettings settings) : settings_(std::move(settings)) {}
  ~FileFrameReader() override { close(); }

  bool open(const CaptureDeviceInput&) override {
    load(settings_.files, footage_);
    opened_ = footage_.error.empty();
    return opened_;
  }
  bool isOpened() const override { return opened_; }
  bool prepareOutput() override {
    // Opened lazily, once, in append mode; the "e" flag is glibc's close-on-exec.
    if (!settings_.logPath.empty() && log_ == nullptr) log_ = std::fopen(settings_.logPath.c_str(), "ae");
    return true;
  }
  void askForFrameSize(int, int) override {}

  bool read(cv::Mat& image, SampleTime& time) override {
    if (!opened_) return false;
    // One period, e.g. 5 ms at 200 frames per second.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / settings_.framesPerSecond));
    const auto now = std::chrono::steady_clock::now();
    // next_ is when the current frame is due. It restarts at now for the first frame and whenever
    // the reader is more than one period late, so a stall is not followed by a run of frames with
    // no sleep.
    if (frameNumber_ == 0 || now > next_ + period) next_ = now;  // no burst after a stall
    std::this_thread::sleep_until(next_);
    next_ += period;

    size_t index = 0;
    if (footage_.video.isOpened()) {
      // At the end of the video the position is reset to frame 0 and read again; a second failure
      // ends delivery.
      if (!footage_.video.read(image)) {
        footage_.video.set(cv::CAP_PROP_POS_FRAMES, 0);
        videoIndex_ = 0;
        if (!footage_.video.read(image)) return false;
      }
      index = videoIndex_++;
    } else {
      // Stills cycle by frame count, e.g. two images give indexes 0, 1, 0, 1.
      index = frameNumber_ % footage_.images.size();
      image = footage_.images[index];
    }
    // Incremented before logging, so logged frame numbers start at 1.
    ++frameNumber_;
    // Stamped after the sleep and the decode, when the frame is handed on.
    time = {std::chrono::steady_clock::now().time_since_epoch(), /*valid=*/true};
    if (log_ != nullptr) {
      std::fprintf(log_, "%llu %zu %lld\n", static_cast<unsigned long long>(frameNumber_), index,
                   static_cast<long long>(std::chrono::nanoseconds(time.value).count()));
      std::fflush(log_);
    }
    return true;
  }

  // Also run by the destructor; a second call does nothing further because log_ is reset to null.
  void close() override {
    footage_.video.release();
    footage_.images.clear();
    opened_ = false;
    if (log_ != nullptr) std::fclose(log_);
    log_ = nullptr;
  }

 private:
  TestCameraSettings settings_;
  Footage footage_;
  bool opened_ = false;
  std::FILE* log_ = nullptr;
  uint64_t frameNumber_ = 0;
  size_t videoIndex_ = 0;
  std::chrono::steady_clock::time_point next_;
};

class FileCaptureSystem : public CaptureSystem {
 public:
  explicit FileCaptureSystem(TestCameraSettings settings) : settings_(std::move(settings)) {}

  CaptureAuthorization authorizationStatus() override { return CaptureAuthorization::authorized; }

  // The one device has number 0 and a path that is no real device node.
  std::vector<CaptureDevice> devices() override { return {{0, "test-camera", "Test camera"}}; }

  // Loads the files only to reject ones that cannot be played; the footage loaded here is
  // discarded.
  std::unique_ptr<CaptureDeviceInput> makeInput(const CaptureDevice& device) override {
    Footage footage;
    load(settings_.files, footage);
    if (!footage.error.empty()) throw CaptureError(footage.error, /*accessDenied=*/false);
    return std::make_unique<CaptureDeviceInput>(device);
  }

  std::unique_ptr<CaptureSession> makeSession() override {
    return std::make_unique<ThreadedCaptureSession>(std::make_unique<FileFrameReader>(settings_));
  }

 private:
  TestCameraSettings settings_;
};

}  // namespace

// Splits the source list at ":" and drops empty pieces: "/a.png::/b.png:" yields "/a.png" and
// "/b.png". The loop runs while begin is at most the length, so the last piece is read, and
// std::min turns npos into the end of the string.
TestCameraSettings testCameraSettingsFromEnvironment() {
  TestCameraSettings settings;
  const char* source = std::getenv("KELVO_TEST_CAMERA_SOURCE");
  if (source == nullptr || *source == '\0') return settings;
  const std::string list = source;
  size_t begin = 0;
  while (begin <= list.size()) {
    const size_t end = std::min(list.find(':', begin), list.size());
    if (end > begin) settings.files.emplace_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  if (const char* fps = std::getenv("KELVO_TEST_CAMERA_FPS"); fps != nullptr && *fps != '\0') {
    char* stop = nullptr;
    const double value = std::strtod(fps, &stop);
    // Accepted only when strtod consumed at least one character and the whole string, and the
    // value is in range. "12.5" is taken, while "fast", "0" and "1000" keep the default of 30.
    if (stop != fps && *stop == '\0' && value >= kMinFramesPerSecond && value <= kMaxFramesPerSecond) {
      settings.framesPerSecond = value;
    }
  }
  if (const char* log = std::getenv("KELVO_TEST_CAMERA_LOG"); log != nullptr && *log != '\0') settings.logPath = log;
  return settings;
}

std::shared_ptr<CaptureSystem> makeFileCaptureSystem(TestCameraSettings settings) {
  return std::make_shared<FileCaptureSystem>(std::move(settings));
}

std::shared_ptr<CaptureSystem> defaultCaptureSystem() {
  if (std::getenv("KELVO_TEST_CAMERA_SOURCE") != nullptr && *std::getenv("KELVO_TEST_CAMERA_SOURCE") != '\0') {
    return makeFileCaptureSystem(testCameraSettingsFromEnvironment());
  }
  return makeV4l2CaptureSystem();
}

}  // namespace orvant
