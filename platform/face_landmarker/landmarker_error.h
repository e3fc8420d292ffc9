// The one error type of the face landmarker's C++ core. Its text is what the
// plain-function interface hands back to the caller.
// Thread: a plain value.
#pragma once

#include <stdexcept>
#include <string>

namespace orvant::face_landmarker {

class LandmarkerError : public std::runtime_error {
 public:
  explicit LandmarkerError(const std::string& text) : std::runtime_error(text) {}
  std::string description() const { return what(); }
};

}  // namespace orvant::face_landmarker
