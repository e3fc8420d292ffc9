// The last few feature vectors of a stream, handed to the recurrent head as
// one flat block of `length` frames, the oldest first. Until `length` vectors
// have arrived, the oldest one is repeated in front to fill the block.
//
// Thread: plain value; the owner serialises access (the runner holds its lock).
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace orvant {

// Carries no text of its own: `description()` is the case name followed by
// its labelled values, e.g. `wrongFeatureWidth(expected: 192, actual: 181)`.
class RollingFeatureWindowError : public std::exception {
 public:
  enum class Kind { wrongFeatureWidth, invalidShape };

  static RollingFeatureWindowError wrongFeatureWidth(long long expected, long long actual);
  static RollingFeatureWindowError invalidShape();

  Kind kind() const { return kind_; }
  long long expected() const { return expected_; }
  long long actual() const { return actual_; }

  std::string description() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  RollingFeatureWindowError(Kind kind, long long expected, long long actual);

  Kind kind_;
  long long expected_ = 0;
  long long actual_ = 0;
  std::string text_;
};

class RollingFeatureWindow {
 public:
  // Throws `invalidShape` unless both are at least 1.
  RollingFeatureWindow(int length, int featureWidth);

  int length() const { return length_; }
  int featureWidth() const { return featureWidth_; }
  // Held vectors, oldest first; at most `length`.
  const std::vector<std::vector<float>>& items() const { return items_; }

  // Appends `features` (dropping the oldest beyond `length`) and returns the
  // padded window, `length` x `featureWidth` floats. A vector of another width
  // throws `wrongFeatureWidth` and leaves the window unchanged.
  std::vector<float> push(const std::vector<float>& features);

  // Removes every vector; the next push starts filling again.
  void reset() { items_.clear(); }

 private:
  int length_;
  int featureWidth_;
  std::vector<std::vector<float>> items_;
};

}  // namespace orvant
