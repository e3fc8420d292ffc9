// Camera frames for the engine's end-to-end tests and benchmark: a 1920x1080
// BGRA frame holding the test portrait (astronaut.png from the setup cache)
// enlarged three times with the face in the middle, as a webcam sees a user at
// arm's length, and an all-black frame of the same size.
#ifndef ORVANT_ENGINE_APP_TESTS_PORTRAIT_FRAME_H_
#define ORVANT_ENGINE_APP_TESTS_PORTRAIT_FRAME_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/capture/pixel_buffer.h"

namespace orvant::testing {

inline constexpr int kFrameWidth = 1920;
inline constexpr int kFrameHeight = 1080;

inline std::filesystem::path portraitPath() {
  const char* cache = std::getenv("ORVANT_CACHE");
  return std::filesystem::path(cache != nullptr ? cache : "") / "test_images/astronaut.png";
}

inline std::shared_ptr<PixelBuffer> bgraFrameFrom(const cv::Mat& bgr) {
  auto buffer =
      std::make_shared<PixelBuffer>(kPixelFormat32BGRA, bgr.cols, bgr.rows, static_cast<size_t>(bgr.cols) * 4);
  cv::Mat view(bgr.rows, bgr.cols, CV_8UC4, buffer->mutableBytes(), buffer->bytesPerRow());
  cv::cvtColor(bgr, view, cv::COLOR_BGR2BGRA);
  return buffer;
}

// Throws std::runtime_error when the portrait is missing.
inline std::shared_ptr<PixelBuffer> portraitFrame() {
  cv::Mat portrait = cv::imread(portraitPath().string(), cv::IMREAD_COLOR);
  if (portrait.empty()) throw std::runtime_error(portraitPath().string() + " is missing: run scripts/setup");
  cv::resize(portrait, portrait, cv::Size(), 3.0, 3.0, cv::INTER_LINEAR);
  // The face lies at about 44 % across and 26 % down the portrait.
  const cv::Point offset(kFrameWidth / 2 - static_cast<int>(0.44 * portrait.cols),
                         kFrameHeight / 2 - static_cast<int>(0.26 * portrait.rows));
  const cv::Rect placed = cv::Rect(offset, portrait.size()) & cv::Rect(0, 0, kFrameWidth, kFrameHeight);
  cv::Mat bgr(kFrameHeight, kFrameWidth, CV_8UC3, cv::Scalar(120, 120, 120));
  portrait(placed - offset).copyTo(bgr(placed));
  return bgraFrameFrom(bgr);
}

inline std::shared_ptr<PixelBuffer> blankCameraFrame() {
  return bgraFrameFrom(cv::Mat(kFrameHeight, kFrameWidth, CV_8UC3, cv::Scalar(0, 0, 0)));
}

}  // namespace orvant::testing

#endif  // ORVANT_ENGINE_APP_TESTS_PORTRAIT_FRAME_H_
