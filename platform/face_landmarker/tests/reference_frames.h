// The frames on which the landmark network's outputs are pinned by the
// reference fixture (tests/data/reference_landmarks.txt): the test portrait
// as it is, as a webcam frame (1920 x 1080, enlarged three times with the
// face in the middle) and moved and turned, so that the region the network
// reads is rotated.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace orvant::face_landmarker::testing {

struct ReferenceFrame {
  std::string name;
  cv::Mat rgb;  // tightly packed RGB
};

// Throws std::runtime_error when the portrait is missing from the cache.
inline std::vector<ReferenceFrame> referenceFrames() {
  const char* cache = std::getenv("ORVANT_CACHE");
  const std::filesystem::path file = std::filesystem::path(cache ? cache : "") / "test_images/astronaut.png";
  const cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot read " + file.string() + ": run scripts/setup");
  cv::Mat portrait;
  cv::cvtColor(bgr, portrait, cv::COLOR_BGR2RGB);

  cv::Mat large;
  cv::resize(portrait, large, cv::Size(), 3.0, 3.0, cv::INTER_LINEAR);
  const cv::Point offset(960 - static_cast<int>(0.44 * large.cols), 540 - static_cast<int>(0.26 * large.rows));
  const cv::Rect placed = cv::Rect(offset, large.size()) & cv::Rect(0, 0, 1920, 1080);
  cv::Mat webcam(1080, 1920, CV_8UC3, cv::Scalar(120, 120, 120));
  large(placed - offset).copyTo(webcam(placed));

  cv::Mat turn = cv::getRotationMatrix2D({portrait.cols / 2.0f, portrait.rows / 2.0f}, 12.0, 1.0);
  turn.at<double>(0, 2) += 20;
  turn.at<double>(1, 2) += 12;
  cv::Mat turned;
  cv::warpAffine(portrait, turned, turn, portrait.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

  return {{"portrait", portrait}, {"webcam", webcam}, {"turned", turned}};
}

}  // namespace orvant::face_landmarker::testing
