#include "platform/capture/threaded_capture.h"

#include <pthread.h>

#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "base/log_line.h"
#include "base/outside_text.h"

namespace orvant {

std::shared_ptr<PixelBuffer> bgraBufferFrom(const cv::Mat& image) {
  auto buffer =
      std::make_shared<PixelBuffer>(kPixelFormat32BGRA, image.cols, image.rows, static_cast<size_t>(image.cols) * 4);
  cv::Mat target(image.rows, image.cols, CV_8UC4, buffer->mutableBytes(), buffer->bytesPerRow());
  switch (image.channels()) {
    case 4:
      image.copyTo(target);
      break;
    case 1:
      cv::cvtColor(image, target, cv::COLOR_GRAY2BGRA);
      break;
    default:
      cv::cvtColor(image, target, cv::COLOR_BGR2BGRA);
      break;
  }
  return buffer;
}

ThreadedCaptureSession::ThreadedCaptureSession(std::unique_ptr<FrameReader> reader) : reader_(std::move(reader)) {}

ThreadedCaptureSession::~ThreadedCaptureSession() { stopRunning(); }

void ThreadedCaptureSession::setFrameSize(int width, int height) {
  width_ = width;
  height_ = height;
}

bool ThreadedCaptureSession::addInput(const CaptureDeviceInput& input) {
  if (reader_->isOpened()) return false;
  return reader_->open(input);
}

bool ThreadedCaptureSession::addOutput(SampleHandler handler, std::string queueLabel) {
  if (!reader_->isOpened() || handler_) return false;
  if (!reader_->prepareOutput()) return false;
  handler_ = std::move(handler);
  queueLabel_ = std::move(queueLabel);
  return true;
}

void ThreadedCaptureSession::startRunning() {
  if (running_ || thread_.joinable() || !reader_->isOpened() || !handler_) return;
  if (width_ > 0 && height_ > 0) reader_->askForFrameSize(width_, height_);
  {
    std::lock_guard<std::mutex> lock(firstMutex_);
    first_ = FirstFrame::pending;
  }
  stopRequested_ = false;
  running_ = true;
  thread_ = std::thread([this] { captureLoop(); });

  // A source that fails at once is reported as not running; one that is
  // slow to deliver its first frame keeps running and is left to the thread.
  std::unique_lock<std::mutex> lock(firstMutex_);
  firstCondition_.wait_for(lock, kFirstFrameWait, [this] { return first_ != FirstFrame::pending; });
  if (first_ == FirstFrame::failed) {
    lock.unlock();
    thread_.join();
  }
}

void ThreadedCaptureSession::stopRunning() {
  stopRequested_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
  reader_->close();
}

void ThreadedCaptureSession::settleFirstFrame(FirstFrame outcome) {
  std::lock_guard<std::mutex> lock(firstMutex_);
  if (first_ != FirstFrame::pending) return;
  first_ = outcome;
  firstCondition_.notify_all();
}

void ThreadedCaptureSession::captureLoop() {
  if (!queueLabel_.empty()) {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), queueLabel_.substr(0, 15).c_str());
  }
  // This is the capture thread's outermost frame: whatever the source, the
  // conversion or the handler throws ends delivery the way a failed read
  // does, so the owner sees a session that stopped, never a terminated
  // process.
  try {
    deliverFrames();
  } catch (const std::exception& error) {
    logCaptureFailure(error.what());
  } catch (...) {
    logCaptureFailure("unknown exception");
  }
  running_ = false;
  settleFirstFrame(FirstFrame::failed);
}

void ThreadedCaptureSession::deliverFrames() {
  cv::Mat image;
  SampleTime time;
  while (!stopRequested_) {
    if (!reader_->read(image, time)) return;
    if (image.empty()) continue;
    settleFirstFrame(FirstFrame::delivered);
    handler_(bgraBufferFrom(image), time);
  }
}

void ThreadedCaptureSession::logCaptureFailure(const char* text) const {
  // One write per line, so lines of other threads do not cut into it; the
  // text may carry a device's or a driver's words, hence the escaping.
  writeLogLine(/*prefix=*/"", "capture stopped on \"" + escapeOutsideText(queueLabel_) +
                                  "\": " + escapeOutsideText(text));
}

}  // namespace orvant
