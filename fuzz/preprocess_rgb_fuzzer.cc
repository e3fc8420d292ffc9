// vp_preprocess_rgb with arbitrary landmarks and image sizes: the library's
// one entry point that takes landmarks from its caller. The buffers follow
// the function's contract (an image of `bytes_per_row` x `height` bytes,
// output buffers of the documented sizes); everything else is the fuzzer's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vision/torvane.h"
#include "vision/vision_context.h"

namespace {

// Reads bytes off the front of the input; zeros once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  float rawFloat() {
    uint8_t bytes[4] = {byte(), byte(), byte(), byte()};
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  const uint8_t* rest() const { return data_ + used_; }
  size_t restSize() const { return size_ - used_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  // Sizes around the interesting edges (tiny, odd, larger than a crop)
  // without making each run slow; a zero or a short stride is refused.
  const int32_t width = in.u16() % 257;
  const int32_t height = in.u16() % 257;
  const int32_t padding = static_cast<int32_t>(in.byte() % 9) - 1;  // -1: one byte short of a row
  const int32_t bytesPerRow = 3 * width + padding;
  const size_t landmarkCount = 470 + in.byte() % 24;  // below and above the required 478
  // Landmarks either as raw floats (NaN, infinities, huge values) or spread
  // over and a little beyond the image, where a face can be found.
  const bool rawLandmarks = (in.byte() & 1) != 0;
  std::vector<float> landmarks(3 * landmarkCount);
  for (float& value : landmarks) {
    value = rawLandmarks ? in.rawFloat() : static_cast<float>(in.byte()) / 200.0f - 0.15f;
  }

  const size_t imageBytes =
      width > 0 && height > 0 && bytesPerRow > 0 ? static_cast<size_t>(bytesPerRow) * static_cast<size_t>(height) : 1;
  std::vector<uint8_t> image(imageBytes);
  // The rest of the input, repeated over the whole image.
  for (size_t filled = 0; in.restSize() > 0 && filled < imageBytes;) {
    const size_t n = std::min(in.restSize(), imageBytes - filled);
    std::memcpy(image.data() + filled, in.rest(), n);
    filled += n;
  }

  // The outputs have their documented sizes (so a write past one is caught)
  // and are made once: clearing half a megabyte per run would be most of
  // the work.
  static std::vector<float> leftEye(VP_EYE_FLOATS), rightEye(VP_EYE_FLOATS), faceGrid(VP_FACE_GRID_FLOATS),
      landmarkVector(VP_LANDMARK_FLOATS), contexts(VP_CONTEXT_FLOATS);
  char error[256] = {};
  const int32_t result = orvant::preprocessRgb(image.data(), width, height, bytesPerRow, landmarks.data(),
                                               landmarkCount, leftEye.data(), rightEye.data(), faceGrid.data(),
                                               landmarkVector.data(), contexts.data(), error, sizeof error);
  if (result != 0 && result != 1 && result != -1 && result != -2) __builtin_trap();
  if (std::memchr(error, '\0', sizeof error) == nullptr) __builtin_trap();
  return 0;
}
