// A capture session that reads frames one after the other on a capture thread
// of its own, for sources that are read by blocking calls (V4L2 devices, the
// test camera's files).
//
// The source behind it is a `FrameReader`: it opens when the session's input
// is added and yields one BGR, BGRA or grey image per `read`. Starting the
// session starts the thread, which is named after the output's queue label
// (cut to the 15 characters a Linux thread name holds) and reads even the
// first frame: the caller waits at most `kFirstFrameWait` for it, so a source
// that fails at once reads as not running, while a slow one cannot hold the
// caller. When a read fails later (the device went away) the thread ends and
// the session reports that it no longer runs. An exception thrown by the
// reader, the conversion or the sample handler ends delivery the same way,
// after one line on standard error that names the queue and the failure.
//
// Thread: as CaptureSession; the reader is used on the capture thread only
// once the session has started.
#ifndef ORVANT_PLATFORM_CAPTURE_THREADED_CAPTURE_H_
#define ORVANT_PLATFORM_CAPTURE_THREADED_CAPTURE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/capture_session.h"

namespace cv {
class Mat;
}

namespace orvant {

class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Opens the source; false when it cannot be used.
  virtual bool open(const CaptureDeviceInput& input) = 0;
  virtual bool isOpened() const = 0;
  // False when the source cannot deliver frames that convert to BGRA.
  virtual bool prepareOutput() = 0;
  // Asks for frames of this size before reading starts; a source that does
  // not offer it keeps its own.
  virtual void askForFrameSize(int width, int height) = 0;
  // Blocks until the next frame; false when the source failed or ended.
  // `time` is when the frame was taken.
  virtual bool read(cv::Mat& image, SampleTime& time) = 0;
  virtual void close() = 0;
};

// Longest wait of `startRunning` for the outcome of the first read.
inline constexpr std::chrono::milliseconds kFirstFrameWait{250};

// Converts one image (BGR, BGRA or grey) into a new BGRA pixel buffer, in a
// single pass.
std::shared_ptr<PixelBuffer> bgraBufferFrom(const cv::Mat& image);

class ThreadedCaptureSession : public CaptureSession {
 public:
  explicit ThreadedCaptureSession(std::unique_ptr<FrameReader> reader);
  ~ThreadedCaptureSession() override;

  bool canSetFrameSize(int width, int height) const override { return width > 0 && height > 0; }
  void setFrameSize(int width, int height) override;
  bool addInput(const CaptureDeviceInput& input) override;
  bool addOutput(SampleHandler handler, std::string queueLabel) override;
  void startRunning() override;
  bool isRunning() const override { return running_; }
  void stopRunning() override;

 private:
  enum class FirstFrame { pending, delivered, failed };

  void captureLoop();
  void deliverFrames();
  void logCaptureFailure(const char* text) const;
  void settleFirstFrame(FirstFrame outcome);

  std::unique_ptr<FrameReader> reader_;
  SampleHandler handler_;
  std::string queueLabel_;
  int width_ = 0;
  int height_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;

  std::mutex firstMutex_;
  std::condition_variable firstCondition_;
  FirstFrame first_ = FirstFrame::pending;  // guarded by firstMutex_
};

}  // namespace orvant

#endif  // ORVANT_PLATFORM_CAPTURE_THREADED_CAPTURE_H_
