/*
 * Implements the window's error text and its push. Each push checks the width, appends, trims to
 * length and rebuilds the whole flat block, front-padded with the oldest held vector.
 */
#include "engine/core/rolling_feature_window.h"

namespace orvant {

RollingFeatureWindowError::RollingFeatureWindowError(Kind kind, long long expected, long long actual)
    : kind_(kind), expected_(expected), actual_(actual) {
  text_ = description();
}

RollingFeatureWindowError RollingFeatureWindowError::wrongFeatureWidth(long long expected, long long actual) {
  return RollingFeatureWindowError(Kind::wrongFeatureWidth, expected, actual);
}

RollingFeatureWindowError RollingFeatureWindowError::invalidShape() {
  return RollingFeatureWindowError(Kind::invalidShape, 0, 0);
}

std::string RollingFeatureWindowError::description() const {
  switch (kind_) {
    case Kind::wrongFeatureWidth:
      return "wrongFeatureWidth(expected: " + std::to_string(expected_) + ", actual: " + std::to_string(actual_) + ")";
    case Kind::invalidShape:
      return "invalidShape";
  }
  return "unknown";
}

RollingFeatureWindow::RollingFeatureWindow(int length, int featureWidth)
    : length_(length), featureWidth_(featureWidth) {
  // Refusing zero here means a window always has room for at least one vector, which push relies
  // on when it reads items_.front() after appending.
  if (length < 1 || featureWidth < 1) throw RollingFeatureWindowError::invalidShape();
}

std::vector<float> RollingFeatureWindow::push(const std::vector<float>& features) {
  // Checked before anything is appended, so a vector of the wrong width leaves items_ exactly as
  // it was.
  if (features.size() != static_cast<size_t>(featureWidth_)) {
    throw RollingFeatureWindowError::wrongFeatureWidth(featureWidth_, static_cast<long long>(features.size()));
  }
  items_.push_back(features);
  if (items_.size() > static_cast<size_t>(length_)) {
    // Keeps only the newest length_ vectors. Because push adds one vector at a time, this drops
    // exactly one: the eighth push into a length-7 window removes vector 1.
    items_.erase(items_.begin(), items_.end() - length_);
  }
  std::vector<float> flat;
  flat.reserve(static_cast<size_t>(length_) * static_cast<size_t>(featureWidth_));
  // With 3 of 7 held, the oldest is written 4 times and then all 3 follow, giving 1,1,1,1,1,2,3.
  for (size_t pad = items_.size(); pad < static_cast<size_t>(length_); ++pad) {
    flat.insert(flat.end(), items_.front().begin(), items_.front().end());
  }
  for (const std::vector<float>& item : items_) flat.insert(flat.end(), item.begin(), item.end());
  return flat;
}

}  // namespace orvant
